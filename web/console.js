// The run's console text as the console tool prints it, in the log, and what the tool tells the
// page beside it (tool_web.cpp): the progress bar of each transfer in place of the 64-mark bar,
// the question a key wait asks, and what the run's end says. The tool's marks say where each
// part of its text starts; nothing here reads the meaning of the text.
import { t, words } from './words.js';

const barMarks = 64;
// The mark that the console bar adds for every 512 bytes of a transfer.
const barMark = '#';

export const KEY_CONFIRM = 'confirm';
export const KEY_OVERSIZE = 'oversize';
export const KEY_LAST = 'last';

// The key of a told kind in the page's words: prefix followed by the kind, capitalised.
export function wordsKey(prefix, kind) {
  return prefix + kind.charAt(0).toUpperCase() + kind.slice(1);
}

// The tool's sentences of one part of its text: its lines, trimmed, joined by spaces.
function sentences(text) {
  return text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line)
    .join(' ');
}

// onStep(step, file) runs when a transfer starts: its step's key in the page's words and the file
// it reads into or writes from ('' for none).
export function createConsole(log, bars, onStep = () => {}) {
  const text = document.createTextNode('');
  log.replaceChildren(text);
  let all = '';
  let bar = null;
  let question = null;
  // What the run's end says, in order: { kind, values, at, end } with the tool's sentences
  // between at and end in its text.
  const outcomes = [];
  let scrollDue = false;

  // The log follows its end once a frame: scrolling at every character made the browser lay the
  // page out at every character, about 0.2 ms each, and held up a run's start-up by tens of ms.
  function scrollSoon() {
    if (scrollDue) {
      return;
    }
    scrollDue = true;
    requestAnimationFrame(() => {
      scrollDue = false;
      log.scrollTop = log.scrollHeight;
    });
  }

  function closeOutcome() {
    const last = outcomes[outcomes.length - 1];
    if (last && last.end === null) {
      last.end = all.length;
    }
  }

  function startBar(step) {
    const row = document.createElement('div');
    const name = document.createElement('span');
    const key = wordsKey('step', step);
    // Named by key, so that a change of language names the bars again.
    name.dataset.w = key in words.en ? key : 'stepOther';
    name.textContent = t(name.dataset.w);
    const progress = document.createElement('progress');
    progress.max = barMarks;
    progress.value = 0;
    // Named by its step alone: a label around it would add its value to the name.
    progress.dataset.wAriaLabel = name.dataset.w;
    progress.setAttribute('aria-label', name.textContent);
    name.setAttribute('aria-hidden', 'true');
    row.append(name, progress);
    bars.append(row);
    bar = progress;
  }

  return {
    add(piece) {
      all += piece;
      text.appendData(piece);
      if (bar) {
        for (const c of piece) {
          if (c === barMark) {
            bar.value = Math.min(barMarks, bar.value + 1);
          }
        }
      }
      scrollSoon();
    },

    // A mark of the tool: what ("question", "transfer", "transferEnd", "outcome"), its kind and
    // its values.
    tell(what, kind, values) {
      closeOutcome();
      if (what === 'question') {
        question = { kind, values };
      } else if (what === 'transfer') {
        startBar(kind);
        onStep(wordsKey('step', kind), values.name || '');
      } else if (what === 'transferEnd') {
        bar = null;
      } else if (what === 'outcome') {
        outcomes.push({ kind, values, at: all.length, end: null });
      }
    },

    text() {
      return all;
    },

    // The question the run's key wait asks: the one told since the last key wait, else the last
    // wait of the run, which the page answers itself.
    keyWait() {
      const asked = question;
      question = null;
      return asked || { kind: KEY_LAST, values: {} };
    },

    // What the run's end says: each outcome's kind, its values and the tool's own sentences.
    outcomes() {
      closeOutcome();
      return outcomes.map((o) => ({ kind: o.kind, values: o.values, said: sentences(all.slice(o.at, o.end)) }));
    },
  };
}
