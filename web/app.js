// The page: the controls, the runs of the three tools, their key waits and results, and the saves
// kept in this browser.
import { createConsole, wordsKey, KEY_CONFIRM, KEY_OVERSIZE } from './console.js';
import { createSerial } from './serial.js';
import { saves } from './saves.js';
import { runTool } from './runner.js';
import { showSaves, drawSaves, listFor, download, redrawStatus } from './list.js';
import { addSaves } from './import.js';
import { measurePause } from './pause.js';
import { startRecord, recordStep, recordText, endRecord, showInterrupted } from './record.js';
import { t, words, sentence, nameNode, setLanguage, onLanguage } from './words.js';
import { runGoing } from './update.js';
import { setText, headCells, keepFocusIn, quietly } from './access.js';
import { runStarts, runEnds } from './wake.js';
import './version.js';

// The serial driver's stall bound (RS232_STALL_MS): how long the end of a run waits for the
// writer, as a process's close waits for its port.
const stallMs = 2000;

const $ = (id) => document.getElementById(id);

const serial = createSerial(showPort);
let running = false;
let cancelRequested = false;
let answerKey = null;

// The controls that start a run: disabled while one goes on, and while there is no port that a
// run could open.
function starters() {
  return [
    $('backup'),
    $('check'),
    $('restore-file'),
    $('verify-file'),
    $('restore-choose'),
    $('verify-choose'),
    ...document.querySelectorAll('#saves button[data-starts]'),
  ];
}

// Why no run can start now: the key of its words ('' when one can).
function whyNoStart() {
  if (!navigator.serial) {
    return 'startNoSerial';
  }
  if (serial.ids() === '') {
    return 'startNoPort';
  }
  return serial.gone() ? 'startPortGone' : '';
}

// The sentences code sets, by element: its words' key and values, drawn again in another language.
const kept = new Map();

function say(element, key = '', values = {}) {
  kept.set(element, { key, values });
  element.replaceChildren(...(key ? sentence(key, values) : []));
}

function showControls() {
  const why = running ? '' : whyNoStart();
  for (const control of starters()) {
    control.disabled = running || why !== '';
  }
  for (const control of document.querySelectorAll('#saves button:not([data-starts]):not([data-downloads])')) {
    control.disabled = running;
  }
  if (why !== kept.get($('start-why'))?.key) {
    say($('start-why'), why);
  }
  $('connect').disabled = running || !navigator.serial;
  // Saves added during a run would share the storage's room with the save the run keeps.
  $('add-saves').disabled = running;
  $('cancel').disabled = !running;
}

function setRunning(on) {
  running = on;
  showControls();
  runGoing(on);
}

function showPort() {
  const ids = serial.ids();
  let text = ids === '' ? t('portNone') : ids === null ? t('portNoIds') : ids;
  if (ids !== '' && serial.gone()) {
    text = t('portGone', { port: text });
  }
  setText($('port-ids'), text);
  if (serial.ready()) {
    say($('port-note'));
  }
  showControls();
}

// A word about what the page did not take (a drop, a file's name); cleared when a run starts.
function note(key = '', values = {}) {
  say($('run-note'), key, values);
}

// The result line: outcome ("success", "failure" or none) and its parts, each a sentence (text, or
// sentence()'s nodes) or a link to a section of the page's help. Kept, to be drawn again in
// another language.
let shownResult = { outcome: null, parts: () => [] };

function drawResult() {
  const result = $('result');
  const nodes = [];
  for (const part of shownResult.parts()) {
    if (nodes.length > 0) {
      nodes.push(' ');
    }
    if (typeof part === 'string') {
      nodes.push(part);
    } else if (Array.isArray(part)) {
      nodes.push(...part);
    } else {
      const link = document.createElement('a');
      link.href = part.href;
      link.textContent = part.text;
      nodes.push(link);
    }
  }
  result.replaceChildren(...nodes);
  if (shownResult.outcome) {
    result.dataset.outcome = shownResult.outcome;
  } else {
    delete result.dataset.outcome;
  }
}

