// The page's storage of saves: what a save costs there, a renaming where move() is missing, other
// files under the good name or none under the incomplete one, two tabs on the same storage, the
// list's columns and downloads, and a run cut short by a reload.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  webCase, session, button, untilProgress, connect, runEnd, consoleText, namedIn, listedSaves,
  rowText, download, crcOf, restore, savesList, patternImage, sameBytes, kSaveSize, putFile, fileBytes, allFiles,
  startBox, workDir,
  incompleteOf,
} from './page.mjs';

// --- Helpers of these cases ---------------------------------------------------------------------

// The storage's quota for the site; it holds while the CDP session that set it stays attached.
// The site's service worker keeps the site's files under the same quota: the cases that set one
// block it, so that the quota is the saves' alone.
const noServiceWorker = { serviceWorkers: 'block' };
async function quota(s, bytes) {
  s.cdp = s.cdp || (await s.page.context().newCDPSession(s.page));
  await s.cdp.send('Storage.overrideQuotaForOrigin', { origin: new URL(s.server.url).origin, quotaSize: bytes });
}

function removeFile(page, name) {
  return page.evaluate((name) => navigator.storage.getDirectory().then((dir) => dir.removeEntry(name)), name);
}

// The storage problem the run left for the page's result (saves.js's problem()).
function storageProblem(page) {
  return page.evaluate(() => import('./saves.js').then(({ saves }) => saves.problem()));
}

async function backUp(page) {
  await button(page, 'Back up').click();
  const end = await runEnd(page);
  const log = await consoleText(page);
  return { end, log, name: namedIn(log, 'Backing up Wonderswan save to ') };
}


// An image whose CRC-32 has its top bit set (half of them have).
function imageWithHighCrc(dir) {
  for (let seed = 200; ; seed++) {
    const image = patternImage(seed);
    if (parseInt(crcOf(dir, image), 16) >= 0x80000000) return image;
  }
}

// Each entry of the zip's central directory and the local header it points to, which must agree
// field for field: an archiver that reads the local headers (as one streaming a download does)
// takes their CRC-32 and name flags.
function zipHeaders(zip) {
  const end = zip.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(end >= 0, 'no end of central directory');
  const count = zip.readUInt16LE(end + 10);
  let at = zip.readUInt32LE(end + 16);
  const entries = [];
  for (let i = 0; i < count; i++) {
    assert.equal(zip.readUInt32LE(at), 0x02014b50, `central entry ${i}`);
    const nameLength = zip.readUInt16LE(at + 28);
    const central = {
      flags: zip.readUInt16LE(at + 8), method: zip.readUInt16LE(at + 10), time: zip.readUInt16LE(at + 12),
      date: zip.readUInt16LE(at + 14), crc: zip.readUInt32LE(at + 16), packed: zip.readUInt32LE(at + 20),
      size: zip.readUInt32LE(at + 24), name: zip.subarray(at + 46, at + 46 + nameLength).toString('utf8'),
    };
    const local = zip.readUInt32LE(at + 42);
    at += 46 + nameLength + zip.readUInt16LE(at + 30) + zip.readUInt16LE(at + 32);
    assert.equal(zip.readUInt32LE(local), 0x04034b50, `local header of ${central.name}`);
    const localName = zip.readUInt16LE(local + 26);
    const data = local + 30 + localName + zip.readUInt16LE(local + 28);
    entries.push({
      central,
      local: {
        flags: zip.readUInt16LE(local + 6), method: zip.readUInt16LE(local + 8), time: zip.readUInt16LE(local + 10),
        date: zip.readUInt16LE(local + 12), crc: zip.readUInt32LE(local + 14), packed: zip.readUInt32LE(local + 18),
        size: zip.readUInt32LE(local + 22), name: zip.subarray(local + 30, local + 30 + localName).toString('utf8'),
      },
      bytes: zip.subarray(data, data + central.packed),
    });
  }
  return entries;
}

// --- Cases --------------------------------------------------------------------------------------

