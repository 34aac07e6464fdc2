// The site offline and installable: its service worker, its manifest and its new versions.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  webCase, button, connect, runEnd, consoleText, namedIn, listedSaves, download, chooseFile,
  startBox, startServer, startBrowser, workDir, patternImage, sameBytes,
} from './page.mjs';
import { iconPixelsOff, iconSizes } from './icons.mjs';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');

// Box, server and browser; the site served from root, or from a folder mounted at a sub-path.
async function offlineSession(t, { root, mount, simArgs = [] }) {
  const dir = workDir();
  const box = await startBox(dir, { chip: patternImage(81), args: simArgs });
  t.cleanup(() => box.stop());
  const empty = path.join(dir, 'empty');
  fs.mkdirSync(empty);
  const server = await startServer({
    root: mount ? empty : root, device: box.link, mounts: mount ? [`${mount}=${root}`] : [],
  });
  t.cleanup(() => server.stop());
  const browser = await startBrowser(dir);
  t.cleanup(() => browser.close());
  t.problems = browser.problems;
  const { page } = browser;
  await page.goto(server.url + (mount || '/'));
  // The first version takes over the page once it holds every file.
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 60000 });
  return { dir, box, server, page };
}

// The site as the build leaves it, copied, so that a case can build a new version of it.
function copySite(dir) {
  const copy = path.join(dir, 'site');
  fs.cpSync(process.env.WS_WEB_SITE, copy, { recursive: true });
  return copy;
}

webCase('offline_installable_and_without_a_network', async (t) => {
  const s = await offlineSession(t, { root: process.env.WS_WEB_SITE, mount: '/some/folder/' });
  // Installable as it is served.
  const cdp = await s.page.context().newCDPSession(s.page);
  const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
  assert.deepEqual(installabilityErrors, []);
  const manifest = JSON.parse(fs.readFileSync(path.join(process.env.WS_WEB_SITE, 'manifest.webmanifest'), 'utf8'));
  const words = await s.page.evaluate(async () => (await import('./words.js')).words);
  assert.equal(manifest.name, words.en.title);
  // The PNG icons show what the SVG shows.
  for (const size of iconSizes) {
    const off = await iconPixelsOff(s.page, 'icon.svg', `icon-${size}.png`, size);
    assert.ok(off < size * size * 0.005, `icon-${size}.png differs from icon.svg in ${off} pixels: node tests/web/icons.mjs`);
  }
  // The network goes; the relay to the reader stays.
  await s.server.steer('offline');
  assert.equal(await fetch(s.server.url).then(() => 'answered', () => 'failed'), 'failed', 'the rig still serves files');
  await s.page.reload();
  await button(s.page, 'Back up').waitFor();
  await connect(s.page);
  await button(s.page, 'Back up').click();
  const end = await runEnd(s.page);
  const log = await consoleText(s.page);
  assert.equal(end.outcome, 'success', `${end.text}\n${log}`);
  const name = namedIn(log, 'Backing up Wonderswan save to ');
  assert.deepEqual(await listedSaves(s.page), [name]);
  const { chip } = await s.box.stop();
  assert.ok(sameBytes(await download(s.page, s.dir, name), chip), 'the download differs from the chip');
});

