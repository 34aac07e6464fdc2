// The page's port and its starters, and what it takes as input: the port chosen or not, unplugged
// and plugged in again, busy, mute; an insecure origin and a browser without Web Serial; file
// names that look like options, dropped files and folders, a tool that failed to load.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  webCase, session, button, connect, runEnd, consoleText, chooseFile, startBox, startServer,
  startBrowser, workDir, expected, patternImage, sameBytes, download, namedIn, kRevE, kFirmware,
} from './page.mjs';

const starterNames = ['Back up', 'Check the cartridge'];
const fileInputs = ['Save file to restore', 'Save file to verify'];

// Whether each starter can be used: the two buttons, the two buttons that choose a file, and the list's Restore
// and Verify of name (when given).
async function startersEnabled(page, name) {
  const states = [];
  for (const label of starterNames) states.push(await button(page, label).isEnabled());
  for (const label of fileInputs) states.push(await button(page, label).isEnabled());
  if (name) {
    for (const action of ['Restore', 'Verify']) {
      states.push(await button(page, `${action} ${name}`).isEnabled());
    }
  }
  return states;
}

async function untilStarters(page, enabled, name) {
  const want = (await startersEnabled(page, name)).map(() => enabled);
  for (let i = 0; i < 200; i++) {
    if (JSON.stringify(await startersEnabled(page, name)) === JSON.stringify(want)) return;
    await page.waitForTimeout(25);
  }
  assert.deepEqual(await startersEnabled(page, name), want, `the starters are not all ${enabled ? 'enabled' : 'disabled'}`);
}

const textOf = async (page, id) => ((await page.locator(`#${id}`).textContent()) || '').trim();

// Runs the backup although the page keeps its button disabled: what the tool itself says.
async function forcedBackup(page) {
  await page.evaluate(() => {
    const backup = document.getElementById('backup');
    backup.disabled = false;
    backup.click();
  });
  return runEnd(page);
}

// Files dropped onto the element of selector as a page script sees them (a DataTransfer of Files).
async function dropFiles(page, selector, files) {
  const transfer = await page.evaluateHandle((list) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([new Uint8Array(f.bytes)], f.name));
    return dt;
  }, files.map((f) => ({ name: f.name, bytes: [...f.bytes] })));
  const target = page.locator(selector);
  for (const type of ['dragenter', 'dragover', 'drop']) {
    await target.dispatchEvent(type, { dataTransfer: transfer });
  }
}

// Real paths dropped at the middle of the element of selector, as Chromium delivers them from the
// desktop: a folder arrives as a File that cannot be read, and as a directory entry.
async function dropPaths(page, selector, files) {
  const box = await page.locator(selector).boundingBox();
  const cdp = await page.context().newCDPSession(page);
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) {
    await cdp.send('Input.dispatchDragEvent', { type, ...at, data: { items: [], files, dragOperationsMask: 1 } });
  }
  await cdp.detach();
}

// --- The port and the starters ------------------------------------------------------------------

