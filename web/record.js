// The record of the run going on in this tab, written to the site's storage (localStorage) as the
// run goes: what it does, the step it has reached, the file it restores and the safety backup's
// name. A reload, a closed tab or a crash leaves the record behind; the next load of the page finds
// it and says what was cut short. A tab holds a lock named after its record while its run goes
// on, so that a record of a run still going on in another tab is told from one cut short.
import { saves } from './saves.js';
import { t, sentence } from './words.js';

const prefix = 'ws-run:';
const tab = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
const key = prefix + tab;

let record = null;
let release = null;

function write() {
  try {
    localStorage.setItem(key, JSON.stringify(record));
  } catch (error) {
    // Storage blocked for this site: nothing can be said at the next load.
  }
}

// tool: 'backup', 'restore' or 'verify'; file: the file it restores or verifies ('' for none).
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
  record = { tool, file, step: '', kept: '', started: Date.now() };
  write();
}

// The run reached the transfer of step (a words.js key of console.js's steps); rest is the text
// after the step's lead, the file's name where it names one.
export function recordStep(step, rest) {
  if (!record) {
    return;
  }
  record.step = step;
  if (step === 'stepSafetyBackup') {
    record.kept = rest.trim();
  }
  write();
}

export function endRecord() {
  record = null;
  try {
    localStorage.removeItem(key);
  } catch (error) {
    // Storage blocked: there was no record.
  }
  if (release) {
    release();
    release = null;
  }
}

// The records of runs cut short (no tab holds their lock), taken from the storage: each
// { tool, file, step, kept, started }, kept then naming the safety backup as the storage holds it
// (its good name, or its incomplete one while the backup was not complete), or ''.
export async function takeInterrupted() {
  let held = new Set();
  if (navigator.locks && navigator.locks.query) {
    const state = await navigator.locks.query();
    held = new Set(state.held.map((lock) => lock.name));
  }
  const found = [];
  try {
    for (let i = localStorage.length - 1; i >= 0; i--) {
      const name = localStorage.key(i);
      if (!name || !name.startsWith(prefix) || name === key || held.has(name)) {
        continue;
      }
      try {
        found.push(JSON.parse(localStorage.getItem(name)));
      } catch (error) {
        // A record cut in its write says nothing.
      }
      localStorage.removeItem(name);
    }
  } catch (error) {
    return [];
  }
  for (const run of found) {
    const kept = run.kept || '';
    const incomplete = kept.replace(/\.sav$/i, '_incomplete.sav');
    run.kept = (await saves.taken(kept)) ? kept : kept && (await saves.taken(incomplete)) ? incomplete : '';
  }
  return found.sort((a, b) => a.started - b.started);
}

// What a run cut short was doing, in the page's words: sentence()'s nodes, the names set apart.
function sentences(run) {
  const time = new Intl.DateTimeFormat(document.documentElement.lang, { timeStyle: 'medium' }).format(new Date(run.started));
  const said = [t('interruptedWhen', { time })];
  if (run.tool === 'backup') {
    said.push(t('interruptedBackup'));
  } else if (run.tool === 'verify') {
    said.push(t('interruptedVerify'));
  } else if (run.step === 'stepRestore') {
    said.push(sentence('interruptedWriting', { file: run.file }));
  } else if (run.step === 'stepCheck') {
    said.push(sentence('interruptedWritten', { file: run.file }));
  } else {
    said.push(sentence('interruptedNotWritten', { file: run.file }));
  }
  if (run.kept) {
    said.push(sentence('interruptedKept', { name: run.kept }));
  }
  said.push(t('interruptedUnplug'));
  return said.flatMap((part, i) => (i > 0 ? [' '] : []).concat(part));
}

// Says, at the page's load, what the runs cut short were doing.
export async function showInterrupted() {
  let runs = [];
  try {
    runs = await takeInterrupted();
  } catch (error) {
    return;
  }
  if (runs.length === 0) {
    return;
  }
  const box = document.getElementById('interrupted');
  const text = document.getElementById('interrupted-text');
  const draw = () => {
    text.replaceChildren(...runs.flatMap((run, i) => (i > 0 ? [' '] : []).concat(sentences(run))));
  };
  draw();
  box.hidden = false;
  document.getElementById('interrupted-close').addEventListener('click', () => {
    box.hidden = true;
  });
  return draw;
}