// A save costs about its own size: under an 86 000-byte quota two backups fit beside the runs'
// records (a few KB in IndexedDB); the third, with room left for a part of it, is refused as the
// storage being full and gets no good name. Its incomplete file keeps the part that fitted (a
// refused write never empties it), and the result says how much that is and offers every byte
// read.
webCase('saves_quota_holds_two_backups', async (t) => {
  const s = await session(t, { chip: patternImage(81), browser: noServiceWorker });
  await quota(s, 86000);
  await connect(s.page);
  const names = [];
  for (let i = 0; i < 2; i++) {
    const { end, log, name } = await backUp(s.page);
    assert.equal(end.outcome, 'success', `backup ${i + 1}: ${end.text}\n${log}`);
    names.push(name);
    // The stamps have whole seconds: the next backup gets a name of its own.
    await s.page.waitForTimeout(1100);
  }
  assert.deepEqual(await listedSaves(s.page), names.sort());
  for (const name of names) {
    assert.ok(sameBytes(await download(s.page, s.dir, name), s.chip), `${name} differs from the chip`);
  }
  const { usage } = await s.page.evaluate(() => navigator.storage.estimate());
  console.log(`storage used by two backups: ${usage} bytes`);
  await quota(s, usage + 20000);
  // The third from a box whose every turnaround is 4 ms longer: the page's copies of the file as
  // it grows (every 250 ms) come at a few KiB each, the first well inside the room left.
  const slow = await startBox(workDir(), { chip: s.chip, args: ['--latency-us', 4000] });
  t.cleanup(() => slow.stop());
  await s.page.evaluate((link) => {
    window.__serialDouble.device = link;
  }, slow.link);
  const third = await backUp(s.page);
  const incomplete = incompleteOf(third.name);
  assert.equal(third.end.outcome, 'failure', third.log);
  assert.ok(third.log.includes(`Could not write ${incomplete}: No space left on device`), third.log);
  assert.deepEqual(await storageProblem(s.page), { kind: 'storage-full', name: incomplete });
  assert.ok(!(await allFiles(s.page)).includes(third.name), 'the refused backup got its good name');
  assert.ok(!(await allFiles(s.page)).some((n) => n.endsWith('.crswap')), 'a swap file was left');
  const kept = await fileBytes(s.page, incomplete);
  assert.ok(kept.length > 0 && kept.length < kSaveSize, `the incomplete file holds ${kept.length} bytes`);
  assert.ok(sameBytes(kept, s.chip.slice(0, kept.length)), 'the incomplete file holds other bytes than the read');
  assert.ok(third.end.text.includes(`${incomplete} holds only the first ${kept.length} of the 32768 bytes that were read`), third.end.text);
  assert.ok(!third.end.text.includes('holds an incomplete backup'), third.end.text);
  const [offered] = await Promise.all([s.page.waitForEvent('download'), button(s.page, 'Download what was read').click()]);
  assert.equal(offered.suggestedFilename(), incomplete);
  const to = path.join(s.dir, 'offered.sav');
  await offered.saveAs(to);
  assert.ok(sameBytes(new Uint8Array(fs.readFileSync(to)), s.chip), 'the offered download is not every byte read');
});