webCase('port_starters_follow_the_port', async (t) => {
  // The box sends stray bytes 50 ms after the backup's 0x80, inside the pause before its read.
  const s = await session(t, { simArgs: ['--stray-after', '80', '--stray-count', 3, '--stray-delay-ms', 50] });
  const { page } = s;
  // A save in the list: its Restore and Verify start runs too.
  await page.evaluate(async (bytes) => {
    const root = await navigator.storage.getDirectory();
    const handle = await root.getFileHandle('Wonderswan_2026-12-01_10-00-00.sav', { create: true });
    const writable = await handle.createWritable();
    await writable.write(new Uint8Array(bytes));
    await writable.close();
  }, [...patternImage(3)]);
  await page.reload();
  const kept = 'Wonderswan_2026-12-01_10-00-00.sav';
  await button(page, `Restore ${kept}`).waitFor();

  await untilStarters(page, false, kept);
  assert.equal(await textOf(page, 'start-why'), "Choose the reader's port with Connect before you start a run.");

  // The chooser closed without a choice says so, and leaves the starters off.
  await page.evaluate(() => {
    window.__serialDouble.cancelChooser = true;
  });
  await button(page, 'Connect').click();
  await page.locator('#port-note').filter({ hasText: 'No port was chosen' }).waitFor();
  assert.equal(await textOf(page, 'port-note'), 'No port was chosen: press Connect again and pick the TarsellBox in the list ' +
    '(in Firefox, first allow the site permission it offers to install).');
  await untilStarters(page, false, kept);
  // A permission refused (a site setting, a policy) is no chooser closed, in either language.
  for (const [lang, connectName, refused] of [
    ['English', 'Connect', "The browser does not let this page use serial ports: their permission was refused for this site, or a policy blocks them. Allow serial ports for this site in the browser's settings, then press Connect again."],
    ['日本語', '接続', 'ブラウザーがこのページにシリアルポートを使わせませんでした。このサイトへの許可が拒否されたか、ポリシーで禁止されています。ブラウザーの設定でこのサイトにシリアルポートを許可してから、もう一度「接続」を押してください。'],
  ]) {
    await button(page, lang).click();
    await page.evaluate(() => {
      window.__serialDouble.refuseChooser = true;
    });
    await button(page, connectName).click();
    await page.locator('#port-note').filter({ hasText: refused }).waitFor();
    assert.equal(await textOf(page, 'port-note'), refused);
  }
  // The note is drawn again in the other language, as every note is.
  const refusedNote = await page.evaluate(async () => (await import('./words.js')).words.en.chooserRefused);
  await button(page, 'English').click();
  assert.equal(await textOf(page, 'port-note'), refusedNote);
  await untilStarters(page, false, kept);

  await connect(page);
  await untilStarters(page, true, kept);
  assert.equal(await textOf(page, 'port-note'), '', 'the chooser note outlived a choice');
  assert.equal(await textOf(page, 'start-why'), '');

  // Unplugged: the starters go off and say why; plugged in again, the reader is taken up as it
  // comes back, without Connect.
  await page.evaluate(() => window.__serialDouble.unplug());
  await untilStarters(page, false, kept);
  assert.equal(await textOf(page, 'start-why'), 'The reader was unplugged: plug it in again, or choose its port again with Connect.');
  await page.evaluate(() => window.__serialDouble.plugIn());
  await page.locator('#port-ids').filter({ hasText: /^0403:6001$/ }).waitFor({ timeout: 60000 });
  await untilStarters(page, true, kept);

  // The backup on the port taken up: the strays that came before the read are dropped, and every
  // byte went out with DTR and RTS raised.
  await button(page, 'Back up').click();
  const end = await runEnd(page);
  const log = await consoleText(page);
  assert.equal(end.outcome, 'success', `${end.text}\n${log}`);
  const name = namedIn(log, 'Backing up Wonderswan save to ');
  assert.ok(sameBytes(await download(page, s.dir, name), s.chip), 'the backup is not the chip');
  const record = await page.evaluate(() => window.__serialDouble);
  assert.deepEqual(record.writeLines, [{ dataTerminalReady: true, requestToSend: true }], 'bytes went out with a modem line low');
  assert.deepEqual(record.lines, { dataTerminalReady: true, requestToSend: true });
});

// The result of the run that just ended, in English and then in Japanese: the sentence of key in
// that language's table with values (the first of its sentences when more follow).
async function endingIn(page, end, key, values = {}, more = false) {
  const words = await page.evaluate(async () => (await import('./words.js')).words);
  const fill = (text) => text.replace(/\{(\w+)\}/g, (all, name) => values[name]);
  const check = (text, lang) => (more ? assert.ok(text.startsWith(`${fill(words[lang][key])} `), `${key} in ${lang}: ${text}`)
    : assert.equal(text, fill(words[lang][key]), `${key} in ${lang}`));
  check(end.text, 'en');
  await button(page, '日本語').click();
  check((await page.locator('#result').textContent()).trim(), 'ja');
  await button(page, 'English').click();
}

