// The record of the run going on in this tab: what it does, the step it has reached, the file it
// restores, the save file it keeps (a backup's, or a restore's safety backup) and how much of a
// write the cartridge has acknowledged. A reload, a closed tab, a crash or the browser killed
// leaves the record behind; the next load of the page, and every tab open meanwhile, finds it and
// says what was cut short. A tab holds a lock named after its record while its run goes on, so
// that a record of a run still going on in another tab is told from one cut short.
//
// The record is kept twice. In IndexedDB, committed with strict durability before each step
// begins: Chromium writes localStorage to disk some seconds after a change, so a browser killed
// (a crash, a power cut, the OS ending it) lost the record of a run a second old. And in
// localStorage, which a closed tab or a crashed renderer keeps at once, where an IndexedDB
// transaction still under way is lost with its page. The newer of the two counts. A record that
// has gone (its run ended, or it was told) leaves a mark in IndexedDB in its place: a browser
// killed within seconds of the removal brings the localStorage copy back, which the mark outdates.
import { saves } from './saves.js';
import { t, sentence } from './words.js';

const prefix = 'ws-run:';
const tab = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
const key = prefix + tab;

// The tool's progress mark, one for each 512 bytes of a transfer (console.js's bar).
const barMark = '#';
const markBytes = 512;
export const saveBytes = 32768;

// How long the mark of a record gone is kept: localStorage reaches the disk within seconds.
const goneKeptMs = 24 * 60 * 60 * 1000;

// How long a step waits for its record to be on disk: a storage that does not answer must not
// hold the run up for good.
const recordWaitMs = 10000;

let record = null;
let release = null;
let sequence = 0;

// --- The records' store -------------------------------------------------------------------------

const dbName = 'ws-runs';
const storeName = 'runs';
let opened = null;

function database() {
  if (!opened) {
    opened = new Promise((resolve, reject) => {
      const request = indexedDB.open(dbName, 1);
      request.onupgradeneeded = () => request.result.createObjectStore(storeName);
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
      request.onblocked = () => reject(new Error('blocked'));
    });
    opened.catch(() => {
      opened = null;
    });
  }
  return opened;
}

// One transaction on the store: work(store) makes its requests; resolves with what keep() kept
// once the transaction has committed to disk.
async function transact(mode, work) {
  const db = await database();
  return new Promise((resolve, reject) => {
    const tx = db.transaction(storeName, mode, { durability: 'strict' });
    let result;
    work(tx.objectStore(storeName), (value) => {
      result = value;
    });
    tx.oncomplete = () => resolve(result);
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error);
  });
}

// The writes of this tab's record, one after the other; a write asked for while one is under way
// is made once that one has committed, with the record as it is then.
let chain = Promise.resolve();
let queued = null;

// What IndexedDB is to hold for this tab: the record, or the mark that it has gone.
let latest = null;

function write() {
  sequence++;
  if (record) {
    record.seq = sequence;
  }
  latest = record ? { ...record } : { gone: Date.now(), seq: sequence };
  try {
    if (record) {
      localStorage.setItem(key, JSON.stringify(record));
    } else {
      localStorage.removeItem(key);
    }
  } catch (error) {
    // Storage blocked for this site: IndexedDB alone keeps the record, if it can.
  }
  if (!queued) {
    queued = chain.then(() => {
      queued = null;
      const value = latest;
      return transact('readwrite', (store) => store.put(value, key));
    });
    chain = queued.catch(() => {});
  }
  return queued.catch(() => {});
}

function within(promise, ms) {
  let timer = 0;
  return Promise.race([promise, new Promise((resolve) => {
    timer = setTimeout(resolve, ms);
  })]).finally(() => clearTimeout(timer));
}

// Every tab hears of a run started in another, to watch its lock.
const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('ws-runs') : null;

// tool: 'backup', 'restore' or 'verify'; file: the file it restores or verifies ('' for none).
// Resolves once the record is on disk.
export async function startRecord(tool, file) {
  if (navigator.locks) {
    await new Promise((granted) => {
      navigator.locks.request(key, () => {
        granted();
        return new Promise((done) => {
          release = done;
        });
      });
    });
  }
  record = { tool, file, step: '', kept: '', acked: 0, started: Date.now(), seq: 0 };
  await within(write(), recordWaitMs);
  if (channel) {
    channel.postMessage(key);
  }
}

