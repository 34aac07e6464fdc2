// The record of a run: a restore cut short by the browser killed at each of its stages, said
// right at the next start in both languages; a run going on in one tab as another tab sees it
// (its record left alone, its safety backup not deletable) and its crash told in that other tab.
import assert from 'node:assert/strict';
import {
  webCase, session, button, untilProgress, progressOf, connect, runEnd, consoleText, namedIn, chooseFile, storedNames,
  savesList, startBrowser, patternImage, kSaveSize,
  incompleteOf,
} from './page.mjs';


// Until the page's storage holds a file under name.
function untilStored(page, name) {
  return page.waitForFunction((name) => navigator.storage.getDirectory().then((dir) => dir.getFileHandle(name))
    .then(() => true, () => false), name, { polling: 50 });
}

// The notice of a run cut short, read in English and then in Japanese.
async function notices(page) {
  const said = {};
  for (const [lang, name] of [['en', 'English'], ['ja', '日本語']]) {
    await button(page, name).click();
    await page.waitForFunction((lang) => document.documentElement.lang === lang, lang);
    const alert = page.getByRole('alert');
    await alert.waitFor({ timeout: 20000 });
    said[lang] = (await alert.locator('p').textContent()).trim();
  }
  await button(page, 'English').click();
  return said;
}

const esc = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The notice's text against its sentences (a {time} in the first), the time holding the date of
// the run's start (a minute ago at most).
async function assertNotice(page, lang, text, sentences) {
  const pattern = new RegExp(`^${sentences.map(esc).join(' ').replace(esc('{time}'), '(.+?)')}$`);
  const m = pattern.exec(text);
  assert.ok(m, `the ${lang} notice reads\n${text}\nnot\n${sentences.join(' ')}`);
  const dates = await page.evaluate((lang) => [0, 60000].map((ago) =>
    new Intl.DateTimeFormat(lang, { dateStyle: 'medium' }).format(new Date(Date.now() - ago))), lang);
  assert.ok(dates.some((date) => m[1].startsWith(date)), `the ${lang} notice's time ${m[1]} has no date ${dates[0]}`);
}

const unplug = {
  en: 'The reader may still be powering the cartridge: unplug the reader before anything else.',
  ja: 'カートリッジにまだ電源が入っているかもしれません。何よりも先に、リーダーの USB ケーブルを抜いてください。',
};
const when = {
  en: 'The run started on {time} ended when the page was reloaded or closed, or the browser stopped.',
  ja: '{time} に始めた実行は、ページの再読み込みか、タブやブラウザーが閉じられたか、ブラウザーが止まったことで終わりました。',
};

