// The screen kept on while a run goes on. A screen that sleeps hides the page, and the browser
// throttles or freezes a hidden page: a restore's write would stall with the cartridge half
// written. The browser lets a wake lock go whenever the page is hidden, so it is asked for again
// each time the page is shown while the run goes on; a browser without wake locks, or one that
// refuses them (a low battery, a setting), runs the page as before.

let running = false;
let sentinel = null;
// Whether the page was hidden at any time during the run going on, or the last one.
let wasHidden = false;

function ask() {
  if (!running || sentinel || document.visibilityState !== 'visible' || !navigator.wakeLock) {
    return;
  }
  const asked = navigator.wakeLock.request('screen').then((lock) => {
    if (!running || sentinel !== asked) {
      lock.release().catch(() => {});
      return;
    }
    sentinel = lock;
    lock.addEventListener('release', () => {
      if (sentinel === lock) {
        sentinel = null;
      }
    });
  }, () => {
    if (sentinel === asked) {
      sentinel = null;
    }
  });
  // Taken as held while it is asked for, so that a second ask waits for this one's answer.
  sentinel = asked;
}

document.addEventListener('visibilitychange', () => {
  if (!running) {
    return;
  }
  if (document.visibilityState === 'visible') {
    ask();
  } else {
    wasHidden = true;
  }
});

export function runStarts() {
  running = true;
  wasHidden = document.visibilityState !== 'visible';
  ask();
}

// The run has ended, however it ended: the lock goes. Returns whether the page was hidden during
// the run.
export function runEnds() {
  running = false;
  const lock = sentinel;
  sentinel = null;
  if (lock && typeof lock.release === 'function') {
    lock.release().catch(() => {});
  }
  return wasHidden;
}