// The run reaches the transfer of step (a words.js key of console.js's steps); file: the file it
// reads into, where it names one (a backup's or safety backup's name once complete). Resolves
// once the record says so on disk: the step's first byte to the reader waits for it.
export function recordStep(step, file) {
  if (!record) {
    return Promise.resolve();
  }
  record.step = step;
  if ((step === 'stepSafetyBackup' || step === 'stepBackup') && file) {
    record.kept = file.trim();
  }
  return within(write(), recordWaitMs);
}

// The tool's text as it comes: a mark of the write's progress is a frame the cartridge
// acknowledged, recorded without holding the run up.
export function recordText(piece) {
  if (!record || record.step !== 'stepRestore') {
    return;
  }
  let marks = 0;
  for (const c of piece) {
    if (c === barMark) {
      marks++;
    }
  }
  if (marks > 0) {
    record.acked = Math.min(saveBytes, record.acked + marks * markBytes);
    write();
  }
}

export function endRecord() {
  record = null;
  const done = release;
  release = null;
  // The lock goes only once the record has: a tab watching it would take the run for one cut
  // short.
  within(write(), recordWaitMs).then(() => done && done());
}

// --- Runs cut short -----------------------------------------------------------------------------

async function lockedNames() {
  if (navigator.locks && navigator.locks.query) {
    const state = await navigator.locks.query();
    return new Set(state.held.map((lock) => lock.name));
  }
  return new Set();
}

// Every record in the storage, by its key: the newer of each tab's two, unless a mark of its
// going is newer still. Marks older than goneKeptMs are removed.
async function allRecords() {
  const found = new Map();
  const take = (name, run) => {
    if (run && typeof run === 'object' && (!found.has(name) || (found.get(name).seq || 0) < (run.seq || 0))) {
      found.set(name, run);
    }
  };
  try {
    await transact('readonly', (store, keep) => {
      const request = store.openCursor();
      const runs = [];
      request.onsuccess = () => {
        const cursor = request.result;
        if (cursor) {
          runs.push([cursor.key, cursor.value]);
          cursor.continue();
        } else {
          keep(runs);
        }
      };
    }).then((runs) => runs.forEach(([name, run]) => take(name, run)));
  } catch (error) {
    // No IndexedDB for this site: localStorage alone.
  }
  try {
    for (let i = localStorage.length - 1; i >= 0; i--) {
      const name = localStorage.key(i);
      if (name && name.startsWith(prefix)) {
        try {
          take(name, JSON.parse(localStorage.getItem(name)));
        } catch (error) {
          // A record cut in its write says nothing.
        }
      }
    }
  } catch (error) {
    // Storage blocked.
  }
  const old = [];
  for (const [name, run] of found) {
    if (run.gone) {
      found.delete(name);
      removeCopy(name);
      if (Date.now() - run.gone > goneKeptMs) {
        old.push(name);
      }
    }
  }
  if (old.length > 0) {
    transact('readwrite', (store) => old.forEach((name) => store.delete(name))).catch(() => {});
  }
  return found;
}

function removeCopy(name) {
  try {
    localStorage.removeItem(name);
  } catch (error) {
    // Storage blocked.
  }
}

// The records of runs told: gone, each marked so.
async function dropRecords(runs) {
  runs.forEach(([name]) => removeCopy(name));
  try {
    await transact('readwrite', (store) => runs.forEach(([name, run]) => store.put({ gone: Date.now(), seq: (run.seq || 0) + 1 }, name)));
  } catch (error) {
    // No IndexedDB: nothing kept there.
  }
}

function incompleteOf(name) {
  return name.replace(/\.sav$/i, '_incomplete.sav');
}

// The size of a save the storage holds, or -1.
async function storedSize(name) {
  try {
    return name && (await saves.taken(name)) ? (await saves.read(name)).length : -1;
  } catch (error) {
    return -1;
  }
}

// The records of runs cut short (no tab holds their lock), taken from the storage: each
// { key, tool, file, step, acked, started, kept, complete, keptSize }, kept then naming the save file the run
// kept as the storage holds it (its good name, or its incomplete one while it was not complete),
// or '' (complete: under its good name), keptSize its size then.
export async function takeInterrupted() {
  const held = await lockedNames();
  const found = [];
  for (const [name, run] of await allRecords()) {
    if (name === key || held.has(name)) {
      continue;
    }
    found.push([name, { ...run, key: name }]);
  }
  await dropRecords(found);
  const runs = found.map(([, run]) => run);
  for (const run of runs) {
    const kept = run.kept || '';
    const incomplete = incompleteOf(kept);
    run.keptSize = await storedSize(kept);
    run.complete = run.keptSize >= 0;
    if (!run.complete) {
      run.keptSize = await storedSize(incomplete);
    }
    run.kept = run.complete ? kept : run.keptSize >= 0 ? incomplete : '';
  }
  return runs.sort((a, b) => a.started - b.started);
}

