// The page's own words: the two tables (web/words.js) agree, every text the page shows comes from
// the table of its language or from the tools' log, the language follows the browser unless the
// switch chose one, and the Japanese names drive the page as the English ones do.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  webCase, startBox, startServer, startBrowser, workDir, patternImage, sameBytes, untilProgress,
  consoleText, namedIn, storedNames, crcOf, writeTemp,
} from './page.mjs';

// The project's version, as CMake has it.
const projectVersion = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '../../CMakeLists.txt'), 'utf8')
  .match(/^project\(ws_save_tools VERSION ([\d.]+)/m)[1];
const foot = async (page) => ((await page.getByRole('contentinfo').textContent()) || '').trim();

const placeholders = (text) => [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();
const fill = (text, values) => text.replace(/\{(\w+)\}/g, (all, name) => values[name]);
const squeeze = (text) => text.replace(/\s+/g, ' ').trim();

// A session whose browser puts `languages` first.
async function wordsSession(t, languages, simArgs = []) {
  const dir = workDir();
  const box = await startBox(dir, { chip: patternImage(91), args: simArgs });
  t.cleanup(() => box.stop());
  const server = await startServer({ device: box.link });
  t.cleanup(() => server.stop());
  const browser = await startBrowser(dir, {}, { args: [`--accept-lang=${languages}`] });
  t.cleanup(() => browser.close());
  t.problems = browser.problems;
  await browser.page.goto(server.url);
  const words = await browser.page.evaluate(async () => (await import('./words.js')).words);
  return { dir, box, page: browser.page, words };
}

// What the page shows now: its visible text (the log left out: it is the tools' own) and every
// accessible name and description, with what they may be made of besides the table: the log's
// lines, the stored saves' names, and the words and signs of dates in the page's language.
async function shown(page) {
  const seen = await page.evaluate(() => {
    const lang = document.documentElement.lang;
    const texts = [document.title];
    const log = document.querySelector('[role="log"]');
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (node.data.trim() && !log.contains(node) && parent.checkVisibility({ visibilityProperty: true })) {
        // A sentence with a name set apart in it is one text, its name's element and all.
        const bdi = parent.closest('bdi');
        const holder = bdi ? bdi.parentElement : parent;
        texts.push(holder.querySelector(':scope > bdi') ? holder.textContent : node.data);
      }
    }
    const dateWords = new Set();
    for (const options of [{}, { dateStyle: 'full', timeStyle: 'full' }, { dateStyle: 'medium', timeStyle: 'medium' },
      { dateStyle: 'short', timeStyle: 'short' }, { month: 'long' }, { month: 'short' }, { weekday: 'short' }]) {
      for (let month = 0; month < 12; month += 1) {
        for (const part of new Intl.DateTimeFormat(lang, options).formatToParts(new Date(2027, month, month + 1, month * 2))) {
          if (/\p{L}/u.test(part.value)) dateWords.add(part.value.trim());
        }
      }
    }
    return { lang, texts, log: log.textContent, dateWords: [...dateWords] };
  });
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  // The log's text is the tools'; a file input's button and its "No file chosen" are the browser's.
  const inside = (n, test) => {
    for (let p = byId.get(n.parentId); p; p = byId.get(p.parentId)) if (test(p)) return true;
    return false;
  };
  for (const n of nodes) {
    // A wrapped line's pieces are in its text node whole, and each text node is among the texts
    // already (a sentence with a name set apart whole); a list's bullets are the browser's.
    if (n.ignored || ['InlineTextBox', 'ListMarker', 'StaticText'].includes(n.role?.value) || inside(n, (p) => p.role?.value === 'log')) continue;
    if (inside(n, (p) => p.properties?.some((q) => q.name === 'invalid') && p.role?.value === 'button' && p.childIds?.length)) continue;
    for (const text of [n.name?.value, n.description?.value]) if (text && text.trim()) seen.texts.push(text);
  }
  seen.stored = await storedNames(page);
  return seen;
}

// The texts of seen that come from neither the table nor the log nor the saves' own data.
function strays(seen, table) {
  const templates = Object.values(table).map(squeeze);
  const lines = seen.log.split('\n').map(squeeze).filter(Boolean);
  const dateWords = seen.dateWords.sort((a, b) => b.length - a.length);
  const data = (text) => seen.stored.includes(text) || /^[0-9a-f]{4}:[0-9a-f]{4}$/i.test(text) ||
    /^[0-9A-F]{8}$/.test(text) || /^[\d.,]+$/.test(text) ||
    (/\d/.test(text) && /^[\d\s\p{P}\p{S}]*$/u.test(dateWords.reduce((rest, w) => rest.split(w).join(' '), text)));
  const memo = new Map();
  // A template with its placeholders filled by texts that pass themselves.
  const fits = (template, text) => {
    const parts = template.split(/(\{\w+\})/);
    const from = (i, at) => {
      if (i === parts.length) return at === text.length;
      // A placeholder that the page fills in, or braces that are the text's own (a udev rule's).
      if (text.startsWith(parts[i], at) && from(i + 1, at + parts[i].length)) return true;
      if (!/^\{\w+\}$/.test(parts[i])) return false;
      for (let end = at + 1; end <= text.length; end += 1) {
        const piece = text.slice(at, end);
        if (piece.length < text.length && passes(piece) && from(i + 1, end)) return true;
      }
      return false;
    };
    return from(0, 0);
  };
  // A text passes whole, or as pieces between its spaces that each pass.
  function passes(text) {
    text = text.trim();
    if (!text) return true;
    if (memo.has(text)) return memo.get(text);
    memo.set(text, false);
    let ok = data(text) || lines.some((line) => line.includes(text)) || templates.some((tm) => fits(tm, text));
    for (let at = text.indexOf(' '); !ok && at > 0; at = text.indexOf(' ', at + 1)) {
      ok = passes(text.slice(0, at)) && passes(text.slice(at + 1));
    }
    memo.set(text, ok);
    return ok;
  }
  return [...new Set(seen.texts.map(squeeze))].filter((text) => !passes(text));
}

async function noStrays(page, words, state) {
  const seen = await shown(page);
  assert.deepEqual(strays(seen, words[seen.lang]), [], `texts in ${seen.lang} from neither its table nor the log, ${state}`);
}

// A backup, a look at the list, the delete question and a declined restore, all through the names
// of the page's language, with the page's texts checked in each state.
async function tour(s, lang) {
  const w = s.words[lang];
  const { page } = s;
  const name = (text) => ({ name: text, exact: true });
  const button = (text) => page.getByRole('button', name(text));
  const runEnd = async () => {
    await page.locator('#result[data-outcome]').waitFor({ timeout: 120000 });
    await page.waitForFunction((cancel) => [...document.querySelectorAll('button')]
      .some((b) => (b.getAttribute('aria-label') || b.textContent.trim()) === cancel && b.disabled), w.cancel);
  };
  await noStrays(page, s.words, 'at the start');
  await button(w.connect).click();
  await page.locator('#port-ids').filter({ hasText: '0403:6001' }).waitFor();
  await noStrays(page, s.words, 'with a port');

  await button(w.backup).click();
  await untilProgress(page, w.stepBackup, 0.05);
  await noStrays(page, s.words, 'during a backup');
  await runEnd();
  const log = await consoleText(page);
  const saved = namedIn(log, 'Backing up Wonderswan save to ');
  assert.match(saved, /^Wonderswan_.*\.sav$/, log);
  const list = page.getByRole('table', name(w.savesTitle)).or(page.getByRole('list', name(w.savesTitle)));
  const action = (text) => list.getByRole('button', name(fill(w.actionOn, { action: text, name: saved })));
  await action(w.download).waitFor();
  assert.ok((await list.textContent()).includes(crcOf(s.dir, s.chip)), 'the list shows another CRC-32');
  await noStrays(page, s.words, 'after a backup, with a save in the list');

  const [file] = await Promise.all([page.waitForEvent('download'), action(w.download).click()]);
  const to = writeTemp(s.dir, 'downloaded.sav', new Uint8Array());
  await file.saveAs(to);
  assert.ok(sameBytes(new Uint8Array((await import('node:fs')).readFileSync(to)), s.chip), 'the download differs from the chip');

  await action(w.delete).click();
  await page.getByRole('dialog').waitFor();
  await noStrays(page, s.words, 'at the delete question');
  await button(w.keep).click();

  await action(w.restore).click();
  await button(w.writeSave).waitFor();
  await noStrays(page, s.words, 'at the restore question');
  await button(w.abort).click();
  await runEnd();
  await noStrays(page, s.words, 'after a declined restore');
  return { button, runEnd, saved };
}

webCase('words_tables_and_every_text_in_english', async (t) => {
  // Japanese second: English.
  const s = await wordsSession(t, 'en-US,ja', ['--latency-us', 1000]);
  s.chip = patternImage(91);
  const { en, ja } = s.words;
  for (const [a, b, an, bn] of [[en, ja, 'en', 'ja'], [ja, en, 'ja', 'en']]) {
    assert.deepEqual(Object.keys(a).filter((key) => !(key in b)), [], `keys of ${an} missing in ${bn}`);
  }
  assert.deepEqual(Object.keys(en).filter((key) => placeholders(en[key]).join() !== placeholders(ja[key]).join()), [],
    'keys whose placeholders differ between en and ja');
  assert.equal(await s.page.evaluate(() => document.documentElement.lang), 'en');
  assert.equal(await foot(s.page), `Version ${projectVersion}`);
  // A value of 0 is a value: no placeholder is left standing for it, in text or in nodes.
  const zero = await s.page.evaluate(async () => {
    const { t, sentence } = await import('./words.js');
    const nodes = sentence('outcomeKeptPart', { name: 'a.sav', kept: 0, read: 0 });
    return [t('outcomeWriteStalled', { written: 0 }), nodes.map((n) => (typeof n === 'string' ? n : n.textContent)).join('')];
  });
  assert.deepEqual(zero, [fill(en.outcomeWriteStalled, { written: 0 }), fill(en.outcomeKeptPart, { name: 'a.sav', kept: 0, read: 0 })]);
  assert.ok(zero.every((text) => !/[{}]/.test(text)), zero.join('\n'));
  await tour(s, 'en');
});

webCase('words_japanese', async (t) => {
  const s = await wordsSession(t, 'ja,en-US', ['--latency-us', 1000]);
  s.chip = patternImage(91);
  const { page } = s;
  const lang = () => page.evaluate(() => document.documentElement.lang);
  const heading = () => page.getByRole('heading', { level: 1 }).textContent();
  assert.equal(await lang(), 'ja');
  assert.equal(await heading(), s.words.ja.title);
  assert.equal(await foot(page), `バージョン ${projectVersion}`);
  // The tools' console text is English on a Japanese page, and the manifest says its language.
  assert.equal(await page.locator('#console').getAttribute('lang'), 'en');
  assert.equal(await page.evaluate(async () => (await (await fetch('manifest.webmanifest')).json()).lang), 'en');
  const { button, runEnd, saved } = await tour(s, 'ja');
  // A run with its transfers' bars and result, which a change of language draws again.
  await button(s.words.ja.check).click();
  await runEnd();
  // The file's button is the page's, in Japanese: it opens the chooser and shows the file chosen.
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), button(s.words.ja.verifyFile).click()]);
  await chooser.setFiles({ name: 'same.sav', mimeType: 'application/octet-stream', buffer: Buffer.from(s.chip) });
  await page.locator('#result[data-outcome]').filter({ hasText: 'same.sav' }).waitFor({ timeout: 120000 });
  await runEnd();
  assert.equal(await page.locator('#verify-choose').textContent(), `${s.words.ja.verifyFile}${fill(s.words.ja.chosenFile, { name: 'same.sav' })}`);
  await noStrays(page, s.words, 'with a file chosen');

  // The switch overrides the browser, and the choice outlives a reload.
  await page.getByRole('button', { name: 'English', exact: true }).click();
  assert.equal(await lang(), 'en');
  assert.equal(await heading(), s.words.en.title);
  // Everything is drawn again at the switch, the list's rows too: nothing waits for a redraw.
  assert.equal(await page.getByRole('button', { name: `${s.words.en.download} ${saved}`, exact: true }).count(), 1,
    'the list is not in English at the switch');
  await noStrays(page, s.words, 'switched to English');
  await page.reload();
  assert.equal(await lang(), 'en');
  await page.getByRole('button', { name: '日本語', exact: true }).click();
  assert.equal(await lang(), 'ja');
  await page.reload();
  assert.equal(await lang(), 'ja');
  assert.equal(await page.getByRole('button', { name: '日本語', exact: true }).getAttribute('aria-pressed'), 'true');
});
