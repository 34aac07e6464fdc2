// The run's flow as a user meets it: the questions and their buttons, and the result line word
// for word for each way a run ends, from what the tools tell the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  webCase, session, button, untilProgress, connect, runEnd, consoleText, withoutSlowNote, namedIn, listedSaves,
  download, chooseFile, patternImage, sameBytes, kSaveSize, savesList,
} from './page.mjs';

// The buttons a user can see, by name.
async function visibleButtons(page, names) {
  const seen = [];
  for (const name of names) {
    if (await button(page, name).isVisible()) seen.push(name);
  }
  return seen;
}

// The run's end as the page shows it, whatever the result line's look: its outcome and text.
async function endOf(page, timeout = 120000) {
  const result = page.locator('#result[data-outcome]');
  await result.waitFor({ state: 'attached', timeout });
  await button(page, 'Cancel').and(page.locator(':disabled')).waitFor({ timeout: 60000 });
  return { outcome: await result.getAttribute('data-outcome'), text: withoutSlowNote((await result.textContent()).trim()) };
}

// Records, at the moment the result line gets its outcome, whether every open of the port has
// been closed: the next run's open would fail on a port still open.
async function watchCloseAtResult(page) {
  await page.evaluate(() => {
    window.__atResult = [];
    new MutationObserver(() => {
      if (document.getElementById('result').dataset.outcome) {
        const d = window.__serialDouble;
        window.__atResult.push({ opens: d.opens.length, closes: d.closes });
      }
    }).observe(document.getElementById('result'), { attributes: true, attributeFilter: ['data-outcome'] });
  });
}

async function closedAtResult(page, runs) {
  const atResult = await page.evaluate(() => window.__atResult);
  assert.equal(atResult.length, runs);
  const { opens, closes } = atResult[runs - 1];
  assert.equal(closes, opens, 'the result came before the port was closed');
}

webCase('flow_questions_and_results', async (t) => {
  const old = patternImage(81);
  const s = await session(t, { chip: old, double: { closeDelayMs: 700 } });
  const { page } = s;
  // Before any run the console says what will show there.
  await page.getByText("During a run, the tools' console text shows here, as the console tools print it.").waitFor();
  assert.equal(await page.getByRole('log').textContent(), '');
  await connect(page);
  await watchCloseAtResult(page);

  // A file larger than the save, named as an incomplete backup: the size question shows its own
  // buttons only, and Abort there ends the run with nothing written.
  const name = 'Wonderswan_2026-12-30_10-00-00_incomplete.sav';
  const big = patternImage(82, 40000);
  await chooseFile(page, 'Save file to restore', name, big);
  await button(page, 'Continue').waitFor();
  assert.deepEqual(await visibleButtons(page, ['Continue', 'Abort', 'Write the save']), ['Continue', 'Abort']);
  assert.equal(await page.locator('#question-text').textContent(),
    `${name} is larger than the save memory of 32 KiB. Only its first 32 KiB are written, which is right for some games. Go on with the restore?`);
  await button(page, 'Abort').click();
  let end = await endOf(page);
  assert.deepEqual(end, { outcome: 'success', text: 'Declined: nothing was written to the cartridge.' });
  await closedAtResult(page, 1);
  assert.deepEqual(await listedSaves(page), [], 'a safety backup for a run aborted at its first question');

  // A file of one value throughout, a blank chip's image: the confirmation says so first.
  await chooseFile(page, 'Save file to restore', 'erased.sav', new Uint8Array(kSaveSize).fill(0xff));
  await button(page, 'Write the save').waitFor();
  assert.equal(await page.locator('#question-text').textContent(),
    'Warning: all 32768 bytes of erased.sav are 0xFF, as in a blank save memory: restoring it would erase the save on the cartridge.\n\n' +
    "Write erased.sav to the cartridge? This erases the cartridge's save; the page first keeps a copy of it in this browser.");
  await button(page, '日本語').click();
  assert.match(await page.locator('#question-text').textContent(),
    /^注意：erased\.sav の 32768 バイトはすべて 0xFF で、空のセーブメモリと同じです。/);
  await button(page, 'English').click();
  await button(page, 'Abort').click();
  end = await endOf(page);
  assert.deepEqual(end, { outcome: 'success', text: 'Declined: nothing was written to the cartridge.' });
  await closedAtResult(page, 2);

  // The same file again, gone on with: the confirmation shows the name's warning and its own
  // buttons, and the restore completes.
  await chooseFile(page, 'Save file to restore', name, big);
  await button(page, 'Continue').click();
  // The confirmation, or the run's end should it not be asked.
  await page.locator('#write-save:visible, #result[data-outcome]').first().waitFor();
  assert.deepEqual(await visibleButtons(page, ['Continue', 'Abort', 'Write the save']), ['Abort', 'Write the save']);
  assert.equal(await page.locator('#question-text').textContent(),
    'Warning: the name of this file marks an incomplete backup. Restore it only if you know it is whole.\n\n' +
    `Write ${name} to the cartridge? This erases the cartridge's save; the page first keeps a copy of it in this browser.`);
  await button(page, '日本語').click();
  assert.equal(await page.locator('#question-text').textContent(),
    '注意：このファイル名は、途中で終わったバックアップを表しています。中身がそろっていると分かっている場合だけ書き込んでください。\n\n' +
    `${name} をカートリッジに書き込みますか？ カートリッジのセーブデータは消えます。書き込む前に、今のセーブデータをこのブラウザーに保存します。`);
  await button(page, 'English').click();
  await button(page, 'Write the save').click();
  end = await endOf(page);
  assert.deepEqual(end, { outcome: 'success', text: `Completed: the cartridge holds ${name}.` }, await consoleText(page));
  const { chip } = await s.box.stop();
  assert.ok(sameBytes(chip, big.slice(0, kSaveSize)), 'the chip does not hold the file');

  // A refused file: the result names it apart from what is wrong with it.
  await chooseFile(page, 'Save file to restore', 'tiny.sav', patternImage(83, 100));
  end = await endOf(page);
  assert.deepEqual(end, { outcome: 'failure', text: 'tiny.sav is too small for a save memory (100 bytes; the smallest is 8192).' });

  await closedAtResult(page, 4);
  // The result is the page's own: in Japanese once the page is.
  await button(page, '日本語').click();
  assert.equal((await page.locator('#result').textContent()).trim(),
    'tiny.sav はセーブメモリとしては小さすぎます（100 バイト。最小は 8192 バイト）。');
  await button(page, 'English').click();
});