// Whether a run going on in any tab keeps its save file under name: a backup's file, or a
// restore's safety backup, under its good or incomplete name.
export async function inUse(name) {
  const held = await lockedNames();
  for (const [at, run] of await allRecords()) {
    if ((at === key || held.has(at)) && run.kept && (name === run.kept || name === incompleteOf(run.kept))) {
      return true;
    }
  }
  return false;
}

// What a run cut short was doing, in the page's words.
function sentences(run) {
  const time = new Intl.DateTimeFormat(document.documentElement.lang, { dateStyle: 'medium', timeStyle: 'medium' })
    .format(new Date(run.started));
  const said = [t('interruptedWhen', { time })];
  if (run.tool === 'backup') {
    said.push(t('interruptedBackup'));
    if (!run.kept) {
      said.push(t('interruptedBackupNone'));
    } else {
      said.push(sentence(run.complete ? 'interruptedBackupDone' : 'interruptedBackupKept', { name: run.kept }));
    }
  } else if (run.tool === 'verify') {
    said.push(t('interruptedVerify'));
  } else {
    if (run.step === 'stepRestore') {
      said.push(sentence('interruptedWriting', { file: run.file }));
      if (run.acked > 0) {
        said.push(t('interruptedAcked', { acked: run.acked, size: saveBytes }));
      }
    } else if (run.step === 'stepCheck') {
      said.push(sentence('interruptedWritten', { file: run.file }));
    } else {
      said.push(sentence('interruptedNotWritten', { file: run.file }));
    }
    if (run.kept && run.complete) {
      said.push(sentence('interruptedKept', { name: run.kept }));
    } else if (run.kept) {
      said.push(sentence(run.keptSize >= saveBytes ? 'interruptedKeptUnchecked' : 'interruptedKeptPartial', { name: run.kept }));
    }
  }
  said.push(t('interruptedUnplug'));
  return joined(said);
}

// Sentences (texts, or sentence()'s nodes) as one run of nodes, a space between each.
function joined(parts) {
  return parts.flatMap((part, i) => (i > 0 ? [' '] : []).concat(part));
}

// The notice of the runs cut short, drawn again in the language in force.
let shown = [];

function draw() {
  document.getElementById('interrupted-text').replaceChildren(...joined(shown.map(sentences)));
}

// The runs this tab has told of, by their record's key: a run another tab took is told once here.
const told = new Set();

function tell(runs) {
  const fresh = runs.filter((run) => !told.has(run.key));
  if (fresh.length === 0) {
    return;
  }
  fresh.forEach((run) => told.add(run.key));
  const box = document.getElementById('interrupted');
  shown = [...(box.hidden ? [] : shown), ...fresh].sort((a, b) => a.started - b.started);
  draw();
  box.hidden = false;
}

// Takes the runs cut short from the storage and tells them here and in every other tab.
async function tellInterrupted() {
  let runs = [];
  try {
    runs = await takeInterrupted();
  } catch (error) {
    return;
  }
  if (runs.length > 0 && channel) {
    channel.postMessage({ cutShort: runs });
  }
  tell(runs);
}

// A run going on in another tab: once its lock is let go, its record, if still there, is of a
// run cut short (the tab closed or crashed).
const watched = new Set();

function watch(name) {
  if (!navigator.locks || name === key || watched.has(name)) {
    return;
  }
  watched.add(name);
  navigator.locks.request(name, async () => {
    watched.delete(name);
  }).then(tellInterrupted, () => {});
}

// Says, at the page's load, what the runs cut short were doing, and watches the runs going on in
// other tabs to say it of them too, as soon as one is cut short.
export async function showInterrupted() {
  document.getElementById('interrupted-close').addEventListener('click', () => {
    document.getElementById('interrupted').hidden = true;
    shown = [];
  });
  if (channel) {
    channel.onmessage = ({ data }) => {
      if (typeof data === 'string' && data.startsWith(prefix)) {
        watch(data);
      } else if (data && Array.isArray(data.cutShort)) {
        tell(data.cutShort);
      }
    };
  }
  await tellInterrupted();
  try {
    const held = await lockedNames();
    for (const name of (await allRecords()).keys()) {
      if (held.has(name)) {
        watch(name);
      }
    }
  } catch (error) {
    // No storage: nothing to watch.
  }
  return draw;
}
