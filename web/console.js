// The run's console text as the console tool prints it, in the log, and what the page draws from
// it: a progress bar for each transfer in place of the 64-mark bar, and which key wait the run is
// at. The texts matched here are the tools' own; the bars' names are the page's.
import { t } from './words.js';

// The scale line above every bar; the bar's marks follow its "[" on the next line.
const barScale = '[             25%             50%             75%            100%]';
const barMarks = 64;

// The line that comes before a transfer's bar, and the step its bar is named after.
const steps = [
  ['Backing up Wonderswan save to ', 'stepBackup'],
  ['Checking the backup with a second read', 'stepSecondRead'],
  ["Keeping the cartridge's save in ", 'stepSafetyBackup'],
  ['Restoring save from ', 'stepRestore'],
  ['Checking the cartridge', 'stepCheck'],
  ['Comparing the cartridge with ', 'stepCheck'],
  ['Reading the cartridge twice', 'stepCheck'],
];

// The ends of the two key waits the page shows; every other wait is the last one.
const confirmEnd = 'Press y to continue or any other key to abort.\n>';
const confirmStart = '\nGoing to write save from ';
const oversizeEnd = 'Press any key to continue the restore.\n';
const oversizeStart = ' \nFile size is larger than';

export const KEY_CONFIRM = 'confirm';
export const KEY_OVERSIZE = 'oversize';
export const KEY_LAST = 'last';

export function createConsole(log, bars) {
  const text = document.createTextNode('');
  log.replaceChildren(text);
  let all = '';
  let line = '';
  let step = '';
  let bar = null;
  let inBar = false;
  // Where the text stood at the last key wait: a wait with nothing printed since is not asked
  // again (the last wait after a declined restore follows its prompt at once).
  let waitedAt = -1;

  function startBar() {
    const row = document.createElement('div');
    const name = document.createElement('span');
    // Named by key, so that a change of language names the bars again.
    name.dataset.w = step || 'stepOther';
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

  function endLine() {
    for (const [start, name] of steps) {
      if (line.startsWith(start)) {
        step = name;
      }
    }
    if (line === barScale) {
      inBar = true;
      startBar();
    } else {
      inBar = false;
    }
    line = '';
  }

  function scan(piece) {
    for (const c of piece) {
      if (c === '\n') {
        endLine();
        continue;
      }
      line += c;
      if (inBar && c === '#' && bar) {
        bar.value = Math.min(barMarks, bar.value + 1);
      }
    }
  }

  return {
    add(piece) {
      all += piece;
      text.appendData(piece);
      scan(piece);
      log.scrollTop = log.scrollHeight;
    },

    text() {
      return all;
    },

    // Which key wait the run has reached, and the text the page shows for it.
    keyWait() {
      const again = waitedAt === all.length;
      waitedAt = all.length;
      if (again) {
        return { kind: KEY_LAST, prompt: '' };
      }
      if (all.endsWith(confirmEnd)) {
        const from = all.lastIndexOf(confirmStart);
        return { kind: KEY_CONFIRM, prompt: all.slice(from + 1, all.length - 1).trim() };
      }
      if (all.endsWith(oversizeEnd)) {
        const from = all.lastIndexOf(oversizeStart);
        return { kind: KEY_OVERSIZE, prompt: all.slice(from + 2).trim() };
      }
      return { kind: KEY_LAST, prompt: '' };
    },
  };
}

// Lines of a failure's text that do not say what failed.
const asides = [
  /^unable to open comport$/,
  /^unable to set comport cfg settings$/,
  /^Config file (not found|is corrupt)$/,
  /^ {2}0x[0-9A-F]{5}-0x[0-9A-F]{5}$/,
  /^ {2}\.\.\.$/,
  /^CRC32 /,
  /^The transfers took /,
  /^\[/,
  /^#+\]?$/,
];

// What the run's end says, in short: the text after its last bar or key wait, without the lines
// that do not tell what happened.
export function summary(all) {
  const from = Math.max(all.lastIndexOf('#'), all.lastIndexOf(confirmEnd), all.lastIndexOf(oversizeEnd));
  const tail = from < 0 ? all : all.slice(from + 1);
  return tail
    .split('\n')
    .filter((line) => line.trim() && !asides.some((aside) => aside.test(line)))
    .map((line) => line.trim())
    .join(' ');
}