// Each way a run ends before its transfer, and the ends the device makes, in the page's own
// sentence in both languages, with the browser's reason where it gave one; the console text is
// the tool's own.
webCase('port_tools_say_what_the_browser_says', async (t) => {
  const s = await session(t);
  const { page } = s;
  const opens = () => page.evaluate(() => window.__serialDouble.opens.length);
  const banner = expected('banner', 'backup');

  // No port chosen: the tool itself says so, and opens nothing.
  let end = await forcedBackup(page);
  assert.equal(end.outcome, 'failure');
  assert.equal(await consoleText(page), banner + expected('web-port', 'no-port'));
  assert.equal(await opens(), 0);
  await endingIn(page, end, 'outcomeNoPort');

  // Another tab or program holds the port: the browser's open fails with NetworkError. The one
  // port is tried once.
  await connect(page);
  await page.evaluate(() => {
    window.__serialDouble.device = '/nonexistent/ttyUSB9';
  });
  await button(page, 'Back up').click();
  end = await runEnd(page);
  assert.equal(end.outcome, 'failure');
  assert.equal(await consoleText(page), banner + expected('web-port', 'busy'));
  assert.equal(await opens(), 1);
  await endingIn(page, end, 'outcomePortBusy', { reason: 'NetworkError: Failed to open serial port.' });

  // A reader that never answers: tried at both speeds, then the browser's words.
  // The port's other end handed to a box of its own, started with these faults.
  const boxOnThePort = async (args) => {
    const box = await startBox(workDir(), { chip: patternImage(2), args });
    t.cleanup(() => box.stop());
    await page.evaluate((link) => {
      window.__serialDouble.device = link;
    }, box.link);
  };
  await boxOnThePort(['--mute']);
  await button(page, 'Back up').click();
  end = await runEnd(page);
  assert.equal(end.outcome, 'failure');
  assert.equal(await consoleText(page), banner + expected('web-port', 'no-answer'));
  assert.deepEqual((await page.evaluate(() => window.__serialDouble.opens)).slice(1).map((o) => o.baudRate), [1000000, 1700000]);
  await endingIn(page, end, 'outcomeNoDevice');

  // A board that never reports its revision, and one that streams a byte too many.
  for (const [args, key] of [[['--revision-silent', 10], 'outcomeNoRevision'], [['--stray-in-stream-after-chunk', 100], 'outcomeExtraBytes']]) {
    await boxOnThePort(args);
    await button(page, 'Back up').click();
    end = await runEnd(page);
    assert.equal(end.outcome, 'failure');
    // The extra bytes' file is said to be incomplete after it.
    await endingIn(page, end, key, {}, key === 'outcomeExtraBytes');
  }

  // A chosen file the browser cannot read: its reason, not the tool's "Permission denied".
  await page.evaluate(() => {
    File.prototype.slice = function locked(...range) {
      const part = Blob.prototype.slice.apply(this, range);
      if (this.name === 'locked.sav') {
        part.arrayBuffer = () => Promise.reject(new DOMException('The requested file could not be read.', 'NotReadableError'));
      }
      return part;
    };
  });
  await chooseFile(page, 'Save file to restore', 'locked.sav', patternImage(3));
  end = await runEnd(page);
  assert.equal(end.outcome, 'failure');
  assert.ok((await consoleText(page)).includes('File could not be opened: Permission denied'), await consoleText(page));
  await endingIn(page, end, 'outcomeFileUnreadable', { name: 'locked.sav', reason: 'NotReadableError: The requested file could not be read.' });

  // The reader unplugged.
  await page.evaluate(() => {
    window.__serialDouble.device = undefined;
    window.__serialDouble.unplug();
  });
  const before = await opens();
  end = await forcedBackup(page);
  assert.equal(end.outcome, 'failure');
  assert.equal(await consoleText(page), banner + expected('web-port', 'gone'));
  await endingIn(page, end, 'outcomePortGone');
  assert.equal(await opens(), before);
  const { commands } = await s.box.stop();
  assert.deepEqual(commands, [], 'the box heard from a run');
});

