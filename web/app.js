// The page: the controls, the runs of the three tools, their key waits and results, and the saves
// kept in this browser.
import { createConsole, summary, KEY_CONFIRM, KEY_OVERSIZE } from './console.js';
import { createSerial } from './serial.js';
import { saves } from './saves.js';
import { runTool } from './runner.js';
import { showSaves, listFor } from './list.js';
import { measurePause } from './pause.js';
import { t, setLanguage, onLanguage } from './words.js';
import { runGoing } from './update.js';

// The serial driver's stall bound (RS232_STALL_MS): how long the end of a run waits for the
// writer, as a process's close waits for its port.
const stallMs = 2000;

const $ = (id) => document.getElementById(id);

const serial = createSerial(showPort);
let running = false;
let cancelRequested = false;
let answerKey = null;

// The controls that start a run, disabled while one goes on.
function starters() {
  return [
    $('backup'),
    $('check'),
    $('restore-file'),
    $('verify-file'),
    ...document.querySelectorAll('#saves button'),
  ];
}

function setRunning(on) {
  running = on;
  for (const control of starters()) {
    control.disabled = on;
  }
  $('connect').disabled = on || !navigator.serial;
  $('cancel').disabled = !on;
  runGoing(on);
}

function showPort() {
  const ids = serial.ids();
  let text = ids === '' ? t('portNone') : ids === null ? t('portNoIds') : ids;
  if (ids !== '' && serial.gone()) {
    text = t('portGone', { port: text });
  }
  $('port-ids').textContent = text;
}

// The last result, drawn again in a new language.
let redrawResult = () => {};

function showResult(outcome, text) {
  const result = $('result');
  result.textContent = text;
  if (outcome) {
    result.dataset.outcome = outcome;
  } else {
    delete result.dataset.outcome;
  }
}

// --- Key waits ----------------------------------------------------------------------------------

function askKey(shown) {
  return new Promise((resolve) => {
    answerKey = (line) => {
      answerKey = null;
      $('question').hidden = true;
      resolve(line);
    };
    $('question-text').textContent = shown.prompt;
    const confirm = shown.kind === KEY_CONFIRM;
    $('confirm-buttons').hidden = !confirm;
    $('oversize-buttons').hidden = confirm;
    $('question').hidden = false;
    (confirm ? $('abort') : $('continue')).focus();
  });
}

$('write-save').addEventListener('click', () => answerKey && answerKey('y\n'));
$('abort').addEventListener('click', () => answerKey && answerKey('n\n'));
$('continue').addEventListener('click', () => answerKey && answerKey('\n'));

// --- Runs ---------------------------------------------------------------------------------------

// The short text of a run's end.
function resultText(tool, args, status, cancelled, all) {
  if (cancelled) {
    return t('resultCancelled');
  }
  if (tool === 'restore' && status === 0 && !all.includes("Keeping the cartridge's save in ")) {
    return t('resultDeclined');
  }
  const said = summary(all);
  if (status !== 0) {
    return said || t('resultFailed');
  }
  if (tool === 'backup') {
    const name = /Backing up Wonderswan save to (.*)\n/.exec(all);
    return t('resultBackupKept', { name: name ? name[1] : t('resultNewSave') }) +
      (said.includes('Warning:') ? ' ' + said.slice(said.indexOf('Warning:')) : '');
  }
  if (tool === 'restore') {
    return t('resultRestored', { name: args[0] });
  }
  return said;
}

