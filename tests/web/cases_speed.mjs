// The page's start: the tools ready before the click.
import assert from 'node:assert/strict';
import { webCase, session, button, connect, runEnd, consoleText } from './page.mjs';

webCase('tools_fetched_before_the_click', async (t) => {
  const s = await session(t);
  // A page of its own, watched from before it loads.
  const page = await s.browser.context.newPage();
  const fetched = [];
  page.on('requestfinished', (request) => {
    const name = new URL(request.url()).pathname.slice(1);
    if (/^ws_save_\w+\.(js|wasm)$/.test(name)) fetched.push(name);
  });
  page.on('pageerror', (e) => t.problems.push(`page error: ${e.message}`));
  await page.goto(s.server.url);
  const tools = ['ws_save_backup', 'ws_save_restore', 'ws_save_verify'];
  const all = tools.flatMap((tool) => [`${tool}.js`, `${tool}.wasm`]).sort();
  // Nothing clicked yet: every tool's script and module come with the page.
  const until = Date.now() + 15000;
  while (fetched.length < all.length && Date.now() < until) await page.waitForTimeout(50);
  assert.deepEqual([...fetched].sort(), all, 'the tools were not all fetched as the page loaded');
  // A run makes its instance from them: it fetches nothing again.
  await connect(page);
  await button(page, 'Back up').click();
  const end = await runEnd(page);
  assert.equal(end.outcome, 'success', await consoleText(page));
  assert.deepEqual([...fetched].sort(), all, 'the run fetched a tool again');
});
