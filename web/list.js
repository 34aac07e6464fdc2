// The saves kept in this browser as the page lists them, with their actions: download, restore,
// verify and delete.
import { saves } from './saves.js';
import { crc32 } from './checks.js';
import { t } from './words.js';

const $ = (id) => document.getElementById(id);

// What the list needs of the page: whether a run goes on, whether one can start, and how to
// start one.
let page = { running: () => false, canStart: () => false, run: () => {} };

export function listFor(host) {
  page = host;
}

function download(name, bytes) {
  const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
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
    $('delete-text').textContent = t('deleteQuestion', { name });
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

// starts: the action starts a run (the page enables it only when a run can start).
function actionButton(label, name, action, starts = false) {
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = label;
  button.setAttribute('aria-label', t('actionOn', { action: label, name }));
  if (starts) {
    button.dataset.starts = '';
    button.setAttribute('aria-describedby', 'start-why');
  }
  button.disabled = starts ? !page.canStart() : page.running();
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

export async function showSaves() {
  let files = [];
  try {
    files = await saves.list();
  } catch (error) {
    files = [];
  }
  const rows = [];
  for (const file of files) {
    const tr = document.createElement('tr');
    const actions = document.createElement('td');
    const group = document.createElement('div');
    group.className = 'row';
    const chosen = () => ({ name: file.name, bytes: file.bytes });
    group.append(
      actionButton(t('download'), file.name, () => download(file.name, file.bytes)),
      actionButton(t('restore'), file.name, () => page.run('restore', [file.name], chosen()), true),
      actionButton(t('verify'), file.name, () => page.run('verify', [file.name], chosen()), true),
      actionButton(t('delete'), file.name, async () => {
        if (await confirmDelete(file.name)) {
          await saves.remove(file.name);
          await showSaves();
        }
      }),
    );
    actions.append(group);
    tr.append(
      cell(file.name, true),
      cell(new Date(file.date).toLocaleString(document.documentElement.lang)),
      cell(t('sizeBytes', { size: file.size })),
      cell(await crc32(file.bytes), true),
      actions,
    );
    rows.push(tr);
  }
  document.querySelector('#saves tbody').replaceChildren(...rows);
  $('saves-empty').hidden = rows.length > 0;
}