async function run(tool, args, chosenFile) {
  if (running) {
    return;
  }
  setRunning(true);
  cancelRequested = false;
  redrawResult = () => {};
  showResult(null, '');
  $('transfers').replaceChildren();
  const screen = createConsole($('console'), $('transfers'));
  if (tool !== 'verify' && navigator.storage && navigator.storage.persist) {
    navigator.storage.persist().catch(() => {});
  }
  const host = {
    serial: serial.driver,
    saves,
    text: (piece) => screen.add(piece),
    cancelRequested: () => cancelRequested,
    keyWait() {
      if (cancelRequested) {
        return Promise.resolve(null);
      }
      const shown = screen.keyWait();
      if (shown.kind === KEY_CONFIRM || shown.kind === KEY_OVERSIZE) {
        return askKey(shown);
      }
      return Promise.resolve('\n');
    },
  };
  let ended;
  try {
    ended = await runTool(tool, args, chosenFile, host);
  } catch (error) {
    ended = { status: null, aborted: String(error), files: [] };
  }
  await serial.endRun(stallMs);
  try {
    await saves.keepRest(ended.files);
  } catch (error) {
    // The list shows what the storage holds.
  }
  const lost = document.activeElement === $('cancel') || $('question').contains(document.activeElement);
  redrawResult = () => {
    if (ended.status === null) {
      showResult('failure', t('resultToolStopped', { reason: ended.aborted }));
    } else {
      const outcome = ended.status === 0 && !ended.cancelled ? 'success' : 'failure';
      showResult(outcome, resultText(tool, args, ended.status, ended.cancelled, screen.text()));
    }
  };
  redrawResult();
  $('question').hidden = true;
  // Focus on a control that goes away or off moves to the result.
  setRunning(false);
  if (lost) {
    $('result').focus();
  }
  await showSaves();
}

// What the tools read of a chosen file: its first 32 KiB, and whether there is more (its size
// above 32 KiB is all they tell). A file dropped by mistake may be gigabytes long.
const chosenHead = 65536;

async function runWithFile(tool, file) {
  const bytes = new Uint8Array(await file.slice(0, chosenHead).arrayBuffer());
  await run(tool, [file.name], { name: file.name, bytes });
}

$('backup').addEventListener('click', () => run('backup', [], null));
$('check').addEventListener('click', () => run('verify', [], null));
$('cancel').addEventListener('click', () => {
  if (!running) {
    return;
  }
  cancelRequested = true;
  if (answerKey) {
    answerKey(null);
  }
});

for (const [id, tool] of [['restore-file', 'restore'], ['verify-file', 'verify']]) {
  const input = $(id);
  input.addEventListener('change', () => {
    const file = input.files[0];
    input.value = '';
    if (file) {
      runWithFile(tool, file);
    }
  });
}

// A save file dropped onto the page is restored, as one dropped onto the console tool is.
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  document.body.classList.add('dragging');
});
document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
document.addEventListener('drop', (event) => {
  event.preventDefault();
  document.body.classList.remove('dragging');
  const file = event.dataTransfer && event.dataTransfer.files[0];
  if (file && !running) {
    runWithFile('restore', file);
  }
});

window.addEventListener('beforeunload', (event) => {
  if (running) {
    event.preventDefault();
    event.returnValue = '';
  }
});

// The tool's exit() ends its instance by throwing ExitStatus through the promise that resumed it.
window.addEventListener('unhandledrejection', (event) => {
  if (event.reason && event.reason.name === 'ExitStatus') {
    event.preventDefault();
  }
});
window.addEventListener('error', (event) => {
  if (event.error && event.error.name === 'ExitStatus') {
    event.preventDefault();
  }
});

// --- Device -------------------------------------------------------------------------------------

$('connect').addEventListener('click', async () => {
  try {
    await serial.choose();
  } catch (error) {
    // The chooser was closed without a port.
  }
  showPort();
});

// How long the page's pauses last (device/delay_web.cpp): wsMeasurePause(1, 1000) in the console.
window.wsMeasurePause = measurePause;

listFor({ running: () => running, run });

if (!navigator.serial) {
  $('no-serial').hidden = false;
  $('connect').disabled = true;
}
for (const button of document.querySelectorAll('button.language')) {
  button.addEventListener('click', () => setLanguage(button.dataset.lang));
}
function showLanguage() {
  for (const button of document.querySelectorAll('button.language')) {
    button.setAttribute('aria-pressed', String(button.dataset.lang === document.documentElement.lang));
  }
}

// What code wrote in the old language is drawn again in the new one.
onLanguage(() => {
  showLanguage();
  showPort();
  redrawResult();
  showSaves();
});

showLanguage();
showPort();
serial.recall().then(showPort, showPort);
showSaves();