// The browser killed at each stage of a restore of g.sav, and of a backup, then started again on
// its profile: the notice says at least what had begun, names the safety backup or the backup as
// the storage holds it (partial while it was read, nothing where nothing was stored), and how much
// of the write the cartridge acknowledged.
webCase('record_browser_killed_at_each_stage', async (t) => {
  const s = await session(t, { chip: patternImage(91), simArgs: ['--latency-us', 1500] });
  let { page } = s;
  const file = patternImage(92);
  const restart = async () => {
    await s.browser.kill();
    s.browser = await startBrowser(s.dir);
    t.cleanup(() => s.browser.close());
    page = s.browser.page;
    t.problems = s.browser.problems;
    await page.goto(s.server.url);
  };
  const stages = [
    {
      stage: 'at the question',
      reach: async () => {
        await button(page, 'Write the save').waitFor();
        await page.waitForTimeout(300);
      },
      said: () => ({
        en: ['It was restoring g.sav. Nothing had been written to the cartridge yet.'],
        ja: ['g.sav を書き込もうとしていました。カートリッジにはまだ何も書き込んでいません。'],
      }),
    },
    {
      stage: 'during the safety backup',
      reach: async () => {
        await button(page, 'Write the save').click();
        await untilProgress(page, "Keeping the cartridge's save", 0.3);
        const kept = namedIn(await consoleText(page), "Keeping the cartridge's save in ");
        await untilStored(page, incompleteOf(kept));
        return kept;
      },
      said: (kept) => ({
        en: ['It was restoring g.sav. Nothing had been written to the cartridge yet.',
          `What had been read of the cartridge's earlier save is kept as ${incompleteOf(kept)}: a partial copy, not the whole save.`],
        ja: ['g.sav を書き込もうとしていました。カートリッジにはまだ何も書き込んでいません。',
          `元のカートリッジのセーブデータのうち、読み出せた分だけが ${incompleteOf(kept)} に残っています。一部だけで、完全なコピーではありません。`],
      }),
    },
    {
      stage: 'during the write',
      reach: async () => {
        await button(page, 'Write the save').click();
        await untilProgress(page, 'Restoring', 0.25);
        return namedIn(await consoleText(page), "Keeping the cartridge's save in ");
      },
      said: (kept, acked) => ({
        en: ['It was restoring g.sav and had begun writing to the cartridge: the cartridge\'s save is incomplete. Restore the save again, or write back the cartridge\'s earlier save.',
          `The cartridge had acknowledged at least ${acked} of its 32768 bytes.`,
          `The cartridge's earlier save is kept as ${kept}.`],
        ja: ['g.sav をカートリッジに書き込んでいる途中でした。カートリッジのセーブデータは不完全です。もう一度書き込むか、元のセーブデータを書き込んでください。',
          `カートリッジは 32768 バイトのうち、少なくとも ${acked} バイトを受け取ったと応答していました。`,
          `元のカートリッジのセーブデータは ${kept} に保存してあります。`],
      }),
    },
    {
      stage: 'during the check',
      reach: async () => {
        await button(page, 'Write the save').click();
        await untilProgress(page, 'Checking the cartridge', 0.2);
        return namedIn(await consoleText(page), "Keeping the cartridge's save in ");
      },
      said: (kept) => ({
        en: ['It was restoring g.sav: the whole save had been written, but the check of the cartridge had not ended. Verify the cartridge against the file.',
          `The cartridge's earlier save is kept as ${kept}.`],
        ja: ['g.sav はすべて書き込みましたが、カートリッジの確認が終わっていません。カートリッジを g.sav と照合してください。',
          `元のカートリッジのセーブデータは ${kept} に保存してあります。`],
      }),
    },
  ];
  // A backup: cut in its start-up, before it read anything, and during its first read.
  const backingUp = {
    en: "It was backing up the cartridge's save. Nothing was written to the cartridge.",
    ja: 'カートリッジのセーブデータをバックアップしていました。カートリッジには何も書き込んでいません。',
  };
  stages.push({
    stage: 'in a backup\'s start-up',
    backup: true,
    reach: async () => {
      await page.waitForFunction(() => new Promise((resolve) => {
        const open = indexedDB.open('ws-runs');
        open.onsuccess = () => {
          const count = open.result.transaction('runs').objectStore('runs').count();
          count.onsuccess = () => resolve(count.result > 0);
        };
        open.onerror = () => resolve(false);
      }), null, { polling: 20 });
      assert.ok(!(await consoleText(page)).includes('Backing up Wonderswan save to '), 'the backup began before the kill');
    },
    said: () => ({ en: [backingUp.en, 'Nothing it had read was stored.'], ja: [backingUp.ja, '読み出した分は何も保存されていません。'] }),
  }, {
    stage: 'during a backup\'s first read',
    backup: true,
    reach: async () => {
      await untilProgress(page, 'Backing up', 0.3);
      const name = namedIn(await consoleText(page), 'Backing up Wonderswan save to ');
      await untilStored(page, incompleteOf(name));
      return name;
    },
    said: (name) => ({
      en: [backingUp.en, `What it had read is kept as ${incompleteOf(name)}: an incomplete backup.`],
      ja: [backingUp.ja, `読み出した分は ${incompleteOf(name)} に残っています。不完全なバックアップです。`],
    }),
  });
  for (const { stage, backup, reach, said } of stages) {
    await connect(page);
    if (backup) {
      await button(page, 'Back up').click();
    } else {
      await chooseFile(page, 'Save file to restore', 'g.sav', file);
    }
    const kept = await reach();
    const shown = await progressShown(page);
    await restart();
    const text = await notices(page);
    console.log(`killed ${stage}:\n  en: ${text.en}\n  ja: ${text.ja}`);
    let acked = 0;
    if (stage === 'during the write') {
      acked = Number((/at least (\d+) of/.exec(text.en) || [])[1]);
      // Never more than the page had seen acknowledged, and at least what it saw a moment before
      // the kill less what the record could lag behind.
      assert.ok(acked > 0 && acked % 512 === 0 && acked <= kSaveSize, text.en);
      assert.ok(acked >= shown - 2048, `the notice says ${acked} bytes where the page had shown ${shown}`);
    }
    const expected = said(kept, acked);
    for (const lang of ['en', 'ja']) {
      await assertNotice(page, lang, text[lang], [when[lang], ...expected[lang], unplug[lang]]);
    }
    await button(page, 'Close').click();
  }
});

