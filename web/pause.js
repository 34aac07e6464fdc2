// The event loop's shortest turn, and the tools' pauses (device/delay_web.cpp). A timer cannot
// time a 1 ms pause: the browser clamps nested timers to 4 ms. A message-channel round is not
// clamped (a few tens of microseconds), so a pause is made of such rounds through its end, on a
// timer through the bulk of a long one. Every round lets the port's bytes into the page: a reply
// that comes during the pause after a query is there for the first poll. A pause that spun on the
// clock instead held the reply back until it ended, and a reply that came in that millisecond was
// read a poll, 10 ms, later. Now and then the browser runs other work before a round (of 1000
// pauses of 1 ms, 5-27 took more than 2 ms here, up to 13 ms): a spinning pause put that work off
// only to the next turn, which every poll and wait takes, and ended no sooner on the whole.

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

// Pauses above this long sleep on a timer through all but their last roundsMs, unless the tab is
// hidden, where the browser lets timers fire a second late.
const timerAboveMs = 20;
const roundsMs = 6;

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
    await pause(ms);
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
