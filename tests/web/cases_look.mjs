// The page at home on any window, in the dark and on the keyboard: axe-core in every state, in
// the light and dark schemes, wide and narrow; no sideways scroll from 320 px up; the list as one
// card per save on a narrow window; where the focus goes during and after the runs; what the live
// regions announce.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import {
  webCase, session, button, untilProgress, connect, runEnd, chooseFile, savesList, patternImage,
} from './page.mjs';


// The windows every state is seen in: a desktop one in the light scheme, and the narrowest
// supported one and a phone's in the dark.
const looks = [
  { width: 1000, scheme: 'light' },
  { width: 320, scheme: 'dark' },
  { width: 375, scheme: 'dark' },
];

async function setLook(page, { width, scheme }) {
  await page.setViewportSize({ width, height: 900 });
  await page.emulateMedia({ colorScheme: scheme });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// What axe-core finds on the page as it is, one line per rule and element.
async function axeFinds(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.evaluate(fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8'));
  }
  return page.evaluate(async () => {
    const { violations } = await window.axe.run(document, { resultTypes: ['violations'] });
    return violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}: ${n.failureSummary}`));
  });
}

// How the page fits its window: the document's overflow, the list's rows, the bars and the
// console's scale line.
function layout(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const box = (e) => e.getBoundingClientRect();
    const rows = [...document.querySelectorAll('#saves tbody tr')].map((tr) => {
      const cells = [...tr.children].map(box);
      return {
        stacked: cells.every((c, i) => i === 0 || c.top >= cells[i - 1].bottom - 1),
        inside: cells.every((c) => c.right <= root.clientWidth + 0.5),
      };
    });
    const bars = [...document.querySelectorAll('#transfers progress')].map((p) => box(p).width);
    const log = document.getElementById('console');
    const text = log.textContent;
    const scale = text.indexOf('[             25%');
    let scaleLines = 0;
    if (scale >= 0) {
      const range = document.createRange();
      const node = log.firstChild;
      range.setStart(node, scale);
      range.setEnd(node, scale + 66);
      scaleLines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    }
    const background = getComputedStyle(document.body).backgroundColor.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
    return {
      overflow: root.scrollWidth - root.clientWidth,
      rows,
      bars,
      scaleLines,
      light: (0.2126 * background[0] + 0.7152 * background[1] + 0.0722 * background[2]) / 255,
      colorScheme: getComputedStyle(root).colorScheme,
    };
  });
}

// The state as every look shows it: nothing axe-core finds, no sideways scroll, and on a narrow
// window the list's rows as cards, the bars at a readable width and the scale line on one line.
async function seeInEveryLook(page, state, problems) {
  for (const look of looks) {
    await setLook(page, look);
    const where = `${state} at ${look.width} px, ${look.scheme}`;
    for (const found of await axeFinds(page)) problems.push(`${where}: ${found}`);
    const seen = await layout(page);
    if (seen.overflow > 0) problems.push(`${where}: the document is ${seen.overflow} px wider than the window`);
    if (!/dark/.test(seen.colorScheme)) problems.push(`${where}: color-scheme is "${seen.colorScheme}"`);
    if ((look.scheme === 'dark') !== (seen.light < 0.3)) problems.push(`${where}: the background's lightness is ${seen.light.toFixed(2)}`);
    if (look.width < 600) {
      seen.rows.forEach((row, i) => {
        if (!row.stacked) problems.push(`${where}: row ${i + 1} of the list is not a card`);
        if (!row.inside) problems.push(`${where}: row ${i + 1} of the list runs past the window`);
      });
      for (const width of seen.bars) {
        if (width < look.width / 2) problems.push(`${where}: a progress bar ${Math.round(width)} px wide`);
      }
      if (seen.scaleLines > 1) problems.push(`${where}: the bar's scale line wraps onto ${seen.scaleLines} lines`);
    }
  }
  await setLook(page, looks[0]);
}

function showsNothingWrong(problems) {
  assert.deepEqual(problems, [], problems.join('\n'));
}

// A run in progress, the cancelled result, both questions of a restore and the declined result.
webCase('look_runs_in_every_state', async (t) => {
  // Each turnaround 8 ms longer: a read lasts several seconds, time to see the page in it.
  const s = await session(t, { simArgs: ['--latency-us', 8000] });
  const { page } = s;
  const problems = [];
  await seeInEveryLook(page, 'idle, no port', problems);
  await connect(page);
  await seeInEveryLook(page, 'idle', problems);

  await button(page, 'Back up').click();
  await untilProgress(page, 'Backing up', 0.02);
  await seeInEveryLook(page, 'running', problems);
  assert.equal(await page.locator('#result[data-outcome]').count(), 0, 'the run ended before the page was seen in it');
  await button(page, 'Cancel').click();
  await runEnd(page);
  await seeInEveryLook(page, 'cancelled', problems);

  await chooseFile(page, 'Save file to restore', 'big.sav', patternImage(2, 40000));
  await button(page, 'Continue').waitFor();
  await seeInEveryLook(page, 'oversize question', problems);
  await button(page, 'Continue').click();
  await button(page, 'Write the save').waitFor();
  await seeInEveryLook(page, 'confirm question', problems);
  await button(page, 'Abort').click();
  await runEnd(page);
  await seeInEveryLook(page, 'declined', problems);
  showsNothingWrong(problems);
});

// Every width from the narrowest up: the document no wider than the window.
async function fitsEveryWidth(page, state, problems) {
  for (let width = 320; width <= 1200; width += 40) {
    await page.setViewportSize({ width, height: 900 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    if (overflow > 0) problems.push(`${state} at ${width} px: the document is ${overflow} px wider than the window`);
  }
  await setLook(page, looks[0]);
}

// A completed backup and restore and the list with their saves, a failed verify, the delete
// question, and the page in Japanese.
webCase('look_results_and_list_in_every_state', async (t) => {
  const s = await session(t);
  const { page } = s;
  const problems = [];
  await connect(page);
  await button(page, 'Back up').click();
  assert.equal((await runEnd(page)).outcome, 'success');
  await seeInEveryLook(page, 'backed up, the list with a save', problems);
  // The cartridge's own save written back: the safety backup's name is the list's longest.
  await chooseFile(page, 'Save file to restore', 'the_same_save_as_on_the_cartridge.sav', s.chip);
  await button(page, 'Write the save').click();
  assert.equal((await runEnd(page)).outcome, 'success');
  await seeInEveryLook(page, 'restored, the list with saves', problems);
  await fitsEveryWidth(page, 'the list with saves', problems);

  const other = new Uint8Array(s.chip);
  other[0x0100] ^= 0x01;
  await chooseFile(page, 'Save file to verify', 'other.sav', other);
  assert.equal((await runEnd(page)).outcome, 'failure');
  await seeInEveryLook(page, 'failed', problems);

  await savesList(page).getByRole('button', { name: /^Delete / }).first().click();
  await page.getByRole('dialog').waitFor();
  await seeInEveryLook(page, 'delete question', problems);
  await button(page, 'Keep').click();

  await button(page, '日本語').click();
  await page.locator('html[lang="ja"]').waitFor();
  await seeInEveryLook(page, 'in Japanese', problems);
  await fitsEveryWidth(page, 'in Japanese', problems);
  showsNothingWrong(problems);
});

// --- Keyboard and screen reader -------------------------------------------------------------

// Records, in the page, where the focus is at every change of the document and every frame, and
// each new text of a live region (what a screen reader announces).
function watch(page) {
  return page.evaluate(() => {
    const trail = [];
    const said = [];
    const describe = (e) => {
      if (!e || e === document.body) return 'body';
      if (e.closest('#question')) return 'question';
      if (e.closest('dialog')) return 'dialog';
      if (e.closest('#saves')) return 'list';
      return `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ''}[${e.getAttribute('role') || ''}]`;
    };
    const note = () => {
      const now = describe(document.activeElement);
      if (trail[trail.length - 1] !== now) trail.push(now);
    };
    const liveRoles = ['status', 'log', 'alert', 'timer', 'marquee'];
    // The region a node is in, and whether it is silenced (aria-live="off"): a silenced region's
    // text changes unsaid, and is no news when it speaks again.
    const regionOf = (node) => {
      for (let e = node.nodeType === 1 ? node : node.parentElement; e; e = e.parentElement) {
        const live = e.getAttribute('aria-live');
        const role = liveRoles.includes(e.getAttribute('role')) || e.tagName === 'OUTPUT';
        if (live === 'off') return role ? { region: e, silent: true } : null;
        if (live || role) return { region: e, silent: false };
      }
      return null;
    };
    const last = new Map();
    new MutationObserver((records) => {
      note();
      const regions = new Map();
      for (const found of records.map((r) => regionOf(r.target)).filter(Boolean)) regions.set(found.region, found.silent);
      for (const [region, silent] of regions) {
        // A hidden region says nothing, whatever text it holds.
        const text = region.checkVisibility() ? region.textContent.trim() : '';
        if (text !== (last.get(region) || '')) {
          last.set(region, text);
          if (text && !silent) said.push({ region: region.id || region.getAttribute('role'), text });
        }
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    document.addEventListener('focusin', note);
    document.addEventListener('focusout', () => setTimeout(note));
    const frame = () => {
      note();
      requestAnimationFrame(frame);
    };
    frame();
    window.__look = { trail, said };
  });
}

const marks = (page) => page.evaluate(() => ({ trail: window.__look.trail.length, said: window.__look.said.length }));
const since = (page, mark) => page.evaluate((m) => ({
  trail: window.__look.trail.slice(m.trail - 1),
  said: window.__look.said.slice(m.said),
}), mark);

// Where the focus went from the press of a starter to the run's end, and what was announced.
async function keyedRun(page, press, during = async () => {}) {
  const mark = await marks(page);
  await press();
  await during();
  const end = await runEnd(page);
  await page.waitForTimeout(100);
  return { end, ...(await since(page, mark)) };
}

function focusedLike(run, what, middle) {
  const { trail } = run;
  assert.ok(!trail.slice(1).includes('body'), `${what}: the focus fell to the page body: ${trail.join(' > ')}`);
  assert.equal(trail[trail.length - 1], 'div#result[status]', `${what}: the focus at the end: ${trail.join(' > ')}`);
  for (const step of middle) {
    assert.ok(trail.includes(step), `${what}: the focus never went to ${step}: ${trail.join(' > ')}`);
  }
}

// The run's start and its end, announced once each by the result's region, nothing else.
function announcedOnce(run, what) {
  const texts = run.said.map((s) => `${s.region}: ${s.text}`);
  assert.equal(run.said.length, 2, `${what}: announced ${texts.length} times: ${texts.slice(0, 6).join(' | ')}`);
  assert.ok(run.said.every((s) => s.region === 'result'), `${what}: ${texts.join(' | ')}`);
  assert.equal(run.said[1].text, run.end.text, `${what}: the last announcement is not the result`);
}

webCase('look_keyboard_focus_and_announcements', async (t) => {
  const s = await session(t);
  const { page } = s;
  await watch(page);
  const connected = await marks(page);
  await connect(page);
  const port = (await since(page, connected)).said;
  assert.ok(port.some((s) => s.text.includes('0403:6001')), `the port's ids are not announced: ${JSON.stringify(port)}`);

  const backup = await keyedRun(page, async () => {
    await button(page, 'Back up').focus();
    await page.keyboard.press('Enter');
  });
  assert.equal(backup.end.outcome, 'success');
  focusedLike(backup, 'Back up (Enter)', []);
  announcedOnce(backup, 'Back up');

  const check = await keyedRun(page, async () => {
    await button(page, 'Check the cartridge').focus();
    await page.keyboard.press(' ');
  });
  assert.equal(check.end.outcome, 'success', check.end.text);
  focusedLike(check, 'Check the cartridge (Space)', []);
  announcedOnce(check, 'Check the cartridge');

  const restore = await keyedRun(page, async () => {
    await button(page, 'Save file to restore').focus();
    await chooseFile(page, 'Save file to restore', 'game.sav', patternImage(3));
  }, async () => {
    await button(page, 'Write the save').waitFor();
    await button(page, 'Write the save').focus();
    await page.keyboard.press('Enter');
  });
  assert.equal(restore.end.outcome, 'success', restore.end.text);
  focusedLike(restore, 'Write the save (Enter)', ['question']);
  // The question comes in the run: the focus goes to it, then back to the run's status.
  const asked = restore.trail.indexOf('question');
  assert.ok(restore.trail.slice(asked).includes('div#result[status]'), restore.trail.join(' > '));

  // A change of language draws every region again in the new language, and announces none of it.
  for (const lang of ['日本語', 'English']) {
    const mark = await marks(page);
    await button(page, lang).click();
    await page.waitForTimeout(400);
    const { said } = await since(page, mark);
    assert.deepEqual(said, [], `the switch to ${lang} announced ${JSON.stringify(said)}`);
  }

  // Delete one of the two saves, then the last one: the focus stays in the list's section.
  for (const left of [1, 0]) {
    const mark = await marks(page);
    await savesList(page).getByRole('button', { name: /^Delete / }).first().focus();
    await page.keyboard.press('Enter');
    await button(page, 'Delete').focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => document.querySelectorAll('#saves tbody tr').length === n, left);
    await page.waitForTimeout(100);
    const { trail } = await since(page, mark);
    assert.ok(!trail.slice(1).includes('body'), `after a Delete: ${trail.join(' > ')}`);
    const at = await page.evaluate(() => document.activeElement.closest('section')?.getAttribute('aria-labelledby'));
    assert.equal(at, 'saves-title', `after a Delete the focus is out of the list's section: ${trail.join(' > ')}`);
  }
});
