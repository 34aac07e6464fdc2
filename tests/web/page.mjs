// What the page's cases share: their registry, a session (box, server, browser on the site) and the
// ways they drive and read the page. The cases are in the cases*.mjs files; each webCase is one
// CTest test (tests/web/CMakeLists.txt reads the names from the lines that start with "webCase('").
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  startBox, startServer, startBrowser, workDir, expected, patternImage, sameBytes, commandsFrom,
  kRevE, kLuma, kFirmware, kSaveSize,
} from './rig.mjs';
export {
  startBox, startServer, startBrowser, workDir, expected, patternImage, sameBytes, commandsFrom,
  kRevE, kLuma, kFirmware, kSaveSize,
};

export const cases = new Map();
export function webCase(name, run, { site = true } = {}) {
  if (cases.has(name)) throw new Error(`two web cases named ${name}`);
  cases.set(name, { run, site });
}

// --- A session: box, server, browser on the site ------------------------------------------------

// browser: options of the browser's context (playwright's launchPersistentContext).
export async function session(t, { board = kRevE, chip = patternImage(1), simArgs = [], double = {}, browser: options = {} } = {}) {
  const dir = workDir();
  const box = await startBox(dir, { board, chip, args: simArgs });
  t.cleanup(() => box.stop());
  const server = await startServer({ device: box.link });
  t.cleanup(() => server.stop());
  const browser = await startBrowser(dir, double, options);
  t.cleanup(() => browser.close());
  t.problems = browser.problems;
  const { page } = browser;
  await page.goto(server.url);
  return { dir, box, server, browser, page, chip };
}

export const button = (page, name) => page.getByRole('button', { name, exact: true });

// The name a backup is stored under until it is whole and checked.
export const incompleteOf = (name) => name.replace(/\.sav$/, '_incomplete.sav');

// How far the transfer whose progress bar is named name has come (0-1), as Chromium's
// accessibility tree gives it (Playwright's own name computation leaves out a <progress> wrapped
// in its <label>, which Chromium names); null while there is no such bar.
export async function progressOf(page, name) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
    const { nodes } = await cdp.send('Accessibility.queryAXTree', { nodeId: root.nodeId, accessibleName: name, role: 'progressbar' });
    if (nodes.length !== 1) return nodes.length ? NaN : null;
    const max = Number(nodes[0].properties.find((q) => q.name === 'valuemax')?.value.value);
    return Number(nodes[0].value?.value) / max;
  } finally {
    await cdp.detach();
  }
}

export async function untilProgress(page, name, fraction, timeout = 120000) {
  const until = Date.now() + timeout;
  for (;;) {
    const done = await progressOf(page, name);
    if (done > fraction) return done;
    assert.ok(Date.now() < until, `no progress bar "${name}" past ${fraction}`);
    await page.waitForTimeout(20);
  }
}

export async function connect(page) {
  await button(page, 'Connect').click();
  await page.locator('#port-ids').filter({ hasText: '0403:6001' }).waitFor();
}

// Waits for the run's end as the page shows it: the result line's outcome, Cancel disabled.
export async function runEnd(page, timeout = 120000) {
  const result = page.locator('#result[data-outcome]');
  await result.waitFor({ timeout });
  await page.waitForFunction(() => {
    const cancel = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Cancel' || b.getAttribute('aria-label') === 'Cancel');
    return cancel && cancel.disabled;
  }, null, { timeout: 60000 });
  return { outcome: await result.getAttribute('data-outcome'), text: (await result.textContent()).trim() };
}

// The console text, the slow-transfer hint taken off its end: a transfer through the rig's relay
// may well take long enough for it.
export async function consoleText(page) {
  const text = await page.getByRole('log').textContent();
  const lead = expected('slow-lead');
  const at = text.lastIndexOf(lead);
  return at >= 0 ? text.slice(0, at) : text;
}

// The result line, the slow-transfer note taken off its end, for the same reason.
export function withoutSlowNote(text) {
  const at = text.indexOf(' The transfers took ');
  return at >= 0 ? text.slice(0, at) : text;
}

export function namedIn(log, lead) {
  const m = log.match(new RegExp(`${lead}(Wonderswan_\\S+\\.sav)`));
  return m ? m[1] : '';
}

