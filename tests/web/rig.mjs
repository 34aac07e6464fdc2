// The web tests' rig: a virtual TarsellBox (tarsellbox_sim) on a pseudo-terminal, ws_web_rig
// serving the site and relaying the double's WebSocket to that pseudo-terminal, and Chromium
// driven by playwright-core with the Web Serial double injected before the page's scripts.
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const env = {
  site: process.env.WS_WEB_SITE,
  chromium: process.env.WS_CHROMIUM || '/usr/bin/chromium',
  sim: process.env.WS_SIM,
  rig: process.env.WS_WEB_RIG,
  expected: process.env.WS_WEB_EXPECTED,
};

export const kSaveSize = 32768;
export const kRevE = 5;
export const kLuma = 90;
export const kFirmware = 12;

// A working folder removed when the process ends.
export function workDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wsweb.'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// What the console tools' tests expect, from tests/support/expected.h.
export function expected(...args) {
  return execFileSync(env.expected, args.map(String), { encoding: 'latin1' });
}

// tests/support's pattern_image: a save image with few repeats, so that a shifted or repeated
// chunk shows.
export function patternImage(seed, size = kSaveSize) {
  return new Uint8Array(execFileSync(env.expected, ['pattern', String(seed), String(size)]));
}

function lineFrom(child, pattern, what) {
  return new Promise((resolve, reject) => {
    let text = '';
    const onData = (d) => {
      text += d;
      const m = text.match(pattern);
      if (m) {
        child.stdout.off('data', onData);
        resolve(m);
      }
    };
    child.stdout.on('data', onData);
    child.once('exit', (code) => reject(new Error(`${what} exited (${code}) before it was ready: ${text}`)));
  });
}

// A virtual TarsellBox whose chip starts as `chip` (32 KiB), paced at the wire's speed.
// stop() ends it and gives its chip, the wire log and the commands it parsed.
export async function startBox(dir, { board = kRevE, chip, args = [] } = {}) {
  const chipFile = path.join(dir, 'chip.sav');
  fs.writeFileSync(chipFile, chip);
  const link = path.join(dir, 'dev', 'ttyUSB0');
  const log = path.join(dir, 'wire.log');
  const commands = path.join(dir, 'commands.txt');
  const child = spawn(env.sim, ['--link', link, '--save', chipFile, '--chip', String(chip.length),
    '--board', String(board), '--timing', '--log', log, '--commands', commands, ...args.map(String)],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  child.stdout.setEncoding('utf8');
  await lineFrom(child, / -> \/dev\/pts\/\d+/, 'tarsellbox_sim');
  let stopped = null;
  return {
    link,
    async stop() {
      if (stopped) return stopped;
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
      const wire = fs.readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map((l) => {
        const [t, dir, byte, speed, garbage] = l.split(' ');
        return { t: Number(t), dir, byte: parseInt(byte, 16), speed: Number(speed), garbage: garbage === '1' };
      });
      const texts = fs.readFileSync(commands, 'utf8').split('\n').filter(Boolean).map((l) => l.slice(l.indexOf(' ') + 1));
      stopped = { chip: new Uint8Array(fs.readFileSync(chipFile)), wire, commands: texts };
      return stopped;
    },
  };
}

// ws_web_rig serving `root` (the site unless given), relaying to `device`.
export async function startServer({ root = env.site, device, mounts = [] } = {}) {
  const args = ['--root', root];
  if (device) args.push('--device', device);
  for (const m of mounts) args.push('--mount', m);
  const child = spawn(env.rig, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdout.setEncoding('utf8');
  const [, url] = await lineFrom(child, /listening on (http:\/\/127\.0\.0\.1:\d+)/, 'ws_web_rig');
  return {
    url,
    // 'offline': every file request ends unanswered, the relay goes on; 'online' again.
    async steer(command) {
      const done = lineFrom(child, new RegExp(`^ok ${command}$`, 'm'), 'ws_web_rig');
      child.stdin.write(`${command}\n`);
      await done;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
    },
  };
}

export const chromiumArgs = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [])];

const doubleSource = fs.readFileSync(path.join(here, 'serial_double.js'), 'utf8');

// Chromium with a fresh profile of its own (a persistent context, so that the origin private
// file system outlives a reload as it does for a user), the double injected into every page.
// Page errors and console errors are kept: a case fails on any. args: Chromium's own, added; the
// other options go to playwright's launchPersistentContext (serviceWorkers, for one).
export async function startBrowser(dir, doubleConfig = {}, { args = [], ...options } = {}) {
  const { chromium } = await import('playwright-core');
  const profile = path.join(dir, 'profile');
  fs.mkdirSync(profile, { recursive: true });
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: env.chromium,
    headless: false,
    args: [...chromiumArgs, ...args],
    acceptDownloads: true,
    viewport: { width: 1000, height: 900 },
    timeout: 60000,
    ...options,
  });
  context.setDefaultTimeout(60000);
  await context.addInitScript({ content: `${doubleSource}(${JSON.stringify(doubleConfig)});` });
  const page = context.pages()[0] || (await context.newPage());
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()}`);
  });
  return { context, page, problems, close: () => context.close(), kill: () => killBrowser(profile, context) };
}

// The browser's main process (the one started on profile, no --type= of a child) killed as a
// crash, a power cut or the OS would: SIGKILL, nothing of it shut down in order.
async function killBrowser(profile, context) {
  const main = fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).find((pid) => {
    try {
      const line = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      return line.includes(`--user-data-dir=${profile}`) && !line.some((a) => a.startsWith('--type='));
    } catch {
      return false;
    }
  });
  if (!main) throw new Error(`no browser process on ${profile}`);
  const closed = new Promise((resolve) => context.once('close', resolve));
  process.kill(Number(main), 'SIGKILL');
  await closed;
}

export function sameBytes(a, b) {
  return a.length === b.length && Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
}

// The commands from the first `from` on (none when it never came).
export function commandsFrom(commands, from) {
  const at = commands.indexOf(from);
  return at < 0 ? [] : commands.slice(at);
}
