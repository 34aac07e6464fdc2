// The event loop's shortest turn, and the tools' pauses (device/delay_web.cpp). A timer cannot
// time a 1 ms pause: the browser clamps nested timers to 4 ms. A message-channel round is not
// clamped (a few tens of microseconds), but now and then the browser runs other work first: of
// 2000 pauses of 1 ms made of such rounds, 35-48 took more than 2 ms here, up to 12 ms. A short
// pause therefore spins on the clock without yielding, as the POSIX tools' does (the port's
// bytes wait in the browser meanwhile; 2000 pauses of 1 ms took 1.0-1.4 ms each); a longer one
// yields, on a timer through its bulk and in rounds through its end.

const channel = new MessageChannel();
const waiting = [];
channel.port1.onmessage = () => {
  const next = waiting.shift();
  if (next) next();
};

export function turn() {
  return new Promise((resolve) => {
    waiting.push(resolve);
    channel.port2.postMessage(0);
  });
}

// Pauses up to this long spin; those above timerAboveMs sleep on a timer through all but their
// last roundsMs, unless the tab is hidden, where the browser lets timers fire a second late.
const spinOnlyMs = 6;
const timerAboveMs = 20;
const roundsMs = 6;

// A pause of up to spinOnlyMs, over when this returns true; false, at once, for a longer one,
// which is pause's.
export function shortPause(ms) {
  if (ms > spinOnlyMs) {
    return false;
  }
  const end = performance.now() + ms;
  while (performance.now() < end) {
    // Spinning: nothing to do until the clock has moved on.
  }
  return true;
}

// Resolves once ms milliseconds have passed on the monotonic clock, never before.
export async function pause(ms) {
  const end = performance.now() + ms;
  if (ms > timerAboveMs && !document.hidden) {
    await new Promise((resolve) => setTimeout(resolve, ms - roundsMs));
  }
  while (performance.now() < end) {
    await turn();
  }
}

// How long pauses of ms last, measured over count pauses one after the other, in milliseconds:
// the shortest, the median, the 99th percentile and the longest, and how many took more than
// twice ms. For a look from the browser's console or a test (window.wsMeasurePause).
export async function measurePause(ms, count) {
  const took = [];
  for (let i = 0; i < count; i++) {
    const start = performance.now();
    if (!shortPause(ms)) {
      await pause(ms);
    }
    took.push(performance.now() - start);
  }
  took.sort((a, b) => a - b);
  const at = (fraction) => took[Math.min(count - 1, Math.floor(count * fraction))];
  return {
    count,
    min: took[0],
    median: at(0.5),
    p99: at(0.99),
    max: took[count - 1],
    aboveTwice: took.filter((t) => t > 2 * ms).length,
  };
}
