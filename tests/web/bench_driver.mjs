// The browser's side of make bench (bench/bench.cpp starts it): one Chromium with the site and
// the rig's own page, driven by requests on standard input, one JSON object a line, each answered
// with one line on standard output.
//   {"cmd":"probe","device":PATH,"request":N,"response":M,"rounds":R}
//       round trips through the rig (the double, the WebSocket, the relay, the pseudo-terminal)
//       to a device at PATH that answers N bytes with M: {"trips_us":[...]}, each from the
//       request's write to the whole response read, on the page's clock
//   {"cmd":"run","kind":"backup"|"restore","device":PATH,"file":FILE}
//       the site's backup, or its restore of FILE, against the box at PATH:
//       {"outcome","log","start_ns","end_ns","saved":base64 of the backup's file}; start_ns is
//       when the run's button was pressed (the click on "Back up", the file chosen for the
//       restore), end_ns when the page showed the result, both on the steady clock
//       (CLOCK_MONOTONIC, as process.hrtime)
//   {"cmd":"quit"}
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { startServer, startBrowser, workDir, env } from './rig.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dir = workDir();
const server = await startServer({ root: env.site, mounts: [`/rig/=${path.join(here, 'fixture')}`] });
const browser = await startBrowser(dir);
const site = browser.page;
const probePage = await browser.context.newPage();
await probePage.goto(`${server.url}/rig/`);
await probePage.getByRole('button', { name: 'Connect' }).click();
await probePage.locator('#port-ids').filter({ hasText: ':' }).waitFor();

// The page's clock against the steady clock: the evaluate with the shortest round trip, its
// reading taken at the middle of it.
async function pageClockOffsetNs(page) {
  let best = null;
  for (let i = 0; i < 20; i++) {
    const t0 = process.hrtime.bigint();
    const p = await page.evaluate(() => performance.now());
    const t1 = process.hrtime.bigint();
    if (!best || t1 - t0 < best.rtt) best = { rtt: t1 - t0, offset: (t0 + t1) / 2n - BigInt(Math.round(p * 1e6)) };
  }
  return best.offset;
}

async function probe(q) {
  await probePage.bringToFront();
  const trips = await probePage.evaluate(async ({ device, request, response, rounds }) => {
    window.__serialDouble.device = device;
    const port = window.port;
    await port.open({ baudRate: 1700000 });
    const writer = port.writable.getWriter();
    const reader = port.readable.getReader();
    const ask = new Uint8Array(request).fill(0x31);
    const out = [];
    for (let i = 0; i < rounds; i++) {
      const t0 = performance.now();
      await writer.write(ask);
      for (let have = 0; have < response;) {
        const { value } = await reader.read();
        have += value.length;
      }
      out.push((performance.now() - t0) * 1000);
    }
    reader.releaseLock();
    writer.releaseLock();
    await port.close();
    return out;
  }, q);
  return { trips_us: trips };
}

async function run(q) {
  // The page in front, as a user's is: Chromium may give a background tab less.
  await site.bringToFront();
  await site.goto(server.url);
  await site.evaluate((device) => {
    window.__serialDouble.device = device;
  }, q.device);
  await site.getByRole('button', { name: 'Connect', exact: true }).click();
  await site.locator('#port-ids').filter({ hasText: ':' }).waitFor();
  // The moment the run starts, on the page's clock: the user's click or choice, as a console
  // tool's run starts with its process. The page's load and Connect come before it, once for any
  // number of runs; taken here for every run, they are the driver's, not the run's.
  await site.evaluate(() => {
    window.__startAt = null;
    const started = () => {
      window.__startAt = window.__startAt ?? performance.now();
    };
    document.getElementById('backup').addEventListener('click', started, { capture: true });
    document.getElementById('restore-file').addEventListener('change', started, { capture: true });
  });
  // The moment the result shows, on the page's clock.
  await site.evaluate(() => {
    window.__resultAt = new Promise((resolve) => {
      const seen = () => document.querySelector('#result[data-outcome]');
      new MutationObserver((_, observer) => {
        if (seen()) {
          observer.disconnect();
          resolve(performance.now());
        }
      }).observe(document.body, { subtree: true, attributes: true, childList: true });
    });
  });
  if (q.kind === 'backup') {
    await site.getByRole('button', { name: 'Back up', exact: true }).click();
  } else {
    // The console tool's bench run has its "y" waiting on standard input: here the prompt is
    // answered the moment its button shows, not when a test's click gets to it.
    await site.evaluate(() => {
      const answer = () => {
        const write = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Write the save');
        if (write && write.checkVisibility()) {
          observer.disconnect();
          write.click();
        }
      };
      const observer = new MutationObserver(answer);
      observer.observe(document.body, { subtree: true, attributes: true, childList: true });
    });
    await site.locator('input[type="file"]').and(site.getByLabel('Save file to restore', { exact: true })).setInputFiles(q.file);
  }
  const at = await site.evaluate(() => window.__resultAt);
  const startAt = await site.evaluate(() => window.__startAt);
  const offset = await pageClockOffsetNs(site);
  const result = site.locator('#result');
  const log = await site.getByRole('log').textContent();
  const m = log.match(/Backing up Wonderswan save to (\S+\.sav)/);
  const saved = q.kind === 'backup' && m
    ? await site.evaluate(async (name) => {
      const file = await (await (await navigator.storage.getDirectory()).getFileHandle(name)).getFile();
      let text = '';
      for (const b of new Uint8Array(await file.arrayBuffer())) text += String.fromCharCode(b);
      return btoa(text);
    }, m[1])
    : '';
  return {
    outcome: await result.getAttribute('data-outcome'),
    log,
    start_ns: String(BigInt(Math.round(startAt * 1e6)) + offset),
    end_ns: String(BigInt(Math.round(at * 1e6)) + offset),
    saved,
  };
}

const lines = readline.createInterface({ input: process.stdin });
console.log(JSON.stringify({ ready: true }));
for await (const line of lines) {
  const q = JSON.parse(line);
  if (q.cmd === 'quit') break;
  let answer;
  try {
    answer = q.cmd === 'probe' ? await probe(q) : await run(q);
  } catch (e) {
    answer = { error: String(e.stack || e) };
  }
  if (browser.problems.length) answer.problems = browser.problems.splice(0);
  console.log(JSON.stringify(answer));
}
await browser.close();
await server.stop();
fs.rmSync(dir, { recursive: true, force: true });
process.exit(0);
