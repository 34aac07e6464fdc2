// Runs one case of the cases*.mjs files: node run.mjs NAME. Exit 0 when it passes, 1 when it
// fails, 77 (a CTest skip, one line) when what it needs is missing: the node modules (npm ci in
// tests/web), Chromium, or the site where emscripten is not installed.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const name = process.argv[2];
const skip = (why) => {
  console.log(`web test skipped: ${why}`);
  process.exit(77);
};

if (!['playwright-core', 'axe-core'].every((m) => fs.existsSync(path.join(here, 'node_modules', m)))) {
  skip('the node modules are missing (run npm ci in tests/web)');
}
const chromium = process.env.WS_CHROMIUM || '/usr/bin/chromium';
try {
  fs.accessSync(chromium, fs.constants.X_OK);
} catch {
  skip(`no Chromium at ${chromium} (Debian package chromium)`);
}
const { cases } = await import('./page.mjs');
// Every cases*.mjs registers its cases as it loads.
for (const file of fs.readdirSync(here).filter((f) => /^cases.*\.mjs$/.test(f)).sort()) {
  await import(`./${file}`);
}
const c = cases.get(name);
if (!c) {
  console.log(`unknown case ${name}; the cases: ${[...cases.keys()].join(', ')}`);
  process.exit(2);
}
if (c.site && !fs.existsSync(path.join(process.env.WS_WEB_SITE || '', 'index.html'))) {
  let emcc = true;
  try {
    execFileSync('sh', ['-c', 'command -v emcc'], { stdio: 'ignore' });
  } catch {
    emcc = false;
  }
  if (!emcc) skip('emscripten not found, so make web built no site (Debian package emscripten)');
  console.log(`${process.env.WS_WEB_SITE}/index.html is missing: run make web`);
  process.exit(1);
}

const t = { cleanups: [], problems: [], cleanup(f) { this.cleanups.push(f); } };
let failed = null;
try {
  await c.run(t);
} catch (e) {
  failed = e;
}
for (const f of t.cleanups.reverse()) {
  try {
    await f();
  } catch (e) {
    failed = failed || e;
  }
}
if (!failed && t.problems.length > 0) {
  failed = new Error(`the page reported:\n${t.problems.join('\n')}`);
}
if (failed) {
  console.log(`FAILED ${name}: ${failed.stack || failed}`);
  process.exit(1);
}
console.log(`passed ${name}`);
process.exit(0);