// The bytes of the write the page's progress bar showed acknowledged.
async function progressShown(page) {
  const log = await consoleText(page);
  const at = log.lastIndexOf('Restoring save from ');
  if (at < 0) return 0;
  const bar = log.slice(log.indexOf('\n[', at) + 2);
  return (bar.match(/#/g) || []).length * 512;
}

// Two tabs: A runs a restore while B is opened. B says nothing of A's run and leaves its record
// alone, refuses to delete A's safety backup and says why; when A crashes during the write, B,
// open all along, tells it at once with the unplug advice. A run that ends is told in no tab.
webCase('record_run_in_another_tab', async (t) => {
  const s = await session(t, { chip: patternImage(93), simArgs: ['--latency-us', 2500] });
  const a = s.page;
  // The record of the write's start is seen committed 3 s late: until then no byte of the write
  // goes to the reader.
  await a.context().addInitScript(() => {
    const put = IDBObjectStore.prototype.put;
    IDBObjectStore.prototype.put = function (value, ...rest) {
      if (value && value.step === 'stepRestore' && !value.acked) this.transaction.late = true;
      return put.call(this, value, ...rest);
    };
    const complete = Object.getOwnPropertyDescriptor(IDBTransaction.prototype, 'oncomplete');
    Object.defineProperty(IDBTransaction.prototype, 'oncomplete', {
      set(handler) {
        complete.set.call(this, (event) => (this.late ? setTimeout(() => handler(event), 3000) : handler(event)));
      },
      get() {
        return complete.get.call(this);
      },
    });
  });
  await a.reload();
  await connect(a);
  await chooseFile(a, 'Save file to restore', 'g.sav', patternImage(94));
  await button(a, 'Write the save').click();
  await untilProgress(a, "Keeping the cartridge's save", 0.2);
  const kept = namedIn(await consoleText(a), "Keeping the cartridge's save in ");
  await untilStored(a, incompleteOf(kept));

  const b = await s.browser.context.newPage();
  b.on('pageerror', (e) => t.problems.push(`tab B: ${e.message}`));
  await b.goto(s.server.url);
  const list = savesList(b);
  await list.getByRole('button', { name: `Delete ${incompleteOf(kept)}`, exact: true }).waitFor();
  assert.equal(await b.getByRole('alert').count(), 0, 'tab B told of the run going on in tab A');
  const records = () => b.evaluate(() => new Promise((resolve) => {
    const open = indexedDB.open('ws-runs');
    open.onsuccess = () => {
      const get = open.result.transaction('runs').objectStore('runs').getAll();
      // A record gone leaves a mark of its going.
      get.onsuccess = () => resolve(get.result.filter((r) => !r.gone).map((r) => r.tool));
    };
  }));
  assert.deepEqual(await records(), ['restore'], 'tab B took the record of the run in tab A');

  // Delete of the safety backup in use: refused, and said why.
  await list.getByRole('button', { name: `Delete ${incompleteOf(kept)}`, exact: true }).click();
  await b.locator('#saves-status').filter({ hasText: incompleteOf(kept) }).waitFor({ timeout: 60000 });
  assert.equal((await b.locator('#saves-status').textContent()).trim(),
    `${incompleteOf(kept)} cannot be deleted now: a run in this or another tab is keeping the cartridge's save in it.`);
  assert.ok((await storedNames(b)).includes(incompleteOf(kept)) || (await storedNames(b)).includes(kept),
    'the safety backup was deleted');

  // A crashes during the write: B, untouched since, tells it.
  while ((await progressOf(a, 'Restoring')) === null) await a.waitForTimeout(20);
  await a.waitForTimeout(1500);
  assert.equal(await progressOf(a, 'Restoring'), 0, 'the write began before its record was on disk');
  await untilProgress(a, 'Restoring', 0.1);
  const cdp = await a.context().newCDPSession(a);
  t.problems.length = 0;
  // Answered never: the page is gone.
  cdp.send('Page.crash').catch(() => {});
  const notice = b.getByRole('alert');
  await notice.waitFor({ timeout: 20000 });
  const text = (await notice.locator('p').textContent()).trim();
  assert.ok(text.includes('It was restoring g.sav and had begun writing to the cartridge'), text);
  assert.ok(text.includes(`The cartridge's earlier save is kept as ${kept}.`), text);
  assert.ok(text.endsWith(unplug.en), text);
  assert.deepEqual(await records(), [], 'the record of the run cut short stays');
  t.problems.length = 0;

  // A run that ends as it should is told nowhere: tab C, open while B checks the cartridge.
  await button(b, 'Close').click();
  const c = await s.browser.context.newPage();
  c.on('pageerror', (e) => t.problems.push(`tab C: ${e.message}`));
  await c.goto(s.server.url);
  await savesList(c).waitFor();
  await connect(b);
  await button(b, 'Check the cartridge').click();
  await runEnd(b);
  await c.waitForTimeout(1000);
  assert.equal(await c.getByRole('alert').count() + await b.getByRole('alert').count(), 0, 'a run that ended was told as cut short');
});