webCase('offline_new_version_waits_for_the_runs', async (t) => {
  const dir = workDir();
  const site = copySite(dir);
  const s = await offlineSession(t, { root: site });
  // Two tabs of the site: one runs, the other does not.
  const other = await s.page.context().newPage();
  await other.goto(s.page.url());
  await other.waitForFunction(() => navigator.serviceWorker.controller !== null);
  const noticeOf = (page) => page.getByRole('status').filter({ hasText: 'A new version of this page is ready.' });
  const notice = noticeOf(s.page);
  const newFiles = (page) => page.evaluate(() => fetch('style.css').then((r) => r.text()))
    .then((text) => text.includes('the next version'));
  for (const page of [s.page, other]) await page.evaluate(() => { window.sameDocument = true; });
  await connect(s.page);
  // A restore waits at its question: a run that goes on for as long as the case needs.
  await chooseFile(s.page, 'Save file to restore', 'game.sav', patternImage(82));
  await button(s.page, 'Write the save').waitFor();

  // The new version: one file changed and the site's service worker made again, as the build does.
  fs.appendFileSync(path.join(site, 'style.css'), '\n/* the next version */\n');
  execFileSync(process.env.WS_CMAKE || 'cmake', [`-DSITE=${site}`, `-DTEMPLATE=${path.join(web, 'sw.js.in')}`,
    '-P', path.join(web, 'offline.cmake')]);
  await s.page.evaluate(async () => {
    const registration = await navigator.serviceWorker.getRegistration();
    await registration.update();
    while (!registration.waiting) await new Promise((r) => setTimeout(r, 50));
  });
  // The tab without a run says so; the running one does not, and both keep the old files.
  await noticeOf(other).waitFor();
  assert.equal(await notice.isVisible(), false, 'the notice shows during the run');
  assert.equal(await newFiles(s.page) || await newFiles(other), false, 'an old page gets the new version\'s files');

  // Reload in the other tab waits for this tab's run.
  await noticeOf(other).getByRole('button', { name: 'Reload', exact: true }).click();
  await noticeOf(other).getByText('It loads once the run in another tab has ended.', { exact: true }).waitFor({ timeout: 60000 });
  await s.page.waitForTimeout(1000);
  assert.equal(await other.evaluate(() => window.sameDocument), true, 'the new version came in during a run');
  assert.equal(await newFiles(s.page), false, 'the running page gets the new version\'s files');
  const reloaded = other.waitForEvent('load');
  await button(s.page, 'Write the save').click();
  const end = await runEnd(s.page);
  assert.equal(end.outcome, 'success', end.text);
  await reloaded;
  assert.equal(await newFiles(other), true, 'the other tab\'s reload did not load the new version');
  const name = namedIn(await consoleText(s.page), "Keeping the cartridge's save in ");
  await notice.waitFor();
  assert.deepEqual(await listedSaves(s.page), [name]);
  assert.equal(await s.page.evaluate(() => window.sameDocument), true, 'the page reloaded by itself');

  await Promise.all([s.page.waitForEvent('load'), notice.getByRole('button', { name: 'Reload', exact: true }).click()]);
  await button(s.page, 'Back up').waitFor();
  assert.equal(await newFiles(s.page), true, 'the reload did not load the new version');
  assert.equal(await notice.isVisible(), false, 'the notice outlives the reload');
  assert.deepEqual(await listedSaves(s.page), [name]);

  // A run that ends before its tab may hold the runs' lock (another tab is taking a new version)
  // lets the lock go as soon as it gets it: a tab that kept it would stop every later update.
  await s.page.evaluate(() => {
    navigator.locks.request('ws-run', { mode: 'exclusive' }, () => new Promise((resolve) => { window.letGo = resolve; }));
  });
  await connect(s.page);
  await chooseFile(s.page, 'Save file to restore', 'tiny.sav', patternImage(83, 100));
  await runEnd(s.page);
  const held = await s.page.evaluate(async () => {
    window.letGo();
    for (let i = 0; i < 100; i++) {
      const { held, pending } = await navigator.locks.query();
      if (held.length + pending.length === 0) return [];
      await new Promise((r) => setTimeout(r, 50));
    }
    return (await navigator.locks.query()).held.map((l) => l.name);
  });
  assert.deepEqual(held, [], 'a lock kept after its run ended');
});

// The site's service worker made again from the files the copy holds now, as the build does.
function newVersion(site) {
  execFileSync(process.env.WS_CMAKE || 'cmake', [`-DSITE=${site}`, `-DTEMPLATE=${path.join(web, 'sw.js.in')}`,
    '-P', path.join(web, 'offline.cmake')]);
}

