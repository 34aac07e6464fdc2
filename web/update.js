// The site's service worker (sw.js) and its new versions. A new version installs in the
// background and waits; the page says so only while no run is going, and loads it only when the
// user presses the notice's button and no run goes on in any tab of the site: a page that
// changed under a run could mix the old page with new tools.
const $ = (id) => document.getElementById(id);

const runLock = 'ws-run';
let running = false;
let endRunLock = null;
let registration = null;
// Whether this page was served by a version already: the first visit's page is taken over by the
// first version, and that is no new one.
let served = Boolean(navigator.serviceWorker && navigator.serviceWorker.controller);
let ready = false;

function show() {
  $('update').hidden = running || !ready;
}

function watch(worker) {
  const installed = () => {
    if (worker.state === 'installed' && served) {
      ready = true;
      show();
    }
  };
  worker.addEventListener('statechange', installed);
  installed();
}

// on: a run starts (true) or has ended (false). Each tab holds the origin's run lock shared while
// it runs, so that a tab loading a new version waits for every run to end.
export function runGoing(on) {
  running = on;
  // The lock may be granted only after a short run has ended: it is then let go at once.
  if (on && !endRunLock && navigator.locks) {
    const ended = new Promise((resolve) => {
      endRunLock = resolve;
    });
    navigator.locks.request(runLock, { mode: 'shared' }, () => ended);
  }
  if (!on && endRunLock) {
    endRunLock();
    endRunLock = null;
  }
  show();
  // Between runs is when a new version may be looked for.
  if (!on && registration) {
    registration.update().catch(() => {});
  }
}

async function loadNewVersion() {
  if (running) {
    return;
  }
  $('update-reload').disabled = true;
  const activate = async () => {
    if (running) {
      return false;
    }
    const waiting = registration && registration.waiting;
    if (waiting) {
      // Taken over, or passed by a still newer version: either way the reload loads the newest.
      const changed = new Promise((resolve) => {
        navigator.serviceWorker.addEventListener('controllerchange', resolve, { once: true });
        waiting.addEventListener('statechange', () => waiting.state === 'redundant' && resolve());
      });
      waiting.postMessage('activate');
      await changed;
    }
    return true;
  };
  // Held shared by a tab that runs: the button says what it waits for.
  const state = navigator.locks && navigator.locks.query ? await navigator.locks.query() : { held: [] };
  $('update-waiting').hidden = !state.held.some((lock) => lock.name === runLock);
  const go = navigator.locks
    ? await navigator.locks.request(runLock, { mode: 'exclusive' }, activate)
    : await activate();
  $('update-reload').disabled = false;
  $('update-waiting').hidden = true;
  if (go) {
    location.reload();
  }
}

if (navigator.serviceWorker) {
  $('update-reload').addEventListener('click', loadNewVersion);
  // Another tab loaded the new version: this page's next files come from it.
  navigator.serviceWorker.addEventListener('controllerchange', () => {
    if (served) {
      ready = true;
      show();
    }
    served = true;
  });
  navigator.serviceWorker.register('sw.js', { updateViaCache: 'none' }).then((found) => {
    // Nothing when the browser blocks service workers for this site (an automation's setting).
    if (!found) {
      return;
    }
    registration = found;
    if (found.waiting) {
      watch(found.waiting);
    }
    found.addEventListener('updatefound', () => watch(found.installing));
  }, () => {});
}