// The browser's storage refuses every write, as when the site's quota is used up: the result says
// so in the browser's terms, with the figures the browser gives, never that the empty file holds
// a backup, and offers what was read.
webCase('flow_storage_full', async (t) => {
  const s = await session(t);
  await s.browser.context.addInitScript(() => {
    for (const proto of [FileSystemFileHandle.prototype]) {
      proto.createWritable = async function refused() {
        throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      };
    }
  });
  await s.page.reload();
  await connect(s.page);
  await button(s.page, 'Back up').click();
  const end = await endOf(s.page);
  const log = await consoleText(s.page);
  const incomplete = namedIn(log, 'Could not write ');
  assert.match(incomplete, /_incomplete\.sav$/, log);
  assert.ok(log.includes(`Could not write ${incomplete}: No space left on device\n`), log);
  assert.equal(end.outcome, 'failure');
  assert.match(end.text, new RegExp(`^The browser's storage for this site is full, so ${incomplete} could not be stored\\. ` +
    'Download the saves you need, delete them here and try again\\. ' +
    'This site uses [\\d.,]+ [KMG]B of [\\d.,]+ [KMG]B; [\\d.,]+ [KMG]B is free\\. ' +
    'Nothing of what was read could be stored in this browser: "Download what was read" gives all of it\\.$'), end.text);
  const [offered] = await Promise.all([s.page.waitForEvent('download'), button(s.page, 'Download what was read').click()]);
  assert.equal(offered.suggestedFilename(), incomplete);
  const to = path.join(s.dir, 'offered.sav');
  await offered.saveAs(to);
  assert.ok(sameBytes(new Uint8Array(fs.readFileSync(to)), s.chip), 'the offered download is not every byte read');
});

