// Saves added to the list from files and zips, and the titles of the saves: the names they get,
// what is refused and how it is said, a "Download all" zip carried into a fresh browser, zips of
// other archivers and hostile ones; titles kept over reloads and tabs, and used in the downloads'
// names and the restore's question.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import {
  webCase, session, button, connect, runEnd, listedSaves, savesList, patternImage, sameBytes, kSaveSize,
  putFile, fileBytes, allFiles, startBrowser, workDir, writeTemp,
} from './page.mjs';

// --- Helpers of these cases ---------------------------------------------------------------------

// Adds files ({ name, bytes }) through "Add saves to this list"; gives what the page said, a
// sentence a line.
async function addFiles(page, files, label = 'Add saves to this list') {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), button(page, label).click()]);
  assert.ok(chooser.isMultiple(), 'the chooser takes one file only');
  await chooser.setFiles(files.map(({ name, bytes }) => ({ name, mimeType: 'application/octet-stream', buffer: Buffer.from(bytes) })));
  const status = page.locator('#add-status:not([aria-busy])');
  await page.waitForFunction(() => {
    const region = document.getElementById('add-status');
    return !region.hasAttribute('aria-busy') && region.textContent.trim() !== '';
  }, null, { timeout: 60000 });
  return (await status.textContent()).split('\n');
}

// The saves (NAME.sav) the storage holds, with their bytes.
async function storedSaves(page) {
  const found = {};
  for (const name of (await allFiles(page)).filter((n) => /\.sav$/i.test(n))) found[name] = await fileBytes(page, name);
  return found;
}

function assertSaves(got, want, what) {
  assert.deepEqual(Object.keys(got).sort(), Object.keys(want).sort(), `${what}: the stored saves`);
  for (const [name, bytes] of Object.entries(want)) assert.ok(sameBytes(got[name], bytes), `${what}: ${name} holds other bytes`);
}

const titleField = (page, name) => savesList(page).getByRole('textbox', { name: `Title of ${name}`, exact: true });

// The title fields of the list, by save.
async function shownTitles(page) {
  return page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#saves input.title')]
    .map((f) => [f.dataset.save, f.value])));
}

// Waits until the storage holds name (or, with held false, no longer holds it).
async function untilStored(page, name, held = true) {
  for (let tries = 0; (await allFiles(page)).includes(name) !== held; tries++) {
    assert.ok(tries < 100, `${name} is ${held ? 'not' : 'still'} stored`);
    await page.waitForTimeout(100);
  }
}

// 8 KiB repeated through the 32 KiB window, as a chip of 8 KiB reads: deflate packs it small.
function mirrored(seed) {
  const eight = patternImage(seed, 8192);
  const image = new Uint8Array(kSaveSize);
  for (let i = 0; i < 4; i++) image.set(eight, i * 8192);
  return { image, eight };
}

// size bytes, a pattern image repeated, each repeat its own.
function sized(seed, size) {
  const image = patternImage(seed);
  return Uint8Array.from({ length: size }, (_, i) => image[i % kSaveSize] ^ (i >> 15));
}

// A zip archive, each entry { name, bytes, deflate, crc, size } written as given: a crc or size
// that is not the bytes' own goes into the archive as it is; a size of 2^32 or more into a ZIP64
// extra field. A name ending in "/" is a folder.
function zipBytes(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const e of entries) {
    const name = Buffer.from(e.name, 'utf8');
    const bytes = Buffer.from(e.bytes || []);
    const packed = e.deflate ? zlib.deflateRawSync(bytes) : bytes;
    const crc = e.crc ?? zlib.crc32(bytes);
    const size = e.size ?? bytes.length;
    const wide = size >= 0xffffffff;
    const extra = Buffer.alloc(wide ? 12 : 0);
    if (wide) {
      extra.writeUInt16LE(1, 0);
      extra.writeUInt16LE(8, 2);
      extra.writeBigUInt64LE(BigInt(size), 4);
    }
    const fields = (head, at) => {
      head.writeUInt16LE(0x0800, at);
      head.writeUInt16LE(e.deflate ? 8 : 0, at + 2);
      head.writeUInt32LE(crc, at + 8);
      head.writeUInt32LE(packed.length, at + 12);
      head.writeUInt32LE(wide ? 0xffffffff : size, at + 16);
      head.writeUInt16LE(name.length, at + 20);
      head.writeUInt16LE(extra.length, at + 22);
    };
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    fields(local, 6);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    fields(central, 8);
    central.writeUInt32LE(offset, 42);
    locals.push(local, name, extra, packed);
    centrals.push(central, name, extra);
    offset += local.length + name.length + extra.length + packed.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return new Uint8Array(Buffer.concat([...locals, dir, end]));
}