webCase('port_insecure_origin_and_no_web_serial', async (t) => {
  const dir = workDir();
  const server = await startServer({});
  t.cleanup(() => server.stop());
  const port = new URL(server.url).port;
  // One browser for both: name.test is a plain-http origin that is not this machine's own name.
  const browser = await startBrowser(dir, { absent: true }, { args: ['--host-resolver-rules=MAP name.test 127.0.0.1'] });
  t.cleanup(() => browser.close());
  t.problems = browser.problems;
  const { page } = browser;
  for (const [url, why, japanese] of [
    [`http://name.test:${port}/`, 'This page must be opened over https or from localhost: only there does the browser give it Web Serial.',
      'このページは https か localhost で開いてください。ブラウザーが Web Serial を使えるようにするのはその場合だけです。'],
    [server.url, 'This browser has no Web Serial. The page runs in Chrome, Edge or Opera on a computer, in Firefox 151 or later, ' +
      'and in Chrome 148 or later on Android; Safari and the browsers of iOS have none.',
    'このブラウザーには Web Serial がありません。このページが使えるのは、パソコンの Chrome、Edge、Opera と、Firefox 151 以降、' +
      'Android の Chrome 148 以降です。Safari と iOS のブラウザーにはありません。'],
  ]) {
    await page.goto(url);
    await page.locator('#no-serial').waitFor();
    assert.equal(await textOf(page, 'no-serial'), why, url);
    assert.ok(await button(page, 'Connect').isDisabled(), `${url}: Connect enabled`);
    await untilStarters(page, false);
    assert.equal(await textOf(page, 'start-why'), 'The runs need Web Serial, which the page does not have here.', url);
    await button(page, '日本語').click();
    assert.equal(await textOf(page, 'no-serial'), japanese, url);
    await button(page, 'English').click();
  }
});

// --- Input the page does not trust --------------------------------------------------------------

webCase('port_files_reach_the_tool_as_files', async (t) => {
  // Playwright's routes see only what the network serves: the site's service worker, which would
  // serve the module from its cache, is blocked.
  const s = await session(t, { chip: patternImage(81), browser: { serviceWorkers: 'block' } });
  const { page } = s;
  // The restore's module fails to load (both of its fetches) as the page loads and again at the
  // first restore: that run ends with a message, and the next one loads it again.
  let refused = 0;
  await page.route('**/ws_save_restore.wasm', (route) => {
    refused += 1;
    return route.abort();
  }, { times: 4 });
  await page.reload();
  for (const until = Date.now() + 20000; refused < 2 && Date.now() < until;) {
    await page.waitForTimeout(20);
  }
  assert.equal(refused, 2, 'the page did not fetch the module as it loaded');
  await connect(page);
  await chooseFile(page, 'Save file to restore', 'game.sav', patternImage(82));
  let end = await runEnd(page);
  assert.equal(end.outcome, 'failure');
  assert.notEqual(end.text, '', 'no word of the failure');
  assert.ok(refused > 0, 'the module was never fetched');
  // Chromium logs each refused fetch: those are this case's own doing.
  const provoked = 'console error: Failed to load resource: net::ERR_FAILED';
  assert.equal(t.problems.filter((p) => p === provoked).length, refused);
  t.problems.splice(0, t.problems.length, ...t.problems.filter((p) => p !== provoked));

  // An instance that fails as it starts ends its run too.
  await page.evaluate(() => {
    const instantiate = WebAssembly.instantiate;
    WebAssembly.instantiate = () => {
      WebAssembly.instantiate = instantiate;
      return Promise.reject(new Error('the instance could not start'));
    };
  });
  await button(page, 'Check the cartridge').click();
  end = await runEnd(page, 20000);
  assert.equal(end.outcome, 'failure');
  assert.notEqual(end.text, '', 'no word of the failure');

  // Names that are the tools' options reach them as files.
  for (const name of ['--help', '-h']) {
    await chooseFile(page, 'Save file to restore', name, patternImage(82));
    await button(page, 'Abort').click({ timeout: 20000 });
    end = await runEnd(page);
    const log = await consoleText(page);
    assert.ok(log.includes(`Going to write save from ${name}...`), `${name}:\n${log}`);
    assert.ok(!log.includes('Usage:'), `${name} was taken as an option`);
  }

  // A name that cannot be a file's name here is refused with a message; the page stays usable.
  await chooseFile(page, 'Save file to verify', 'saves/game.sav', s.chip);
  await page.locator('#run-note').filter({ hasText: 'saves/game.sav' }).waitFor({ timeout: 60000 });
  assert.equal(await textOf(page, 'run-note'), 'The file cannot be taken under the name "saves/game.sav": rename it and choose it again.');
  assert.ok(await button(page, 'Cancel').isDisabled(), 'the page is left running');

  await chooseFile(page, 'Save file to verify', '--version', s.chip);
  end = await runEnd(page);
  const log = await consoleText(page);
  assert.equal(end.outcome, 'success', log);
  assert.ok(log.endsWith(expected('verify-match', '--version', path.join(s.dir, 'chip.sav'))), log);
  assert.equal(await textOf(page, 'run-note'), '', 'the refusal outlived the next run');
});