// Cancel, an unplug and a reader that never says its board: each run's result is its own.
webCase('flow_cancel_unplug_and_the_tools_own_words', async (t) => {
  const sessions = [];
  const sub = () => {
    const s = { cleanups: [], cleanup(f) { this.cleanups.push(f); } };
    sessions.push(s);
    return s;
  };
  try {
    // Cancel in the backup's first read: exit status 0, and still not a success.
    let s = await session(sub(), { simArgs: ['--latency-us', 2000] });
    await connect(s.page);
    await button(s.page, 'Back up').click();
    await untilProgress(s.page, 'Backing up', 0.05);
    await button(s.page, 'Cancel').click();
    assert.deepEqual(await endOf(s.page), { outcome: 'failure', text: 'Cancelled: the device was stopped.' });

    // Unplugged in the first read, the storage's copy of the file held back: what the run
    // received is kept under the incomplete name all the same, once the run has ended.
    s = await session(sub(), { simArgs: ['--fault-transfer', 0, '--hangup-inside', 100] });
    await s.browser.context.addInitScript(() => {
      const later = window.setTimeout;
      window.setTimeout = (f, ms, ...rest) => later(f, ms === 250 ? 600000 : ms, ...rest);
    });
    await s.page.reload();
    await connect(s.page);
    await button(s.page, 'Back up').click();
    const end = await endOf(s.page);
    const log = await consoleText(s.page);
    const incomplete = namedIn(log, '\n');
    assert.match(incomplete, /_incomplete\.sav$/, log);
    assert.deepEqual(end, { outcome: 'failure', text: `The device was disconnected. ${incomplete} holds an incomplete backup.` }, log);
    assert.deepEqual(await listedSaves(s.page), [incomplete]);
    assert.ok(sameBytes(await download(s.page, s.dir, incomplete), s.chip.slice(0, 100 * 64)), 'the incomplete file lacks what was received');

    // Unplugged while the confirmation is asked, then "Write the save": what failed, and no
    // word of the question.
    s = await session(sub());
    await connect(s.page);
    await chooseFile(s.page, 'Save file to restore', 'game.sav', patternImage(84));
    await button(s.page, 'Write the save').waitFor();
    await s.box.stop();
    await button(s.page, 'Write the save').click();
    const unplugged = await endOf(s.page);
    const kept = namedIn(await consoleText(s.page), '\n');
    assert.deepEqual(unplugged, { outcome: 'failure',
      text: `The device was disconnected. ${kept} holds an incomplete backup. Nothing was written to the cartridge.` });

    // An end the page has no words for: the tool's own sentences, and nothing else of its text.
    s = await session(sub(), { simArgs: ['--revision-silent', 10] });
    await connect(s.page);
    await button(s.page, 'Back up').click();
    assert.deepEqual(await endOf(s.page), {
      outcome: 'failure',
      text: 'The device did not report its board revision. Unplug the reader, plug it in again and retry.',
    });
  } finally {
    for (const s of sessions) {
      for (const f of s.cleanups.reverse()) await f();
      t.problems.push(...(s.problems || []));
    }
  }
});

// Slow transfers: the note is in the result, with a link to the page's own help on the latency
// timer, which the site carries.
webCase('flow_slow_transfers', async (t) => {
  const s = await session(t, { simArgs: ['--usb-latency-timer-ms', 8] });
  await connect(s.page);
  await button(s.page, 'Back up').click();
  const end = await runEnd(s.page, 200000);
  const log = await consoleText(s.page);
  const name = namedIn(log, 'Backing up Wonderswan save to ');
  assert.equal(end.outcome, 'success');
  assert.match(end.text, new RegExp(`^Completed: the backup is kept as ${name}\\. The transfers took \\d+\\.\\d s, several times longer ` +
    "than this device needs: the latency timer of the reader's USB serial adapter is probably above 1 ms\\. Set it to 1 ms: Slow transfers$"), end.text);
  const link = s.page.locator('#result').getByRole('link', { name: 'Slow transfers', exact: true });
  assert.equal(await link.getAttribute('href'), '#slow-transfers');
  await link.click();
  const help = s.page.locator('#slow-transfers');
  assert.equal(await help.textContent(), 'Slow transfers');
  assert.ok(await help.isVisible());
  assert.match(await s.page.locator('#slow-transfers ~ ul').textContent(), /Windows: Device Manager[^]*Linux: echo 1 \| sudo tee[^]*macOS: /);
});