// --- Cases --------------------------------------------------------------------------------------

// Files of every kind in one pick: names taken (twice), an emulator's save, the sizes at either
// bound and past them. Each save's bytes go first under its incomplete name, as a backup's do;
// nothing in the list is replaced; the page says what it did, in the page's language.
webCase('import_files', async (t) => {
  const s = await session(t);
  const { page } = s;
  await page.context().addInitScript(() => {
    const made = [];
    window.__made = made;
    const get = FileSystemDirectoryHandle.prototype.getFileHandle;
    FileSystemDirectoryHandle.prototype.getFileHandle = function (name, options) {
      if (options && options.create) made.push(name);
      return get.call(this, name, options);
    };
  });
  const kept = patternImage(31);
  await putFile(page, 'game.sav', kept);
  await page.reload();
  const game = patternImage(32);
  const again = patternImage(33);
  const upper = patternImage(34);
  const srm = patternImage(35, 8192);
  const mebibyte = sized(36, 2 ** 20);
  const said = await addFiles(page, [
    { name: 'game.sav', bytes: game },
    { name: 'game.sav', bytes: again },
    { name: 'Zelda.SAV', bytes: upper },
    { name: 'zelda.srm', bytes: srm },
    { name: 'empty.sav', bytes: new Uint8Array(0) },
    { name: 'short.srm', bytes: patternImage(37, 8191) },
    { name: 'big.sav', bytes: mebibyte },
    { name: 'bigger.sav', bytes: sized(38, 2 ** 20 + 1) },
  ]);
  assert.deepEqual(said, [
    'Added game.sav as game_2.sav.',
    'Added game.sav as game_3.sav.',
    'Added Zelda.SAV as Zelda.sav.',
    'Added zelda.srm as zelda.srm.sav.',
    'Not added: empty.sav is empty: it holds no save.',
    'Not added: short.srm is too small for a save memory (8191 bytes; the smallest is 8192).',
    'Added big.sav as big.sav.',
    'Not added: bigger.sav is larger than 1 MiB (1048577 bytes): it is no save.',
  ]);
  const want = { 'game.sav': kept, 'game_2.sav': game, 'game_3.sav': again, 'Zelda.sav': upper, 'zelda.srm.sav': srm, 'big.sav': mebibyte };
  assertSaves(await storedSaves(page), want, 'after the import');
  assert.deepEqual(await allFiles(page), Object.keys(want).sort(), 'the import left other files');
  // Only the incomplete names were made: a good name came by renaming, once the bytes were in.
  const made = await page.evaluate(() => window.__made);
  assert.deepEqual([...new Set(made)].sort(), ['Zelda_incomplete.sav', 'big_incomplete.sav', 'game_2_incomplete.sav',
    'game_3_incomplete.sav', 'zelda.srm_incomplete.sav'], `names made: ${made}`);
  assert.deepEqual(await listedSaves(page), Object.keys(want).sort());

  await button(page, '日本語').click();
  await page.locator('#add-status', { hasText: 'game.sav を game_2.sav として追加しました。' }).waitFor({ timeout: 60000 });
  const ja = (await page.locator('#add-status').textContent()).split('\n');
  assert.equal(ja[4], '追加しませんでした：empty.sav は空で、セーブデータが入っていません。');
  assert.equal(ja[7], '追加しませんでした：bigger.sav は 1 MiB より大きいため（1048577 バイト）、セーブデータではありません。');
  assert.deepEqual(await addFiles(page, [{ name: 'game.sav', bytes: game }], 'このリストにセーブデータを追加'),
    ['game.sav を game_4.sav として追加しました。']);
  await page.getByRole('textbox', { name: 'game_4.sav のタイトル', exact: true }).waitFor({ timeout: 60000 });
});

