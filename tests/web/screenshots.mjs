// The README's pictures of the page, made again from the built site against the virtual
// TarsellBox: make web-screenshots (after make build and make web), or node screenshots.mjs with
// the same environment as the web tests. Writes into docs/:
//   web.png             the page after a backup, 1000 px wide, light;
//   web-narrow-dark.png a restore's question, 375 px wide (a phone), dark;
//   web-ja.png          the page in Japanese after a backup, 1000 px wide, light.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, '..', '..');
const docs = path.join(top, 'docs');
const defaults = {
  WS_WEB_SITE: path.join(top, 'build-web', 'site'),
  WS_SIM: path.join(top, 'build', 'tarsellbox_sim'),
  WS_WEB_RIG: path.join(top, 'build', 'tests', 'web', 'ws_web_rig'),
  WS_WEB_EXPECTED: path.join(top, 'build', 'tests', 'web', 'ws_web_expected'),
};
for (const [name, value] of Object.entries(defaults)) {
  process.env[name] = process.env[name] || value;
}

// Chromium draws Japanese with whatever font fontconfig offers for it, boxes without one.
let japanese = '';
try {
  japanese = execFileSync('fc-list', [':lang=ja', 'family'], { encoding: 'utf8' }).trim();
} catch {
  japanese = '';
}
if (!japanese) {
  console.log('screenshots: no Japanese font (Debian package fonts-noto-cjk); nothing made');
  process.exit(1);
}

const { session, connect, button, chooseFile, patternImage } = await import('./page.mjs');

// The run's end in either language: its result's outcome shown, Cancel off again.
async function ended(page) {
  await page.locator('#result[data-outcome]').waitFor({ timeout: 120000 });
  await page.locator('#cancel:disabled').waitFor();
}

// The page down to the end of its list of saves in one picture (the help below it is text the
// README has too): the window as tall as the document, so that nothing scrolls.
async function picture(page, width, file) {
  await page.setViewportSize({ width, height: 900 });
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewportSize({ width, height });
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  const end = await page.evaluate(() => Math.ceil(document.getElementById('saves').closest('section').getBoundingClientRect().bottom) + 16);
  await page.screenshot({ path: path.join(docs, file), clip: { x: 0, y: 0, width, height: Math.min(height, end) } });
  console.log(`screenshots: docs/${file} (${width}x${Math.min(height, end)})`);
}

const t = { cleanups: [], cleanup(f) { this.cleanups.push(f); } };
try {
  const { page } = await session(t, { chip: patternImage(5) });
  await connect(page);
  await button(page, 'Back up').click();
  await ended(page);
  await picture(page, 1000, 'web.png');

  await page.emulateMedia({ colorScheme: 'dark' });
  await page.setViewportSize({ width: 375, height: 900 });
  await chooseFile(page, 'Save file to restore', 'game.sav', patternImage(6));
  await button(page, 'Write the save').waitFor();
  await picture(page, 375, 'web-narrow-dark.png');
  await button(page, 'Abort').click();
  await ended(page);

  await page.emulateMedia({ colorScheme: 'light' });
  await button(page, '日本語').click();
  await page.locator('html[lang="ja"]').waitFor();
  await page.getByRole('button', { name: 'バックアップ', exact: true }).click();
  await ended(page);
  await picture(page, 1000, 'web-ja.png');
} finally {
  for (const f of t.cleanups.reverse()) await f();
}
