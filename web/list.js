// The saves kept in this browser as the page lists them, with their titles and their actions:
// download (whole, or at the size of the smaller chip it repeats), restore, verify and delete, and
// one zip of them all. The list follows the storage: it is drawn again whenever this tab or
// another changes the saves or their titles, and each action reads the bytes and the title the
// storage holds at that moment.
import { saves } from './saves.js';
import { crc32, mirroredChipSize } from './checks.js';
import { zipOf } from './zip.js';
import { titles, titleField, downloadName, titlesEntry, titlesEntryBytes } from './titles.js';
import { t, sentence, nameNode, language } from './words.js';
import { inUse } from './record.js';

const $ = (id) => document.getElementById(id);

// What the list needs of the page: whether a run goes on, whether one can start, and how to
// start one (run(tool, args, chosenFile, { title })).
let page = { running: () => false, canStart: () => false, run: () => {} };

export function listFor(host) {
  page = host;
}

export function download(name, bytes) {
  const url = URL.createObjectURL(bytes instanceof Blob ? bytes : new Blob([bytes], { type: 'application/octet-stream' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function confirmDelete(name) {
  return new Promise((resolve) => {
    const dialog = $('delete-dialog');
    $('delete-text').replaceChildren(...sentence('deleteQuestion', { name }));
    const done = (yes) => {
      $('delete-yes').onclick = null;
      $('delete-no').onclick = null;
      dialog.onclose = null;
      dialog.close();
      resolve(yes);
    };
    $('delete-yes').onclick = () => done(true);
    $('delete-no').onclick = () => done(false);
    dialog.onclose = () => resolve(false);
    dialog.showModal();
    $('delete-no').focus();
  });
}

// The list's word of what happened: a text, or a sentence by key kept to be drawn again in
// another language.
let status = null;

function say(text) {
  status = null;
  $('saves-status').textContent = text;
}

function sayKey(key, values) {
  status = { key, values };
  $('saves-status').replaceChildren(...sentence(key, values));
}

export function redrawStatus() {
  if (status) {
    sayKey(status.key, status.values);
  }
}

// The save's bytes as the storage holds them now; null, said in the list, once it has gone (another
// tab deleted it).
async function current(name) {
  try {
    return await saves.read(name);
  } catch (error) {
    sayKey('saveGone', { name });
    showSaves();
    return null;
  }
}

// kind: 'starts' for an action that starts a run (the page enables it only when a run can start),
// 'downloads' for one that reads the save and nothing else (enabled during a run, as Download all
// is), none for one that changes the storage (disabled during a run).
function actionButton(label, name, action, kind = '') {
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = label;
  button.setAttribute('aria-label', t('actionOn', { action: label, name }));
  if (kind === 'starts') {
    button.dataset.starts = '';
    button.setAttribute('aria-describedby', 'start-why');
  } else if (kind === 'downloads') {
    button.dataset.downloads = '';
  }
  button.disabled = kind === 'starts' ? !page.canStart() : kind !== 'downloads' && page.running();
  button.addEventListener('click', action);
  return button;
}

function cell(text, mono) {
  const td = document.createElement('td');
  td.textContent = text;
  if (mono) {
    td.className = 'mono';
  }
  return td;
}

// The name of the save cut to the smaller chip's size: Wonderswan_<stamp>_8KiB.sav.
export function chipSizedName(name, size) {
  return name.replace(/(\.sav)?$/i, `_${size / 1024}KiB$1`);
}

// The local time the tools wrote into the name (Wonderswan_%Y-%m-%d_%H-%M-%S), or null.
function stampOf(name) {
  const m = /^Wonderswan_(\d{4})-(\d\d)-(\d\d)_(\d\d)-(\d\d)-(\d\d)/.exec(name);
  return m ? new Date(m[1], m[2] - 1, m[3], m[4], m[5], m[6]) : null;
}

function dateText(file) {
  const format = new Intl.DateTimeFormat(language(), { dateStyle: 'medium', timeStyle: 'medium' });
  const stamp = stampOf(file.name);
  return stamp ? format.format(stamp) : t('storedAt', { date: format.format(new Date(file.date)) });
}

// What a row shows of a save beside its name, size, date and title, read from its bytes.
async function factsOf(file, bytes, title) {
  return { file, title, chip: await mirroredChipSize(bytes), crc: await crc32(bytes) };
}

// A row of the list, drawn at once in the page's language.
function row({ file, title, chip, crc }) {
  const tr = document.createElement('tr');
  const name = cell('', true);
  name.append(nameNode(file.name), titleField(file.name, title, say));
  const actions = document.createElement('td');
  const group = document.createElement('div');
  group.className = 'row';
  group.append(
    actionButton(t('download'), file.name, async () => {
      const now = await current(file.name);
      if (now) {
        const titled = await titles.of(file.name);
        download(titled ? downloadName(titled) : file.name, now);
      }
    }, 'downloads'),
  );
  if (chip) {
    const note = document.createElement('div');
    note.className = 'note';
    note.textContent = t('repeatsChip', { size: chip / 1024 });
    name.append(note);
    group.append(
      actionButton(t('downloadChip', { size: chip / 1024 }), file.name, async () => {
        const now = await current(file.name);
        if (now) {
          const titled = await titles.of(file.name);
          download(chipSizedName(titled ? downloadName(titled) : file.name, chip), now.slice(0, chip));
        }
      }, 'downloads'),
    );
  }
  const run = (tool) => async () => {
    const now = await current(file.name);
    if (now) {
      page.run(tool, [file.name], { name: file.name, bytes: now }, { title: await titles.of(file.name) });
    }
  };
  group.append(
    actionButton(t('restore'), file.name, run('restore'), 'starts'),
    actionButton(t('verify'), file.name, run('verify'), 'starts'),
    actionButton(t('delete'), file.name, async () => {
      // A run in any tab may be keeping the cartridge's save in it: looked at before the question
      // and again once it is answered.
      const refused = async () => {
        const busy = await inUse(file.name);
        if (busy) {
          sayKey('deleteInUse', { name: file.name });
        }
        return busy;
      };
      if (!(await refused()) && (await confirmDelete(file.name)) && !(await refused())) {
        await saves.remove(file.name);
        await titles.remove(file.name).catch(() => {});
        await showSaves();
      }
    }),
  );
  actions.append(group);
  tr.append(name, cell(dateText(file)), cell(t('sizeBytes', { size: file.size })), cell(crc, true), actions);
  return tr;
}

// Each drawing is of the storage at its start: one begun later wins over one still under way.
let drawing = 0;
// What the list shows: each save's facts, and whether the browser keeps them.
let shown = { saves: [], kept: false };

// Draws the list of shown in the page's language, all in one go: a change of language draws it
// again at once, without a moment of rows in the old language.
export function drawSaves() {
  const rows = shown.saves.map(row);
  const editing = editedTitle();
  document.querySelector('#saves tbody').replaceChildren(...rows);
  editing();
  $('saves-empty').hidden = rows.length > 0;
  $('download-all').hidden = rows.length === 0;
  $('saves-kept').hidden = rows.length === 0;
  $('saves-kept').textContent = shown.kept ? t('savesPersisted') : t('savesMayBeCleared');
}

export async function showSaves() {
  const mine = ++drawing;
  const found = [];
  let kept = false;
  try {
    const named = await titles.all();
    for (const file of await saves.list()) {
      let bytes;
      try {
        bytes = await saves.read(file.name);
      } catch (error) {
        continue;
      }
      found.push(await factsOf(file, bytes, named.get(file.name) || ''));
    }
    kept = await saves.persisted();
  } catch (error) {
    // Storage blocked for this site: nothing to list.
  }
  if (mine !== drawing) {
    return;
  }
  shown = { saves: found, kept };
  drawSaves();
}

// The title field being written in, whose row is drawn again: the new row's field takes over what
// was written and the focus, so that a change made meanwhile (in another tab) does not lose them.
function editedTitle() {
  const field = document.activeElement;
  if (!field || !field.matches('#saves input.title')) {
    return () => {};
  }
  const { value, selectionStart, selectionEnd } = field;
  const name = field.dataset.save;
  return () => {
    const now = [...document.querySelectorAll('#saves input.title')].find((f) => f.dataset.save === name);
    if (now) {
      now.value = value;
      now.focus();
      now.setSelectionRange(selectionStart, selectionEnd);
    }
  };
}

let soon = null;

function showSoon() {
  clearTimeout(soon);
  soon = setTimeout(showSaves, 50);
}

saves.onChange(showSoon);
titles.onChange(showSoon);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') {
    showSoon();
  }
});

// One zip of every save, names and bytes as the storage holds them now, with an entry that holds
// their titles (titles.js), which the import gives back.
$('download-all').addEventListener('click', async () => {
  const files = [];
  for (const file of await saves.list()) {
    try {
      files.push({ name: file.name, date: file.date, bytes: await saves.read(file.name) });
    } catch (error) {
      // Deleted meanwhile.
    }
  }
  const named = titlesEntryBytes(files, await titles.all());
  if (named) {
    files.push({ name: titlesEntry, date: Date.now(), bytes: named });
  }
  const stamp = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  const name = `Wonderswan_saves_${stamp.getFullYear()}-${pad(stamp.getMonth() + 1)}-${pad(stamp.getDate())}_` +
    `${pad(stamp.getHours())}-${pad(stamp.getMinutes())}-${pad(stamp.getSeconds())}.zip`;
  download(name, await zipOf(files));
});