// A "Download all" zip with titles, added in a fresh browser, gives the same names, bytes and
// titles back; a deflated zip of Python's zipfile, with folders and other files, adds its saves.
webCase('import_download_all_and_python_zips', async (t) => {
  const s = await session(t);
  const a = s.page;
  const { image: stampedImage } = mirrored(41);
  const files = { 'Wonderswan_2026-12-25_10-20-30.sav': stampedImage, 'other.sav': patternImage(42), 'plain.sav': patternImage(43) };
  for (const [name, bytes] of Object.entries(files)) await putFile(a, name, bytes);
  await a.reload();
  await titleField(a, 'Wonderswan_2026-12-25_10-20-30.sav').fill('ゼルダの伝説');
  await titleField(a, 'Wonderswan_2026-12-25_10-20-30.sav').press('Enter');
  await titleField(a, 'other.sav').fill('Other: "A/B"');
  await titleField(a, 'other.sav').press('Enter');
  await untilStored(a, 'Wonderswan_2026-12-25_10-20-30.sav.title');
  await untilStored(a, 'other.sav.title');
  const [zip] = await Promise.all([a.waitForEvent('download'), button(a, 'Download all').click()]);
  const zipPath = path.join(s.dir, 'all.zip');
  await zip.saveAs(zipPath);

  const dir = workDir();
  const fresh = await startBrowser(dir);
  t.cleanup(() => fresh.close());
  const b = fresh.page;
  b.on('pageerror', (e) => t.problems.push(`fresh browser: ${e.message}`));
  await b.goto(s.server.url);
  await b.getByText('No saves kept yet.').waitFor();
  const said = await addFiles(b, [{ name: 'all.zip', bytes: fs.readFileSync(zipPath) }]);
  assert.deepEqual(said.sort(), Object.keys(files).map((n) => `Added ${n} in all.zip as ${n}.`).sort());
  assertSaves(await storedSaves(b), files, 'the zip added');
  await listedSaves(b);
  assert.deepEqual(await shownTitles(b), { 'Wonderswan_2026-12-25_10-20-30.sav': 'ゼルダの伝説', 'other.sav': 'Other: "A/B"', 'plain.sav': '' });

  // Python's zipfile, deflated: the saves by their base names, whatever folder they are in; a
  // name taken gets its number; the other entries are skipped.
  const { image: packed } = mirrored(44);
  const second = patternImage(45);
  const tree = path.join(s.dir, 'tree');
  fs.mkdirSync(path.join(tree, 'saves'), { recursive: true });
  writeTemp(tree, 'saves/packed.sav', packed);
  writeTemp(tree, 'other.sav', second);
  writeTemp(tree, 'readme.txt', new TextEncoder().encode('notes'));
  const pyZip = path.join(s.dir, 'python.zip');
  execFileSync('python3', ['-c', 'import os,sys,zipfile\n' +
    'with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:\n' +
    '  for n in ["saves/", "saves/packed.sav", "other.sav", "readme.txt"]: z.write(os.path.join(sys.argv[2], n), n)\n' +
    '  assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist() if not i.is_dir())', pyZip, tree]);
  assert.ok(fs.statSync(pyZip).size < kSaveSize + 10000, 'the zip is not deflated');
  assert.deepEqual(await addFiles(b, [{ name: 'python.zip', bytes: fs.readFileSync(pyZip) }]), [
    'Added saves/packed.sav in python.zip as packed.sav.',
    'Added other.sav in python.zip as other_2.sav.',
    'In python.zip, 2 entries that are no .sav files were skipped.',
  ]);
  assertSaves(await storedSaves(b), { ...files, 'packed.sav': packed, 'other_2.sav': second }, 'the Python zip added');
});