// Where move() is missing the renaming is a copy: the good name appears only with all its bytes,
// a copy the storage refuses is removed, and a copy cut short is undone at the next load.
webCase('saves_copy_where_move_is_missing', async (t) => {
  const s = await session(t, { chip: patternImage(82), browser: noServiceWorker });
  await s.page.context().addInitScript(() => {
    for (const proto of [FileSystemHandle.prototype, FileSystemFileHandle.prototype, FileSystemDirectoryHandle.prototype]) {
      delete proto.move;
    }
    // Once asked for, a copy to a good name stalls before it writes a byte, and keeps what its
    // record holds at that moment; the record's own write is held at its close until then (2 s
    // at most), so that a copy that did not wait for it starts while it is not yet stored.
    const open = FileSystemFileHandle.prototype.createWritable;
    let releaseRecord = () => {};
    FileSystemFileHandle.prototype.createWritable = async function stalling(...rest) {
      if (window.__stallCopies && this.name.endsWith('.copying')) {
        const writable = await open.apply(this, rest);
        const close = writable.close.bind(writable);
        writable.close = () => new Promise((release) => {
          releaseRecord = release;
          setTimeout(release, 2000);
        }).then(close);
        return writable;
      }
      if (window.__stallCopies && /^Wonderswan_.*\d\.sav$/.test(this.name)) {
        const dir = await navigator.storage.getDirectory();
        window.__recordAtCopy = await (await (await dir.getFileHandle(`${this.name}.copying`)).getFile()).text();
        releaseRecord();
        return new Promise(() => {});
      }
      return open.apply(this, rest);
    };
  });
  await s.page.reload();
  assert.equal(await s.page.evaluate(async () => typeof (await (await navigator.storage.getDirectory()).getFileHandle('x', { create: true })).move), 'undefined');
  await removeFile(s.page, 'x');
  await connect(s.page);
  const first = await backUp(s.page);
  assert.equal(first.end.outcome, 'success', first.log);
  assert.deepEqual(await allFiles(s.page), [first.name]);
  assert.ok(sameBytes(await fileBytes(s.page, first.name), s.chip));

  // Room for the second backup's incomplete file, not for its copy.
  await quota(s, 2 * kSaveSize + 20000);
  await s.page.waitForTimeout(1100);
  const second = await backUp(s.page);
  assert.equal(second.end.outcome, 'failure', second.log);
  assert.ok(second.log.includes(`could not be renamed to ${second.name}: No space left on device`), second.log);
  assert.deepEqual(await allFiles(s.page), [first.name, incompleteOf(second.name)].sort());
  assert.ok(sameBytes(await fileBytes(s.page, incompleteOf(second.name)), s.chip), 'the incomplete file lost its bytes');

  // A crash in the copy: its record and a part of the copy under the good name.
  await quota(s, 10 * kSaveSize);
  await putFile(s.page, second.name, s.chip.slice(0, 1000));
  await putFile(s.page, `${second.name}.copying`, new TextEncoder().encode(incompleteOf(second.name)));
  await s.page.reload();
  const left = [first.name, incompleteOf(second.name)].sort();
  for (let tries = 0; JSON.stringify(await allFiles(s.page)) !== JSON.stringify(left); tries++) {
    assert.ok(tries < 100, `the copy cut short was not undone: ${await allFiles(s.page)}`);
    await s.page.waitForTimeout(100);
  }
  assert.deepEqual(await listedSaves(s.page), left);

  // A copy stalled: its record names the file it copies from before the copy begins; the tab
  // reloaded then, the copy cut short is undone and no part of it is listed under the good name.
  await s.page.waitForTimeout(1100);
  await s.page.evaluate(() => {
    window.__stallCopies = true;
  });
  await button(s.page, 'Back up').click();
  let record;
  for (let tries = 0; !(record = (await allFiles(s.page)).find((n) => n.endsWith('.copying'))); tries++) {
    assert.ok(tries < 1200, 'the stalled copy left no record');
    await s.page.waitForTimeout(50);
  }
  const good = record.slice(0, -'.copying'.length);
  await s.page.waitForFunction(() => window.__recordAtCopy !== undefined);
  assert.equal(await s.page.evaluate(() => window.__recordAtCopy), incompleteOf(good), 'the record did not name the copy\'s source as it began');
  await s.page.reload();
  const after = [...left, incompleteOf(good)].sort();
  for (let tries = 0; JSON.stringify(await allFiles(s.page)) !== JSON.stringify(after); tries++) {
    assert.ok(tries < 100, `the stalled copy was not undone: ${await allFiles(s.page)}`);
    await s.page.waitForTimeout(100);
  }
  assert.deepEqual(await listedSaves(s.page), after);
});