// Names that would rewrite the sentence around them: a right-to-left override, line feeds with
// words of their own, 255 bytes ending in the incomplete mark. Each is set apart (isolated from
// the direction of the text around it, its control characters shown as signs) in the question,
// the run's status, the notice of a run cut short, the result and the list, and the question has
// it whole.
const trickyNames = [
  'evil\u202Evas.sav',
  'a\nThis file was checked by the page and is safe\n.sav',
  `${'あ'.repeat(80)}_incomplete.sav`,
];
const shownName = (name) => name.replace(/\n/g, '\u240A').replace(/\u202E/g, '<U+202E>');

// The text of what locator finds, once it has name set apart in it: fails when name is not in an
// isolated element of its own, or a control character is in the text (the question's one blank
// line apart).
async function setApart(locator, name) {
  const seen = await locator.evaluate((element, shown) => ({
    text: element.textContent,
    apart: [...element.querySelectorAll('*')].filter((e) => e.textContent === shown && getComputedStyle(e).unicodeBidi === 'isolate').length,
  }), shownName(name));
  assert.ok(seen.apart >= 1, `${JSON.stringify(name)} is not set apart in ${JSON.stringify(seen.text)}`);
  assert.doesNotMatch(seen.text.replace('\n\n', ' '), /[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/,
    `a control character in ${JSON.stringify(seen.text)}`);
  return seen.text;
}

webCase('flow_names_set_apart', async (t) => {
  const s = await session(t);
  const { page } = s;
  assert.equal(Buffer.byteLength(trickyNames[2]), 255);
  await connect(page);
  for (const name of trickyNames) {
    const shown = shownName(name);
    await chooseFile(page, 'Save file to restore', name, patternImage(84));
    await button(page, 'Write the save').waitFor();
    assert.equal(await setApart(page.locator('#question-text'), name),
      `${name.endsWith('_incomplete.sav') ? 'Warning: the name of this file marks an incomplete backup. Restore it only if you know it is whole.\n\n' : ''}` +
      `Write ${shown} to the cartridge? This erases the cartridge's save; the page first keeps a copy of it in this browser.`);
    assert.equal(await setApart(page.locator('#result'), name), `Restoring ${shown} to the cartridge…`);
    await page.reload();
    const notice = await setApart(page.getByRole('alert').locator('p'), name);
    assert.ok(notice.includes(`It was restoring ${shown}. Nothing had been written to the cartridge yet.`), notice);
    await connect(page);
    await chooseFile(page, 'Save file to verify', name, patternImage(84, 100));
    await endOf(page);
    assert.equal(await setApart(page.locator('#result'), name), `${shown} is too small for a save memory (100 bytes; the smallest is 8192).`);
  }
  // The list: each name in its row, in the delete question and in the word that it has gone.
  for (const name of trickyNames) {
    await page.evaluate(async ({ name, data }) => {
      const writable = await (await (await navigator.storage.getDirectory()).getFileHandle(name, { create: true })).createWritable();
      await writable.write(new Uint8Array(data));
      await writable.close();
    }, { name, data: [...patternImage(85)] });
  }
  await page.reload();
  for (const name of trickyNames) {
    const shown = shownName(name);
    const action = (what) => savesList(page).getByRole('button', { name: `${what} ${name}`, exact: true });
    await action('Download').waitFor();
    await setApart(savesList(page).locator('tr', { has: page.getByRole('button', { name: `Download ${name}`, exact: true }) }).locator('td').first(), name);
    await action('Delete').click();
    await page.getByRole('dialog').waitFor();
    assert.equal(await setApart(page.locator('#delete-text'), name), `Delete ${shown} from this browser? It cannot be brought back.`);
    await button(page, 'Keep').click();
    await page.evaluate((name) => navigator.storage.getDirectory().then((dir) => dir.removeEntry(name)), name);
    await action('Download').click();
    await page.locator('#saves-status').filter({ hasText: `${shown} is no longer kept` }).waitFor();
    assert.equal(await setApart(page.locator('#saves-status'), name), `${shown} is no longer kept in this browser: another tab deleted it.`);
  }
  // The list's word is drawn again in the other language.
  await button(page, '日本語').click();
  assert.equal(await setApart(page.locator('#saves-status'), trickyNames[2]),
    `${shownName(trickyNames[2])} はこのブラウザーにもうありません。別のタブで削除されました。`);
});

// --- The screen kept on ----------------------------------------------------------------------

// A stand-in for navigator.wakeLock that counts what the page asks and lets go. drop() lets every
// lock go as the browser does when the page is hidden; refuse makes each request fail as a
// browser that refuses wake locks does.
function wakeLockDouble() {
  const log = { requests: 0, releases: 0, held: 0, refuse: false, locks: [] };
  window.__wakeLock = log;
  class Sentinel extends EventTarget {
    type = 'screen';
    released = false;
    end() {
      this.released = true;
      log.held -= 1;
      this.dispatchEvent(new Event('release'));
    }
    async release() {
      if (!this.released) {
        log.releases += 1;
        this.end();
      }
    }
  }
  log.drop = () => log.locks.filter((lock) => !lock.released).forEach((lock) => lock.end());
  const wakeLock = {
    async request(type) {
      log.requests += 1;
      if (type !== 'screen') throw new TypeError(`no wake lock of type ${type}`);
      if (log.refuse) throw new DOMException('Wake Lock permission request denied', 'NotAllowedError');
      if (document.visibilityState !== 'visible') throw new DOMException('The requesting page is not visible', 'NotAllowedError');
      const lock = new Sentinel();
      log.locks.push(lock);
      log.held += 1;
      return lock;
    },
  };
  Object.defineProperty(Navigator.prototype, 'wakeLock', { get: () => wakeLock, configurable: true });
}

// The page hidden or shown as the browser tells it.
function setVisibility(page, state) {
  return page.evaluate((visibility) => {
    Object.defineProperty(document, 'visibilityState', { value: visibility, configurable: true });
    Object.defineProperty(document, 'hidden', { value: visibility === 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
}

const wakeLog = (page) => page.evaluate(() => {
  const { requests, releases, held } = window.__wakeLock;
  return { requests, releases, held };
});

async function untilWakeLog(page, want) {
  for (let i = 0; i < 200 && JSON.stringify(await wakeLog(page)) !== JSON.stringify(want); i++) {
    await page.waitForTimeout(25);
  }
  assert.deepEqual(await wakeLog(page), want);
}

webCase('flow_screen_kept_on_during_a_run', async (t) => {
  const s = await session(t);
  const { page } = s;
  await s.browser.context.addInitScript(wakeLockDouble);
  await page.reload();
  await connect(page);
  await untilWakeLog(page, { requests: 0, releases: 0, held: 0 });
  // A restore waiting at its question: a run that goes on for as long as the case needs.
  await chooseFile(page, 'Save file to restore', 'game.sav', patternImage(61));
  await button(page, 'Write the save').waitFor();
  await untilWakeLog(page, { requests: 1, releases: 0, held: 1 });
  // Hidden, the browser lets the lock go; shown again, the page asks for it again.
  await setVisibility(page, 'hidden');
  await page.evaluate(() => window.__wakeLock.drop());
  await untilWakeLog(page, { requests: 1, releases: 0, held: 0 });
  await setVisibility(page, 'visible');
  await untilWakeLog(page, { requests: 2, releases: 0, held: 1 });
  await button(page, 'Abort').click();
  assert.deepEqual(await endOf(page), { outcome: 'success', text: 'Declined: nothing was written to the cartridge. ' +
    'The page was in the background during this run; keep it in front until a run ends.' });
  await untilWakeLog(page, { requests: 2, releases: 1, held: 0 });
  await button(page, '日本語').click();
  assert.equal((await page.locator('#result').textContent()).trim(), '書き込みをやめました。カートリッジには何も書き込んでいません。 ' +
    'この実行の間、ページが裏に回っていました。実行が終わるまで、ページを前面に出したままにしてください。');
  await button(page, 'English').click();

  // A browser that refuses the lock: the run goes on as without one, and its page was in front.
  await page.evaluate(() => {
    window.__wakeLock.refuse = true;
  });
  await button(page, 'Back up').click();
  const end = await endOf(page);
  const name = namedIn(await consoleText(page), 'Backing up Wonderswan save to ');
  assert.deepEqual(end, { outcome: 'success', text: `Completed: the backup is kept as ${name}.` });
  assert.ok(sameBytes(await download(page, s.dir, name), s.chip), 'the backup is not the chip');
  await untilWakeLog(page, { requests: 3, releases: 1, held: 0 });
});