// Hostile zips: a CRC-32 or a size that is not the bytes', names that climb out of the folder,
// an entry claiming 4 GiB, and a file that is no zip. Nothing but what is sound is stored.
webCase('import_hostile_zips', async (t) => {
  const s = await session(t);
  const { page } = s;
  const good = patternImage(51);
  const other = patternImage(52);
  const long = patternImage(53);
  const cases = [
    {
      name: 'damaged.zip',
      entries: [
        { name: 'good.sav', bytes: good, deflate: true },
        { name: 'crc.sav', bytes: other, crc: (zlib.crc32(other) ^ 1) >>> 0 },
        { name: 'crc-packed.sav', bytes: other, deflate: true, crc: (zlib.crc32(other) ^ 0x80000000) >>> 0 },
        // Unpacks to 32 KiB where the zip says 8 KiB, with the CRC-32 of the first 8 KiB.
        { name: 'longer.sav', bytes: long, deflate: true, size: 8192, crc: zlib.crc32(long.slice(0, 8192)) },
      ],
      said: [
        'Added good.sav in damaged.zip as good.sav.',
        'Not added: crc.sav in damaged.zip is damaged: its bytes do not match the CRC-32 or the size that the zip gives.',
        'Not added: crc-packed.sav in damaged.zip is damaged: its bytes do not match the CRC-32 or the size that the zip gives.',
        'Not added: longer.sav in damaged.zip is damaged: its bytes do not match the CRC-32 or the size that the zip gives.',
      ],
      stored: { 'good.sav': good },
    },
    {
      name: 'climbing.zip',
      entries: [
        { name: '../../evil.sav', bytes: other },
        { name: 'a/b/../../../deep.sav', bytes: long, deflate: true },
        { name: '..\\..\\win.sav', bytes: good },
        { name: 'folder.sav/' },
      ],
      said: [
        'Added ../../evil.sav in climbing.zip as evil.sav.',
        'Added a/b/../../../deep.sav in climbing.zip as deep.sav.',
        'Added ..\\..\\win.sav in climbing.zip as win.sav.',
        'In climbing.zip, 1 entry that is no .sav file was skipped.',
      ],
      stored: { 'evil.sav': other, 'deep.sav': long, 'win.sav': good },
    },
    {
      name: 'huge.zip',
      entries: [{ name: 'first.sav', bytes: good }, { name: 'huge.sav', bytes: other, size: 2 ** 32 }],
      said: ['Not added: huge.zip would unpack to more than 64 MiB.'],
      stored: {},
    },
    {
      name: 'many.zip',
      entries: Array.from({ length: 65 }, (_, i) => ({ name: `part${i}.sav`, bytes: good, size: 2 ** 20 })),
      said: ['Not added: many.zip would unpack to more than 64 MiB.'],
      stored: {},
    },
    { name: 'nozip.zip', bytes: patternImage(54), said: ['Not added: nozip.zip is not a zip archive that the page can read.'], stored: {} },
  ];
  let all = {};
  for (const c of cases) {
    const said = await addFiles(page, [{ name: c.name, bytes: c.bytes || zipBytes(c.entries) }]);
    assert.deepEqual(said, c.said, c.name);
    all = { ...all, ...c.stored };
    assertSaves(await storedSaves(page), all, c.name);
    const kinds = await page.evaluate(async () => {
      const found = [];
      for await (const [, handle] of (await navigator.storage.getDirectory()).entries()) found.push(handle.kind);
      return [...new Set(found)];
    });
    assert.deepEqual(kinds, Object.keys(all).length ? ['file'] : [], `${c.name}: the storage holds a folder`);
  }
});