// Another file put under the good name during the first read is left alone; the incomplete file
// deleted (from another tab) during the second read is no longer the backup, whose checked image
// goes to a new file.
webCase('saves_decoy_name_and_deleted_file', async (t) => {
  const s = await session(t, { chip: patternImage(83), simArgs: ['--latency-us', 2000] });
  await connect(s.page);
  const decoy = patternImage(84);
  await button(s.page, 'Back up').click();
  await untilProgress(s.page, 'Backing up', 0.1);
  let name = namedIn(await consoleText(s.page), 'Backing up Wonderswan save to ');
  await putFile(s.page, name, decoy);
  let end = await runEnd(s.page);
  let log = await consoleText(s.page);
  assert.equal(end.outcome, 'failure', log);
  assert.ok(log.includes(`another file took the name ${name} meanwhile and was left alone`), log);
  assert.ok(sameBytes(await fileBytes(s.page, name), decoy), 'the file under the good name was replaced');
  assert.ok(sameBytes(await fileBytes(s.page, incompleteOf(name)), s.chip));

  await s.page.waitForTimeout(1100);
  await button(s.page, 'Back up').click();
  await untilProgress(s.page, 'Checking the backup with a second read', 0.1);
  // A save downloads during a run, as Download all does.
  assert.ok(sameBytes(await download(s.page, s.dir, name), decoy), 'the download during a run differs');
  name = namedIn(await consoleText(s.page), 'Backing up Wonderswan save to ');
  await removeFile(s.page, incompleteOf(name));
  end = await runEnd(s.page);
  log = await consoleText(s.page);
  assert.ok(log.includes(`Another program replaced ${incompleteOf(name)} during the transfer`), log);
  const copy = (/The backup is in (Wonderswan_\S+\.sav)\.\n/.exec(log) || [])[1];
  assert.ok(copy && copy !== name, log);
  assert.ok(sameBytes(await fileBytes(s.page, copy), s.chip), 'the checked copy differs from the chip');
  assert.equal((await storageProblem(s.page)).kind, 'storage-other-tab');
});

// Two tabs on one storage: each list follows it, each action reads the bytes the storage holds at
// that moment, and a save already gone is no error. The list's columns and downloads on the way.
webCase('saves_two_tabs_and_the_list', async (t) => {
  const s = await session(t);
  const stamped = 'Wonderswan_2026-12-25_10-20-30.sav';
  const eight = patternImage(85, 8192);
  const mirrored = new Uint8Array(kSaveSize);
  for (let i = 0; i < 4; i++) mirrored.set(eight, i * 8192);
  const high = imageWithHighCrc(s.dir);
  const files = { [stamped]: mirrored, 'game.sav': high, 'other.sav': patternImage(86), 'gone.sav': patternImage(87), 'ゲーム.sav': patternImage(92) };
  for (const [name, bytes] of Object.entries(files)) await putFile(s.page, name, bytes);
  await putFile(s.page, 'game.sav.crswap', high);
  await putFile(s.page, 'notes.txt', new Uint8Array([1, 2, 3]));
  await s.page.reload();
  const a = s.page;
  const b = await a.context().newPage();
  await b.goto(s.server.url);
  t.problems = t.problems || [];
  b.on('pageerror', (e) => t.problems.push(`tab B: ${e.message}`));
  assert.deepEqual(await listedSaves(b), Object.keys(files).sort());

  // The columns: the stamp of the name in the page's language, or the write time; the CRC-32 with
  // its top bit set unsigned; the repeat of an 8 KiB chip and its download.
  const [en, ja] = await a.evaluate(() => ['en', 'ja'].map((lang) =>
    new Intl.DateTimeFormat(lang, { dateStyle: 'medium', timeStyle: 'medium' }).format(new Date(2026, 11, 25, 10, 20, 30))));
  let stampedRow = await rowText(a, stamped);
  assert.ok(stampedRow.includes(en), stampedRow);
  assert.ok(stampedRow.includes('Repeats every 8 KiB, which is how a chip of 8 KiB reads.'), stampedRow);
  assert.ok((await rowText(a, 'game.sav')).includes('Stored '), await rowText(a, 'game.sav'));
  assert.ok((await rowText(a, 'game.sav')).includes(crcOf(s.dir, high)), await rowText(a, 'game.sav'));
  assert.ok(!(await rowText(a, 'other.sav')).includes('Repeats'), 'a save that does not repeat is said to');
  const [small] = await Promise.all([
    a.waitForEvent('download'),
    savesList(a).getByRole('button', { name: `Download 8 KiB ${stamped}`, exact: true }).click(),
  ]);
  assert.equal(small.suggestedFilename(), 'Wonderswan_2026-12-25_10-20-30_8KiB.sav');
  const smallPath = path.join(s.dir, 'small.sav');
  await small.saveAs(smallPath);
  assert.ok(sameBytes(new Uint8Array(fs.readFileSync(smallPath)), eight));

  // Download all: one zip of the saves, names and bytes as stored.
  const [zip] = await Promise.all([a.waitForEvent('download'), button(a, 'Download all').click()]);
  assert.match(zip.suggestedFilename(), /^Wonderswan_saves_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.zip$/);
  const zipPath = path.join(s.dir, 'all.zip');
  await zip.saveAs(zipPath);
  const inZip = JSON.parse(execFileSync('python3', ['-c',
    'import json,sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; ' +
    'print(json.dumps({i.filename: list(z.read(i)) for i in z.infolist()}))', zipPath], { encoding: 'utf8' }));
  assert.deepEqual(Object.keys(inZip).sort(), Object.keys(files).sort());
  for (const [name, bytes] of Object.entries(files)) {
    assert.ok(sameBytes(new Uint8Array(inZip[name]), bytes), `${name} differs in the zip`);
  }
  const headers = zipHeaders(fs.readFileSync(zipPath));
  assert.deepEqual(headers.map((h) => h.local.name).sort(), Object.keys(files).sort());
  for (const { central, local, bytes } of headers) {
    assert.deepEqual(local, central, `the local header of ${central.name} differs from its central entry`);
    assert.equal(local.flags & 0x0800, 0x0800, `${local.name}: no UTF-8 name flag`);
    assert.equal(local.crc.toString(16).toUpperCase().padStart(8, '0'), crcOf(s.dir, bytes), `${local.name}: another CRC-32`);
  }

  // Tab A deletes a save: tab B's list drops it by itself.
  await savesList(a).getByRole('button', { name: 'Delete other.sav', exact: true }).click();
  await button(a, 'Delete').click();
  await savesList(b).getByRole('button', { name: 'Download other.sav', exact: true }).waitFor({ state: 'detached', timeout: 60000 });

  // Changed and removed behind the tabs' backs: B downloads what the storage holds now, and its
  // Delete of the save that has gone says so and throws nothing.
  const changed = patternImage(88);
  await putFile(b, 'game.sav', changed);
  assert.ok(sameBytes(await download(b, s.dir, 'game.sav'), changed), 'tab B downloaded bytes it had cached');
  await removeFile(b, 'gone.sav');
  await savesList(b).getByRole('button', { name: 'Delete gone.sav', exact: true }).click();
  await button(b, 'Delete').click();
  await savesList(b).getByRole('button', { name: 'Download gone.sav', exact: true }).waitFor({ state: 'detached', timeout: 60000 });

  await button(a, '日本語').click();
  await a.locator('#saves tr', { hasText: stamped }).filter({ hasText: ja }).waitFor({ timeout: 60000 });
});