webCase('port_drops', async (t) => {
  const s = await session(t, { chip: patternImage(91) });
  const { page } = s;
  const one = { name: 'same.sav', bytes: s.chip };

  // Before a port is chosen a drop starts nothing, and says why.
  await dropFiles(page, 'body', [one]);
  await page.locator('#run-note').filter({ hasText: 'Connect' }).waitFor({ timeout: 60000 });
  assert.equal(await textOf(page, 'run-note'), "Choose the reader's port with Connect before you start a run.");
  await connect(page);

  // Onto "Save file to verify": a verify.
  await dropFiles(page, '#verify-file', [one]);
  let end = await runEnd(page);
  let log = await consoleText(page);
  assert.equal(end.outcome, 'success', log);
  assert.ok(log.startsWith(expected('banner', 'verify')), log);
  assert.ok(log.endsWith(expected('verify-match', 'same.sav', path.join(s.dir, 'chip.sav'))), log);

  // Two files at once: none is taken.
  await dropFiles(page, 'body', [one, { name: 'other.sav', bytes: s.chip }]);
  await page.locator('#run-note').filter({ hasText: 'One file at a time' }).waitFor({ timeout: 60000 });
  assert.equal(await textOf(page, 'run-note'), 'One file at a time: 2 files were dropped, and none was taken.');
  // Drawn again in the other language, as every note is.
  await button(page, '日本語').click();
  assert.equal(await textOf(page, 'run-note'), 'ファイルは一度に1つだけです。2 個のファイルがドロップされたので、どれも使っていません。');
  await button(page, 'English').click();
  assert.ok(await button(page, 'Cancel').isDisabled(), 'a run started');

  // A drop during a run (the restore at its question) is not taken either.
  await chooseFile(page, 'Save file to restore', 'game.sav', s.chip);
  await button(page, 'Abort').waitFor();
  await dropFiles(page, 'body', [one]);
  await page.locator('#run-note').filter({ hasText: 'A run is going' }).waitFor({ timeout: 60000 });
  assert.equal(await textOf(page, 'run-note'), 'A run is going: drop the file again once it has ended.');
  await button(page, 'Abort').click();
  end = await runEnd(page);
  log = await consoleText(page);
  assert.ok(log.includes('Going to write save from game.sav...'), log);
  assert.equal((log.match(/TarsellBox - WS Adapter/g) || []).length, 1, 'two runs in one log');

  // A folder dropped onto the page: the restore says what the console tool says.
  const folder = path.join(s.dir, 'saves folder');
  fs.mkdirSync(folder);
  await dropPaths(page, '#console', [folder]);
  end = await runEnd(page);
  log = await consoleText(page);
  assert.equal(end.outcome, 'failure', log);
  assert.equal(log, expected('banner', 'restore') + expected('not-a-save', 'saves folder'));
  const { commands } = await s.box.stop();
  assert.ok(!commands.includes('84'), 'a frame was written');
});