// A title per save: kept on Enter and on leaving the field, over a reload and in another tab; the
// downloads named by it; the restore's question naming it; removed when emptied, and with the
// save; shown in the card of a 320 px window.
webCase('titles_kept_and_used', async (t) => {
  const s = await session(t);
  const a = s.page;
  const stamped = 'Wonderswan_2026-12-25_10-20-30.sav';
  const { image, eight } = mirrored(61);
  await putFile(a, stamped, image);
  await putFile(a, 'other.sav', patternImage(62));
  // The names the page gives its downloads, before the browser makes them its own.
  await a.context().addInitScript(() => {
    window.__downloads = [];
    const click = HTMLAnchorElement.prototype.click;
    HTMLAnchorElement.prototype.click = function () {
      if (this.download) window.__downloads.push(this.download);
      return click.call(this);
    };
  });
  await a.reload();
  const b = await a.context().newPage();
  b.on('pageerror', (e) => t.problems.push(`tab B: ${e.message}`));
  await b.goto(s.server.url);
  assert.equal(await titleField(b, stamped).inputValue(), '', 'a title before any was given');
  // Tab A in front: a page in the background gets no animation frames, which clicks wait for.
  await a.bringToFront();

  const title = 'Quest\t1/2: "A*B" <x>|y?\\z';
  await titleField(a, stamped).fill(`  ${title}  `);
  await titleField(a, stamped).press('Enter');
  await titleField(a, 'other.sav').fill('Other game');
  await titleField(a, 'other.sav').blur();
  // Tab B's list follows, without a reload.
  await b.waitForFunction((want) => document.querySelector(`#saves input.title[data-save="${want}"]`)?.value === 'Other game', 'other.sav', { timeout: 60000 });
  assert.equal(await titleField(b, stamped).inputValue(), title);
  await a.reload();
  assert.equal(await titleField(a, stamped).inputValue(), title, 'the title did not outlive the reload');
  assert.equal(await titleField(a, 'other.sav').inputValue(), 'Other game');
  // A title being written when another tab's change draws the list again keeps what was written
  // and the focus.
  await titleField(a, stamped).fill('Half writ');
  await b.evaluate(() => import('./titles.js').then(({ titles }) => titles.set('other.sav', 'Other game 2')));
  await a.waitForFunction(() => document.querySelector('#saves input.title[data-save="other.sav"]').value === 'Other game 2', null, { timeout: 60000 });
  assert.equal(await titleField(a, stamped).inputValue(), 'Half writ');
  assert.ok(await titleField(a, stamped).evaluate((field) => field === document.activeElement), 'the focus left the title field');
  await titleField(a, stamped).fill(title);
  await titleField(a, stamped).press('Enter');

  const fileName = 'Quest_1_2_ _A_B_ _x__y__z';
  for (const [label, want, bytes] of [[`Download ${stamped}`, `${fileName}.sav`, image], [`Download 8 KiB ${stamped}`, `${fileName}_8KiB.sav`, eight]]) {
    const [file] = await Promise.all([a.waitForEvent('download'), savesList(a).getByRole('button', { name: label, exact: true }).click()]);
    assert.equal(file.suggestedFilename(), want);
    const to = path.join(s.dir, 'downloaded.sav');
    await file.saveAs(to);
    assert.ok(sameBytes(new Uint8Array(fs.readFileSync(to)), bytes), `${want} holds other bytes`);
  }
  assert.deepEqual(await a.evaluate(() => window.__downloads), [`${fileName}.sav`, `${fileName}_8KiB.sav`]);

  await connect(a);
  await savesList(a).getByRole('button', { name: `Restore ${stamped}`, exact: true }).click();
  await button(a, 'Abort').waitFor();
  // The title's control characters shown as signs, as in every name a sentence shows.
  assert.ok((await a.locator('#question-text').textContent()).startsWith(`Write ${title.replace(/\t/g, '\u2409')} (${stamped}) to the cartridge?`),
    await a.locator('#question-text').textContent());
  await button(a, 'Abort').click();
  await runEnd(a);

  // On the narrowest window the title stands in its save's card.
  await a.setViewportSize({ width: 320, height: 900 });
  // The renderer takes the new size a moment later on a loaded machine: measure once it has.
  await a.waitForFunction(() => window.innerWidth === 320, null, { timeout: 60000 });
  const fits = await titleField(a, stamped).evaluate((field) => {
    const box = field.getBoundingClientRect();
    const card = field.closest('tr').getBoundingClientRect();
    return box.width > 100 && box.left >= card.left && box.right <= card.right && document.documentElement.scrollWidth <= window.innerWidth;
  });
  assert.ok(fits, 'the title field runs out of its card at 320 px');
  await a.setViewportSize({ width: 1000, height: 900 });

  // Emptied: the title is gone, here and after a reload; the save keeps its own name.
  await titleField(a, 'other.sav').fill('');
  await titleField(a, 'other.sav').press('Enter');
  await untilStored(a, 'other.sav.title', false);
  await a.reload();
  assert.equal(await titleField(a, 'other.sav').inputValue(), '');
  const [plain] = await Promise.all([a.waitForEvent('download'), savesList(a).getByRole('button', { name: 'Download other.sav', exact: true }).click()]);
  assert.equal(plain.suggestedFilename(), 'other.sav');

  // Deleted with its save: a new save of that name starts without it.
  await savesList(a).getByRole('button', { name: `Delete ${stamped}`, exact: true }).click();
  await button(a, 'Delete').click();
  await titleField(a, stamped).waitFor({ state: 'detached' });
  assert.deepEqual(await allFiles(a), ['other.sav']);
  await putFile(a, stamped, image);
  await a.reload();
  assert.equal(await titleField(a, stamped).inputValue(), '');
  // A Delete cut short between the save and its title: the title goes at the next load.
  await putFile(a, 'gone.sav.title', new TextEncoder().encode('Old game'));
  await a.reload();
  await untilStored(a, 'gone.sav.title', false);
  await putFile(a, 'gone.sav', image);
  await a.reload();
  assert.equal(await titleField(a, 'gone.sav').inputValue(), '', 'a new save took the title of a deleted one');
});
