// The title the user gives a save (the game's name, where the save's own name is a time stamp):
// kept in a small file beside the save in the site's storage, NAME.title holding the title in
// UTF-8, so that the title goes wherever the save goes (the browser clears both or neither) and
// every tab reads the same. The list shows each title in a field of its row, names the save's
// downloads by it and carries the titles in its zip (titlesEntry), which the import reads back.
import { t } from './words.js';

const suffix = '.title';

// The entry of a "Download all" zip that holds its saves' titles: { "NAME": "TITLE", ... }.
export const titlesEntry = 'titles.json';

// What a title field can hold: the browser drops the line ends of a text field's value.
function clean(title) {
  return String(title).replace(/[\r\n]/g, '').trim();
}

function folder() {
  return navigator.storage.getDirectory();
}

const listeners = new Set();
const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('ws-titles') : null;

if (channel) {
  channel.onmessage = () => {
    for (const listener of listeners) {
      listener();
    }
  };
}

async function exists(dir, name) {
  try {
    await dir.getFileHandle(name);
    return true;
  } catch (error) {
    return error.name !== 'NotFoundError';
  }
}

export const titles = {
  // The title of every save that has one, as a Map from the save's name. A title whose save has
  // gone (a Delete cut short, a file renamed) is removed: a later save of that name is another.
  async all() {
    const dir = await folder();
    const found = [];
    const names = new Set();
    for await (const [name, handle] of dir.entries()) {
      names.add(name);
      if (handle.kind === 'file' && name.endsWith(suffix)) {
        found.push([name.slice(0, -suffix.length), handle]);
      }
    }
    const kept = new Map();
    for (const [save, handle] of found) {
      if (!names.has(save) && !(await exists(dir, save))) {
        await dir.removeEntry(save + suffix).catch(() => {});
        continue;
      }
      try {
        const title = clean(await (await handle.getFile()).text());
        if (title) {
          kept.set(save, title);
        }
      } catch (error) {
        // Removed meanwhile, in this tab or another.
      }
    }
    return kept;
  },

  // The save's title now, '' for none.
  async of(name) {
    try {
      const file = await (await (await folder()).getFileHandle(name + suffix)).getFile();
      return clean(await file.text());
    } catch (error) {
      return '';
    }
  },

  // Keeps title for the save of that name; an empty one removes its title. Rejects with the
  // storage's DOMException: NotFoundError when the save has gone (another tab deleted it).
  async set(name, title) {
    const dir = await folder();
    await dir.getFileHandle(name);
    const text = clean(title);
    if (text) {
      const writable = await (await dir.getFileHandle(name + suffix, { create: true })).createWritable();
      try {
        await writable.write(new TextEncoder().encode(text));
        await writable.close();
      } catch (error) {
        await writable.abort().catch(() => {});
        throw error;
      }
    } else {
      await dir.removeEntry(name + suffix).catch((error) => {
        if (error.name !== 'NotFoundError') {
          throw error;
        }
      });
    }
    if (channel) {
      channel.postMessage('changed');
    }
  },

  // Removes the save's title, as its Delete does.
  async remove(name) {
    await this.set(name, '').catch(() => {});
  },

  // listener() runs when another tab changed a title.
  onChange(listener) {
    listeners.add(listener);
  },
};

// A download's file name for a titled save: the title, the characters that Windows, macOS or
// Linux refuse in a file name (and control characters) turned into "_", with .sav after it.
export function downloadName(title) {
  const name = title.replace(/[\\/:*?"<>|\p{Cc}]/gu, '_');
  return /\.sav$/i.test(name) ? name : `${name}.sav`;
}

// The zip entry's bytes for the titles of files ({ name }), or null when none has one.
export function titlesEntryBytes(files, named) {
  const carried = files.filter((file) => named.has(file.name)).map((file) => [file.name, named.get(file.name)]);
  return carried.length ? new TextEncoder().encode(`${JSON.stringify(Object.fromEntries(carried), null, 1)}\n`) : null;
}

// The titles a zip's titles entry gives, by the names of its entries; none for what is not one.
export function titlesIn(bytes) {
  const named = new Map();
  let read;
  try {
    read = JSON.parse(new TextDecoder().decode(bytes));
  } catch (error) {
    return named;
  }
  if (read && typeof read === 'object' && !Array.isArray(read)) {
    for (const [name, title] of Object.entries(read)) {
      if (typeof title === 'string' && clean(title)) {
        named.set(name, clean(title));
      }
    }
  }
  return named;
}

// The field of a save's row that shows its title and keeps what the user writes there, when the
// field is left or Enter is pressed. say(text) tells what went wrong, in the list's status.
export function titleField(name, title, say) {
  const field = document.createElement('input');
  field.type = 'text';
  field.className = 'title';
  field.value = title;
  field.dataset.save = name;
  field.autocomplete = 'off';
  field.setAttribute('aria-label', t('titleOf', { name }));
  field.placeholder = t('titlePlaceholder');
  let kept = title;
  const keep = async () => {
    const now = clean(field.value);
    if (now === kept) {
      return;
    }
    try {
      await titles.set(name, now);
      kept = now;
    } catch (error) {
      say(error.name === 'NotFoundError' ? t('saveGone', { name }) : t('titleNotKept', { name }));
    }
  };
  field.addEventListener('keydown', (event) => {
    // The Enter that ends an input method's composition (Japanese) is no keeping of the title.
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      keep();
    }
  });
  field.addEventListener('blur', keep);
  return field;
}