function showResult(outcome, parts) {
  shownResult = { outcome, parts };
  drawResult();
}

// --- Focus and the run's status -----------------------------------------------------------------
// A control that a run disables or hides drops the focus to the page's body, where a keyboard or
// screen reader user loses their place: the focus goes to the run's status as the run starts and
// after a question, and stays on it for the result.

// The status says once what runs, at its start; the result takes its place at the end.
function showRunning(tool, args) {
  const key = { backup: 'runningBackup', restore: 'runningRestore', verify: args.length ? 'runningVerify' : 'runningCheck' }[tool];
  showResult(null, () => [sentence(key, { name: args[0] })]);
}

// Whether the focus is where the run takes it away, or already on the status.
function focusFalls() {
  const at = document.activeElement;
  return !at || at === document.body || at === $('result') || at === $('cancel') ||
    $('question').contains(at) || starters().includes(at);
}

function focusStatus() {
  if (document.activeElement !== $('result')) {
    $('result').focus();
  }
}

// --- Key waits ----------------------------------------------------------------------------------

// Abort at the size question ends the run at the next one, the confirmation, declined there: the
// console tool's size question takes any key and goes on.
let declineNext = false;
// The question on show, to be asked again in another language.
let shownQuestion = null;
// The title of the save the run restores or verifies from the list ('' for none), which its
// questions name with the file.
let runTitle = '';

// The question's nodes.
function questionText(shown) {
  const values = runTitle ? { ...shown.values, name: t('titledName', { title: runTitle, name: shown.values.name }) } : shown.values;
  if (shown.kind === KEY_OVERSIZE) {
    return sentence('questionOversize', values);
  }
  const warnings = [];
  if (shown.values.incomplete === '1') {
    warnings.push([t('questionIncomplete')]);
  }
  if (shown.values.blank === '1') {
    warnings.push(sentence('questionBlank', values));
  }
  return [...warnings.flatMap((warning) => [...warning, '\n\n']), ...sentence('questionConfirm', values)];
}

