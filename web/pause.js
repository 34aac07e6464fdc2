// The event loop's shortest turn and the pauses built from it (device/delay_web.cpp). A timer
// cannot time a 1 ms pause: the browser clamps nested timers to 4 ms. A message-channel round is
// not clamped (a few tens of microseconds), and lets the port's bytes arrive meanwhile.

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

// Pauses longer than this sleep on a timer through all but their last spinMs.
const timerAboveMs = 20;
const spinMs = 6;

// Resolves once ms milliseconds have passed on the monotonic clock, never before.
export async function pause(ms) {
  const end = performance.now() + ms;
  if (ms > timerAboveMs) {
    await new Promise((resolve) => setTimeout(resolve, ms - spinMs));
  }
  while (performance.now() < end) {
    await turn();
  }
}

// How long pauses of ms last, measured over count pauses one after the other: the shortest,
// the median and the longest, in milliseconds. For the page's own check (window.wsMeasurePause).
export async function measurePause(ms, count) {
  const took = [];
  for (let i = 0; i < count; i++) {
    const start = performance.now();
    await pause(ms);
    took.push(performance.now() - start);
  }
  took.sort((a, b) => a - b);
  return { min: took[0], median: took[Math.floor(count / 2)], max: took[count - 1], count };
}