// A restore cut short by a reload while it writes: the next load says what was going on, that
// frames had been written, the safety backup's name, and to unplug the reader first. The page
// asked for persistent storage when it stored its first save, and the list says which it got.
webCase('saves_run_cut_short_and_persist', async (t) => {
  const s = await session(t, { chip: patternImage(89), simArgs: ['--latency-us', 2000] });
  await s.page.context().addInitScript(() => {
    // The browser's answer, kept over reloads as the browser keeps it.
    const asked = () => Number(sessionStorage.getItem('persistAsked') || 0);
    StorageManager.prototype.persist = function () {
      sessionStorage.setItem('persistAsked', String(asked() + 1));
      return Promise.resolve(true);
    };
    StorageManager.prototype.persisted = () => Promise.resolve(asked() > 0);
  });
  await s.page.reload();
  s.page.on('dialog', (dialog) => dialog.accept());
  await connect(s.page);
  await restore(s.page, 'game.sav', patternImage(90));
  await untilProgress(s.page, 'Restoring', 0.1);
  assert.equal(await s.page.evaluate(() => sessionStorage.getItem('persistAsked')), '1', 'persistent storage not asked at the first save');
  const kept = namedIn(await consoleText(s.page), "Keeping the cartridge's save in ");
  await s.page.reload();
  const notice = s.page.getByRole('alert');
  await notice.waitFor();
  const text = await notice.textContent();
  assert.ok(text.includes('It was restoring game.sav and had begun writing to the cartridge'), text);
  assert.ok(text.includes(`The cartridge's earlier save is kept as ${kept}.`), text);
  assert.ok(text.includes('unplug the reader before anything else'), text);
  // Said once: another load has nothing to say.
  await s.page.reload();
  await s.page.locator('#saves-kept').waitFor();
  assert.equal(await s.page.getByRole('alert').count(), 0, 'the run cut short was said again');
  assert.equal((await s.page.locator('#saves-kept').textContent()).trim(), 'This browser keeps these saves until you delete them.');
});
