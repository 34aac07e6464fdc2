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

// The changes of titles of this tab, one after the other in the order they were asked for: a
// field left and then given another title must end with the later one.
let queue = Promise.resolve();

function inTurn(work) {
  const done = queue.then(work);
  queue = done.catch(() => {});
  return done;
}

// Every other tab draws its list again.
function told() {
  if (channel) {
    channel.postMessage('changed');
  }
}

async function removeTitle(dir, name) {
  try {
    await dir.removeEntry(name + suffix);
  } catch (error) {
    if (error.name !== 'NotFoundError') {
      throw error;
    }
    return;
  }
  told();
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

  // Keeps title for the save of that name (nothing is written when it has that title already);
  // an empty one removes its title. Rejects with the storage's DOMException: NotFoundError when
  // the save has gone (another tab deleted it).
  set(name, title) {
    return inTurn(async () => {
      const dir = await folder();
      await dir.getFileHandle(name);
      const text = clean(title);
      if (text === (await this.of(name))) {
        return;
      }
      if (!text) {
        await removeTitle(dir, name);
        return;
      }
      const writable = await (await dir.getFileHandle(name + suffix, { create: true })).createWritable();
      try {
        await writable.write(new TextEncoder().encode(text));
        await writable.close();
      } catch (error) {
        await writable.abort().catch(() => {});
        throw error;
      }
      told();
    });
  },

  // Removes the save's title (its Delete does, once the save has gone); none is no failure.
  remove(name) {
    return inTurn(async () => removeTitle(await folder(), name));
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
  const keep = async () => {
    // A field taken out of the list (its row drawn again) hands what was written to the new
    // row's field, which keeps it in its turn.
    if (!field.isConnected) {
      return;
    }
    try {
      await titles.set(name, field.value);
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