// The saves (*.sav) of the page's storage (the origin private file system), and the list's rows.
export async function storedNames(page) {
  return page.evaluate(async () => {
    const names = [];
    for await (const [name, handle] of (await navigator.storage.getDirectory()).entries()) {
      if (handle.kind === 'file' && /\.sav$/i.test(name)) names.push(name);
    }
    return names.sort();
  });
}

// Writes a file into the storage as another program (or DevTools) would, telling no tab.
export function putFile(page, name, bytes) {
  return page.evaluate(async ({ name, data }) => {
    const dir = await navigator.storage.getDirectory();
    const writable = await (await dir.getFileHandle(name, { create: true })).createWritable();
    await writable.write(new Uint8Array(data));
    await writable.close();
  }, { name, data: Array.from(bytes) });
}

export function fileBytes(page, name) {
  return page.evaluate(async (name) => {
    const dir = await navigator.storage.getDirectory();
    const file = await (await dir.getFileHandle(name)).getFile();
    return Array.from(new Uint8Array(await file.arrayBuffer()));
  }, name).then((a) => new Uint8Array(a));
}

// Every entry of the storage, saves or not, by name.
export async function allFiles(page) {
  return page.evaluate(async () => {
    const names = [];
    for await (const [name] of (await navigator.storage.getDirectory()).entries()) names.push(name);
    return names.sort();
  });
}

export function savesList(page) {
  return page.getByRole('list', { name: 'Saves kept in this browser', exact: true })
    .or(page.getByRole('table', { name: 'Saves kept in this browser', exact: true }));
}

// The list shows exactly the stored files; returns their names.
export async function listedSaves(page) {
  const stored = await storedNames(page);
  const list = savesList(page);
  await list.waitFor();
  for (const name of stored) {
    await list.getByRole('button', { name: `Download ${name}`, exact: true }).waitFor({ timeout: 60000 });
  }
  assert.equal(await list.getByRole('button', { name: /^Download (?!\d+ KiB )/ }).count(), stored.length,
    `the list shows other files than ${stored}`);
  return stored;
}

export async function rowText(page, name) {
  return savesList(page).getByRole('button', { name: `Download ${name}`, exact: true })
    .locator('xpath=ancestor::*[self::tr or self::li][1]').textContent();
}

export async function download(page, dir, name) {
  const [file] = await Promise.all([
    page.waitForEvent('download'),
    savesList(page).getByRole('button', { name: `Download ${name}`, exact: true }).click(),
  ]);
  assert.equal(file.suggestedFilename(), name);
  const to = path.join(dir, `downloaded-${name}`);
  await file.saveAs(to);
  return new Uint8Array(fs.readFileSync(to));
}

export function crcOf(dir, bytes) {
  const file = path.join(dir, `crc-${Math.random()}.bin`);
  fs.writeFileSync(file, bytes);
  return expected('crc', file).trim();
}

export function writeTemp(dir, name, bytes) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, bytes);
  return file;
}

// The file input behind the page's button of that label, given a file as its chooser would.
export async function chooseFile(page, label, name, bytes) {
  await page.locator('input[type="file"]').and(page.getByLabel(label, { exact: true })).setInputFiles({ name, mimeType: 'application/octet-stream', buffer: Buffer.from(bytes) });
}

// A restore of bytes as name: the file chosen, the prompt answered.
export async function restore(page, name, bytes, answer = 'Write the save') {
  await chooseFile(page, 'Save file to restore', name, bytes);
  await button(page, answer).click();
}

export const oneRead = () => expected('one-read').trim().split('\n');
export const plainWrite = () => ['A10000', ...Array(512).fill('84')];
export const joinTransfers = (...each) => each.reduce((all, t) => (all.length ? [...all, '80', ...t] : [...t]), []);

// The host's bytes on the wire: none garbled, the speeds they went at in order.
export function hostSpeeds(wire) {
  const host = wire.filter((e) => e.dir === 'H2D');
  assert.ok(host.length > 0, 'the box received nothing');
  assert.deepEqual(host.filter((e) => e.garbage).length, 0, 'bytes at a speed or framing the box was not on');
  return [...new Set(host.map((e) => e.speed))];
}

// --- Backups ---------------------------------------------------------------------------------

// A session whose backup has run: its result and console text; the backup's file name as shown.
export async function backedUp(t, options) {
  const s = await session(t, options);
  await connect(s.page);
  await button(s.page, 'Back up').click();
  const end = await runEnd(s.page);
  const log = await consoleText(s.page);
  return { s, end, log, name: namedIn(log, 'Backing up Wonderswan save to ') };
}