// The site's caches of its versions (not the notes of which page runs which).
const versionCaches = (page) => page.evaluate(async () => (await caches.keys()).filter((name) => !name.startsWith('ws-save-tools pages ')));

// Looks for a new version and waits until it is installed (true) or has failed (false).
const installNewVersion = (page) => page.evaluate(async () => {
  const registration = await navigator.serviceWorker.getRegistration();
  await registration.update().catch(() => {});
  const worker = registration.installing;
  if (worker) {
    await new Promise((resolve) => {
      const settled = () => ['installed', 'redundant'].includes(worker.state) && resolve();
      worker.addEventListener('statechange', settled);
      settled();
    });
  }
  return Boolean(registration.waiting);
});

webCase('offline_each_page_runs_its_own_version', async (t) => {
  const dir = workDir();
  const site = copySite(dir);
  const s = await offlineSession(t, { root: site });
  const first = await versionCaches(s.page);
  assert.equal(first.length, 1, `caches: ${first}`);

  // A version that cannot install, for a file missing or a file of another version, leaves no
  // cache behind.
  const style = path.join(site, 'style.css');
  for (const [why, spoil] of [
    ['a file missing', () => {
      fs.writeFileSync(path.join(site, 'gone.txt'), 'listed, then gone\n');
      newVersion(site);
      fs.rmSync(path.join(site, 'gone.txt'));
    }],
    ['a file of another version', () => {
      fs.appendFileSync(style, '\n/* listed */\n');
      newVersion(site);
      fs.appendFileSync(style, '\n/* served instead */\n');
    }],
  ]) {
    spoil();
    assert.equal(await installNewVersion(s.page), false, `a version with ${why} installed`);
    assert.deepEqual(await versionCaches(s.page), first, `a version with ${why} left its cache`);
  }

  // A version that installs, taken in another tab: this page goes on with its own files.
  const backup = path.join(site, 'ws_save_backup.js');
  const oldBackup = fs.readFileSync(backup, 'utf8');
  const oldStyle = await s.page.evaluate(() => fetch('style.css').then((r) => r.text()));
  fs.appendFileSync(style, '\n/* the next version */\n');
  fs.appendFileSync(backup, '\n// the next version\n');
  newVersion(site);
  const other = await s.page.context().newPage();
  await other.goto(s.page.url());
  await other.waitForFunction(() => navigator.serviceWorker.controller !== null);
  assert.equal(await installNewVersion(other), true, 'the new version did not install');
  const notice = other.getByRole('status').filter({ hasText: 'A new version of this page is ready.' });
  await Promise.all([other.waitForEvent('load'), notice.getByRole('button', { name: 'Reload', exact: true }).click()]);
  // Which version each of a page's files is of: the next (true), or the first (false).
  const files = async (page) => (await page.evaluate(() => Promise.all(['style.css', 'ws_save_backup.js']
    .map((name) => fetch(name).then((r) => r.text()))))).map((text, i) => {
    assert.ok([oldStyle, oldBackup][i] === text || text.endsWith('the next version */\n') || text.endsWith('the next version\n'), 'a file of neither version');
    return text.includes('the next version');
  });
  assert.deepEqual(await files(other), [true, true], 'the reload did not load the new version');
  await s.page.waitForFunction(() => navigator.serviceWorker.controller.state === 'activated');
  assert.deepEqual(await files(s.page), [false, false], 'the old page got files of the new version');
  assert.equal((await versionCaches(s.page)).length, 2, 'the old page\'s version went while it is open');

  // Once no page of it is open, the old version's cache goes.
  await s.page.reload();
  assert.deepEqual(await files(s.page), [true, true], 'the reload did not load the new version');
  let left = [];
  for (let i = 0; i < 100; i++) {
    left = await versionCaches(s.page);
    if (left.length === 1) break;
    await s.page.waitForTimeout(50);
  }
  assert.equal(left.length, 1, `caches left: ${left}`);
  assert.notDeepEqual(left, first, 'the new version\'s cache went');
});