function askKey(shown) {
  return new Promise((resolve) => {
    answerKey = (line) => {
      answerKey = null;
      const refocus = focusFalls();
      $('question').hidden = true;
      if (refocus) {
        focusStatus();
      }
      resolve(line);
    };
    shownQuestion = shown;
    $('question-text').replaceChildren(...questionText(shown));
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
$('oversize-abort').addEventListener('click', () => {
  if (answerKey) {
    declineNext = true;
    answerKey('\n');
  }
});

// --- Runs ---------------------------------------------------------------------------------------

// A number of bytes as the page shows a storage's use.
function sizeText(bytes) {
  const units = [['sizeGB', 2 ** 30], ['sizeMB', 2 ** 20], ['sizeKB', 2 ** 10]];
  const [unit, scale] = units.find(([, each]) => bytes >= each) || units[units.length - 1];
  const size = new Intl.NumberFormat(document.documentElement.lang, { maximumFractionDigits: 1 }).format(bytes / scale);
  return t(unit, { size });
}

// How much of the site's storage is used and free, when the browser tells.
async function storageUse() {
  try {
    const { usage, quota } = await navigator.storage.estimate();
    if (Number.isFinite(usage) && Number.isFinite(quota)) {
      return { usage, quota };
    }
  } catch (error) {
    // No estimate: the sentence goes without its figures.
  }
  return null;
}

// The outcomes that say a file keeps what was read: said otherwise of a file the storage could
// not take whole (unkept: keepRest's files by name).
const keepingKinds = ['incomplete', 'oneReadKept', 'earlierSave', 'backupIn'];

function keptSentence(kind, values, unkept) {
  const left = keepingKinds.includes(kind) && unkept.get(values.name);
  if (!left) {
    return sentence(wordsKey('outcome', kind), values);
  }
  return left.kept > 0
    ? sentence('outcomeKeptPart', { name: values.name, kept: left.kept, read: left.bytes.length })
    : sentence('outcomeNotStored');
}

// What the page knows of an outcome beyond what the tool told: which way the port failed to open
// (the tool finds no device either way), and the browser's reason a chosen file could not be read
// (the tool meets it as a file it may not open).
function pageOutcome(kind, values, said, chosenFile) {
  const failure = kind === 'noDevice' ? serial.openFailure() : null;
  if (failure) {
    return { kind: failure.kind, values: { reason: failure.reason } };
  }
  if (kind === 'fileUnreadable') {
    return { kind, values: { ...values, reason: (chosenFile && chosenFile.reason) || said } };
  }
  return { kind, values };
}

// The parts of the result line for what the tool told of the run's end: its own words for every
// outcome the page knows, the tool's sentences for any other.
function outcomeParts(outcomes, use, unkept, chosenFile) {
  const parts = [];
  for (const told of outcomes) {
    const { said } = told;
    const { kind, values } = pageOutcome(told.kind, told.values, said, chosenFile);
    const key = wordsKey('outcome', kind);
    if (!(key in words.en)) {
      // The tool's own sentences may hold a name: set apart whole.
      if (said) {
        parts.push([nameNode(said)]);
      }
      continue;
    }
    parts.push(keptSentence(kind, values, unkept));
    if (kind === 'slow') {
      parts.push({ href: '#slow-transfers', text: t('helpSlowTitle') });
    } else if (kind === 'storageFull' && use) {
      parts.push(t('storageUse', {
        used: sizeText(use.usage),
        quota: sizeText(use.quota),
        free: sizeText(Math.max(0, use.quota - use.usage)),
      }));
    }
  }
  return parts;
}

async function run(tool, args, chosenFile, about = {}) {
  if (running) {
    return;
  }
  runTitle = about.title || '';
  const refocus = focusFalls();
  setRunning(true);
  cancelRequested = false;
  declineNext = false;
  showRunning(tool, args);
  if (refocus) {
    focusStatus();
  }
  $('console-empty').hidden = true;
  $('transfers').replaceChildren();
  offerUnkept([]);
  saves.newRun();
  runStarts();
  try {
    await startRecord(tool, args[0] || '');
  } catch (error) {
    // No lock or storage for the record: the run goes on, and only a cut short one goes unsaid.
  }
  // A step's first byte to the reader waits for the record to say that the step begins.
  const screen = createConsole($('console'), $('transfers'), (step, file) => serial.driver.hold(recordStep(step, file)));
  const host = {
    serial: serial.driver,
    saves,
    text: (piece) => {
      screen.add(piece);
      recordText(piece);
    },
    tell: (what, kind, values) => screen.tell(what, kind, values),
    cancelRequested: () => cancelRequested,
    keyWait() {
      if (cancelRequested) {
        return Promise.resolve(null);
      }
      const shown = screen.keyWait();
      if (shown.kind === KEY_CONFIRM && declineNext) {
        return Promise.resolve('n\n');
      }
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
  let unkept = [];
  try {
    unkept = await saves.keepRest(ended.files);
  } catch (error) {
    // The list shows what the storage holds.
  }
  offerUnkept(unkept);
  endRecord();
  const wasHidden = runEnds();
  const lost = focusFalls();
  const outcomes = screen.outcomes();
  const use = outcomes.some((o) => o.kind === 'storageFull') ? await storageUse() : null;
  if (ended.status === null) {
    showResult('failure', () => [t('resultToolStopped', { reason: ended.aborted })]);
  } else if (ended.cancelled) {
    showResult('failure', () => [t('resultCancelled')]);
  } else {
    const parts = () => {
      const told = outcomeParts(outcomes, use, new Map(unkept.map((file) => [file.name, file])), chosenFile);
      return told.length > 0 || ended.status === 0 ? told : [t('resultFailed')];
    };
    showResult(ended.status === 0 ? 'success' : 'failure', parts);
  }
  if (wasHidden) {
    const { parts } = shownResult;
    showResult(shownResult.outcome, () => [...parts(), t('resultWasHidden')]);
  }
  $('question').hidden = true;
  // Focus on a control that goes away or off moves to the result.
  setRunning(false);
  if (lost) {
    focusStatus();
  }
  await showSaves();
}

// The bytes a run read that the storage could not take whole, offered at once as downloads under
// the file's name: every byte the run holds in memory, until the next run starts.
function offerUnkept(files) {
  const buttons = files.map(({ name, bytes }) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.w = 'downloadRead';
    button.textContent = t('downloadRead');
    if (files.length > 1) {
      button.setAttribute('aria-label', t('actionOn', { action: t('downloadRead'), name }));
    }
    button.addEventListener('click', () => download(name, bytes));
    return button;
  });
  $('result-actions').replaceChildren(...buttons);
  $('result-actions').hidden = buttons.length === 0;
}

// What the tools read of a chosen file: its first 32 KiB, and whether there is more (its size
// above 32 KiB is all they tell). A file dropped by mistake may be gigabytes long.
const chosenHead = 65536;

function start(tool, args, chosenFile, about) {
  note();
  return run(tool, args, chosenFile, about);
}

// The file lies in the tool's working folder under its own name, which must therefore be one.
function usableName(name) {
  return name !== '' && name !== '.' && name !== '..' && !/[/\0]/.test(name);
}

// The tool is given the file as the console tool would meet it: its bytes; a folder (dropped);
// or, when the browser cannot read it, nothing under its name (it went away since it was chosen)
// or a file it may not read.
async function runWithFile(tool, file, folder = false) {
  if (!usableName(file.name)) {
    note('fileNameUnusable', { name: file.name });
    return;
  }
  let chosen = { name: file.name, kind: 'folder' };
  if (!folder) {
    try {
      chosen = { name: file.name, bytes: new Uint8Array(await file.slice(0, chosenHead).arrayBuffer()) };
    } catch (error) {
      chosen = {
        name: file.name,
        kind: error.name === 'NotFoundError' ? 'missing' : 'unreadable',
        reason: `${error.name}: ${error.message}`,
      };
    }
  }
  await start(tool, [file.name], chosen);
}

$('backup').addEventListener('click', () => start('backup', [], null));
$('check').addEventListener('click', () => start('verify', [], null));
$('cancel').addEventListener('click', () => {
  if (!running) {
    return;
  }
  cancelRequested = true;
  if (answerKey) {
    answerKey(null);
  }
});

for (const [id, tool] of [['restore', 'restore'], ['verify', 'verify']]) {
  const input = $(`${id}-file`);
  const choose = $(`${id}-choose`);
  choose.addEventListener('click', () => input.click());
  input.addEventListener('change', () => {
    const file = input.files[0];
    input.value = '';
    if (file) {
      say($(`${id}-chosen`), 'chosenFile', { name: file.name });
      runWithFile(tool, file);
    }
  });
}

// A save file dropped onto the page is restored, as one dropped onto the console tool is; one
// dropped onto "Save file to verify" (its input or what stands with it) is verified.
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  document.body.classList.add('dragging');
});
document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
document.addEventListener('drop', (event) => {
  event.preventDefault();
  document.body.classList.remove('dragging');
  const files = event.dataTransfer ? event.dataTransfer.files : [];
  if (files.length === 0) {
    return;
  }
  if (running) {
    note('dropDuringRun');
    return;
  }
  if (files.length > 1) {
    note('dropOneFile', { count: files.length });
    return;
  }
  const why = whyNoStart();
  if (why !== '') {
    note(why);
    return;
  }
  // Only the drop's own task can tell a folder: Chromium hands one over as a File that cannot be
  // read, and as a directory entry.
  const item = event.dataTransfer.items && event.dataTransfer.items[0];
  const entry = item && item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
  const verify = $('verify-file');
  const onVerify = event.target instanceof Node && verify.parentElement.contains(event.target);
  runWithFile(onVerify ? 'verify' : 'restore', files[0], Boolean(entry && entry.isDirectory));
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

// --- Saves added from files ----------------------------------------------------------------------

// What the last import did, a sentence a line, drawn again in another language.
let importSaid = [];
let importing = false;

function drawImport() {
  setText($('add-status'), importSaid.map((sentence) => sentence()).join('\n'));
}

$('add-saves').addEventListener('click', () => {
  if (!importing) {
    $('add-saves-file').click();
  }
});
$('add-saves-file').addEventListener('change', async () => {
  const input = $('add-saves-file');
  const files = [...input.files];
  input.value = '';
  if (files.length === 0 || importing || running) {
    return;
  }
  importing = true;
  // Emptied first, so that an import that says what the last one said is announced all the same.
  $('add-status').textContent = '';
  $('add-status').setAttribute('aria-busy', 'true');
  try {
    importSaid = await addSaves(files);
  } finally {
    importing = false;
    $('add-status').removeAttribute('aria-busy');
  }
  drawImport();
  await showSaves();
});

// --- Device -------------------------------------------------------------------------------------

$('connect').addEventListener('click', async () => {
  say($('port-note'));
  try {
    await serial.choose();
  } catch (error) {
    // NotFoundError: the chooser was closed without a port; Firefox answers a declined site
    // permission so too, and Chromium a site whose ports its settings block. SecurityError: a
    // permission prompt was denied, or a Permissions-Policy blocks serial ports.
    if (error.name === 'SecurityError' || error.name === 'NotAllowedError') {
      say($('port-note'), 'chooserRefused');
    } else if (error.name !== 'NotFoundError') {
      say($('port-note'), 'chooserFailed', { reason: error.message });
    } else if (serial.ready()) {
      say($('port-note'), 'chooserClosedKept', { port: $('port-ids').textContent });
    } else {
      say($('port-note'), 'chooserClosed');
    }
  }
  showPort();
});

// How long the page's pauses last (device/delay_web.cpp): wsMeasurePause(1, 1000) in the console.
window.wsMeasurePause = measurePause;

listFor({ running: () => running, canStart: () => !running && whyNoStart() === '', run: start });
headCells($('saves'));
keepFocusIn($('saves'), $('saves-title'));

// Chromium gives Web Serial to a secure context only: a page served over plain http from another
// machine has none, whatever the browser.
if (!navigator.serial) {
  $('no-serial').dataset.w = window.isSecureContext ? 'noSerial' : 'noSerialInsecure';
  $('no-serial').textContent = t($('no-serial').dataset.w);
  $('no-serial').hidden = false;
  $('connect').disabled = true;
}
for (const button of document.querySelectorAll('button.language')) {
  button.addEventListener('click', () => quietly(() => setLanguage(button.dataset.lang)));
}
function showLanguage() {
  for (const button of document.querySelectorAll('button.language')) {
    button.setAttribute('aria-pressed', String(button.dataset.lang === document.documentElement.lang));
  }
}

// What code wrote in the old language is drawn again in the new one.
let redrawInterrupted = () => {};
onLanguage(() => {
  showLanguage();
  showPort();
  drawResult();
  if (shownQuestion && !$('question').hidden) {
    $('question-text').replaceChildren(...questionText(shownQuestion));
  }
  for (const [element, { key, values }] of kept) {
    say(element, key, values);
  }
  drawSaves();
  redrawStatus();
  drawImport();
  redrawInterrupted();
});
showInterrupted().then((draw) => {
  redrawInterrupted = draw || redrawInterrupted;
});

showLanguage();
showPort();
serial.recall().then(showPort, showPort);
showSaves();
