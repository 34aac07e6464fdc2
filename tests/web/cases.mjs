// The page's cases in Chromium against the virtual TarsellBox: backups, restores, verifies and the
// rig's own contract. Each webCase is one CTest test.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  webCase, session, button, untilProgress, connect, runEnd, consoleText, withoutSlowNote, namedIn, listedSaves,
  rowText, download, crcOf, writeTemp, chooseFile, restore, oneRead, plainWrite, joinTransfers,
  hostSpeeds, backedUp, startBox, startServer, startBrowser, workDir, expected, patternImage,
  sameBytes, commandsFrom, kRevE, kLuma, kFirmware, kSaveSize,
} from './page.mjs';

webCase('backup_revE', async (t) => {
  const { s, end, log, name } = await backedUp(t, { board: kRevE, chip: patternImage(11) });
  assert.equal(end.outcome, 'success', `${end.text}\n${log}`);
  assert.match(name, /^Wonderswan_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.sav$/);
  assert.equal(log, expected('banner', 'backup') + expected('start-up', kRevE, kFirmware) + expected('backup-flow', name));
  assert.equal(withoutSlowNote(end.text), `Completed: the backup is kept as ${name}.`);
  assert.deepEqual(await listedSaves(s.page), [name]);
  assert.ok(sameBytes(await download(s.page, s.dir, name), s.chip), 'the download differs from the chip');
  assert.ok((await rowText(s.page, name)).includes(crcOf(s.dir, s.chip)), 'the row shows another CRC-32');
  if (process.env.WS_WEB_SCREENSHOT) {
    await s.page.screenshot({ path: process.env.WS_WEB_SCREENSHOT, fullPage: true });
  }
  // The port opened as the POSIX back end opens it, the last time at the fast speed.
  const opens = await s.page.evaluate(() => window.__serialDouble.opens);
  assert.deepEqual(opens.map((o) => o.baudRate).slice(-1), [1700000]);
  for (const o of opens) {
    assert.deepEqual([o.dataBits, o.stopBits, o.parity, o.flowControl], [8, 1, 'none', 'none']);
  }
  // The list outlives a reload, with the same bytes.
  await s.page.reload();
  assert.deepEqual(await listedSaves(s.page), [name]);
  assert.ok(sameBytes(await download(s.page, s.dir, name), s.chip), 'the kept file changed over the reload');

  const { commands, wire } = await s.box.stop();
  // The start-up at 1 000 000 baud, the speed switch, everything after it at 1 700 000.
  assert.deepEqual(hostSpeeds(wire), [1000000, 1700000]);
  assert.ok(commands.includes('>') && commands.indexOf('>') < commands.indexOf('A10000'), 'no speed switch before the reads');
  assert.deepEqual(commandsFrom(commands, 'A10000'), joinTransfers(oneRead(), oneRead()));
});

webCase('backup_luma', async (t) => {
  const { s, end, log, name } = await backedUp(t, { board: kLuma, chip: patternImage(12) });
  assert.equal(end.outcome, 'success', `${end.text}\n${log}`);
  assert.equal(log, expected('banner', 'backup') + expected('start-up', kLuma, kFirmware) + expected('backup-flow', name));
  assert.ok(sameBytes(await download(s.page, s.dir, name), s.chip), 'the download differs from the chip');
  const { commands, wire } = await s.box.stop();
  assert.deepEqual(hostSpeeds(wire), [1000000], 'the LUMA board stays at 1 000 000 baud');
  // The LED steps in the first read only, each after its chunk's continue byte.
  const stream = commandsFrom(commands, '83');
  const guard = stream[2];
  assert.match(guard, /^#.{7}$/, 'no LED step after the first chunk');
  const first = expected('luma-read', guard).trim().split('\n');
  assert.deepEqual(stream, joinTransfers(first, oneRead()));
});

webCase('backup_reads_differ', async (t) => {
  // The second read finds one byte inverted: a contact that fails now and then.
  const { s, end, log } = await backedUp(t, { simArgs: ['--flip-in-read', 1, '--flip-address', '12345'] });
  assert.equal(end.outcome, 'failure', log);
  const incomplete = namedIn(log, 'The first read is in ');
  assert.match(incomplete, /_incomplete\.sav$/);
  const second = new Uint8Array(s.chip);
  second[0x2345] ^= 0xff;
  const report = '1 of 32768 bytes differ, the first at address 0x12345.\n  0x12345-0x12345\n';
  assert.ok(log.endsWith(expected('reads-differ', report, writeTemp(s.dir, 'first', s.chip),
    writeTemp(s.dir, 'second', second), incomplete)), log);
  // No good name: only the incomplete file, holding the first read.
  assert.equal(withoutSlowNote(end.text), 'Mismatch: 1 of 32768 bytes differ, the first at address 0x12345 (differing: 0x12345-0x12345). ' +
    `The second read differs from the first: clean the cartridge's contacts and back up again. The first read is kept as ${incomplete}.`);
  assert.deepEqual(await listedSaves(s.page), [incomplete]);
  assert.ok(sameBytes(await download(s.page, s.dir, incomplete), s.chip));
});

// --- Restores ------------------------------------------------------------------------------

webCase('restore', async (t) => {
  const old = patternImage(21), file = patternImage(22);
  const s = await session(t, { chip: old });
  await connect(s.page);
  await chooseFile(s.page, 'Save file to restore', 'game.sav', file);
  await s.page.getByText('Press y to continue or any other key to abort.').first().waitFor();
  await button(s.page, 'Write the save').click();
  const end = await runEnd(s.page);
  const log = await consoleText(s.page);
  assert.equal(end.outcome, 'success', `${end.text}\n${log}`);
  const kept = namedIn(log, "Keeping the cartridge's save in ");
  assert.match(kept, /^Wonderswan_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_before_restore\.sav$/);
  assert.equal(log, expected('banner', 'restore') + expected('start-up', kRevE, kFirmware) + expected('restore-flow', 'game.sav', kept));
  assert.equal(withoutSlowNote(end.text), 'Completed: the cartridge holds game.sav.');
  assert.deepEqual(await listedSaves(s.page), [kept]);
  assert.ok(sameBytes(await download(s.page, s.dir, kept), old), 'the safety backup does not hold the old save');
  const { chip, commands } = await s.box.stop();
  assert.ok(sameBytes(chip, file), 'the chip does not hold the file');
  assert.deepEqual(commandsFrom(commands, 'A10000'), joinTransfers(oneRead(), oneRead(), plainWrite(), oneRead()));
});

webCase('restore_oversized_file', async (t) => {
  const old = patternImage(31), file = patternImage(32, 40000);
  const s = await session(t, { chip: old });
  await connect(s.page);
  await chooseFile(s.page, 'Save file to restore', 'big.sav', file);
  await button(s.page, 'Continue').click();
  await button(s.page, 'Write the save').click();
  const end = await runEnd(s.page);
  const log = await consoleText(s.page);
  assert.equal(end.outcome, 'success', `${end.text}\n${log}`);
  assert.ok(log.includes(expected('oversized', 'big.sav')), log);
  const { chip } = await s.box.stop();
  assert.ok(sameBytes(chip, file.slice(0, kSaveSize)), 'the chip does not hold the first 32 KiB');
});

webCase('restore_declined', async (t) => {
  const old = patternImage(41);
  const s = await session(t, { chip: old });
  await connect(s.page);
  await restore(s.page, 'game.sav', patternImage(42), 'Abort');
  assert.deepEqual(await runEnd(s.page), { outcome: 'success', text: 'Declined: nothing was written to the cartridge.' });
  assert.deepEqual(await listedSaves(s.page), [], 'a safety backup for a declined restore');
  const { chip, commands } = await s.box.stop();
  assert.ok(sameBytes(chip, old));
  assert.deepEqual(commandsFrom(commands, '80'), ['80'], 'sent after the prompt');
});

webCase('restore_unplugged_during_write', async (t) => {
  const old = patternImage(51);
  // The box goes away as the write's 101st frame begins.
  const s = await session(t, { chip: old, simArgs: ['--fault-transfer', 2, '--hangup-inside', 100] });
  await connect(s.page);
  await restore(s.page, 'game.sav', patternImage(52));
  const end = await runEnd(s.page);
  const log = await consoleText(s.page);
  assert.equal(end.outcome, 'failure', log);
  const kept = namedIn(log, "Keeping the cartridge's save in ");
  assert.ok(log.endsWith('\n\nThe device was disconnected after 6400 of 32768 bytes.\n' +
    'The save on the cartridge is incomplete.\n' + expected('earlier-save', kept)), log);
  assert.equal(withoutSlowNote(end.text), 'The device was disconnected after 6400 of 32768 bytes: the save on the cartridge is incomplete. ' +
    `The cartridge's earlier save is kept as ${kept}.`);
  assert.deepEqual(await listedSaves(s.page), [kept]);
  assert.ok(sameBytes(await download(s.page, s.dir, kept), old), 'the safety backup does not hold the old save');
});

// Cancel in each of the restore's four transfers: the stop byte and the power-off after the
// last command, no frame after them, the run over.
webCase('restore_cancel_in_each_transfer', async (t) => {
  const steps = [
    { label: "Keeping the cartridge's save", transfer: 0 },
    { label: 'Checking the backup with a second read', transfer: 1 },
    { label: 'Restoring', transfer: 2 },
    { label: 'Checking the cartridge', transfer: 3 },
  ];
  for (const step of steps) {
    const old = patternImage(61);
    const sub = { cleanups: [], cleanup(f) { this.cleanups.push(f); } };
    try {
      // Each turnaround 2 ms longer: the transfer lasts a few seconds, time to press Cancel in it.
      const s = await session(sub, { chip: old, simArgs: ['--latency-us', 2000] });
      await connect(s.page);
      await restore(s.page, 'game.sav', patternImage(62));
      await untilProgress(s.page, step.label, 0.05);
      await button(s.page, 'Cancel').click();
      await runEnd(s.page);
      await s.page.waitForTimeout(300);
      const { commands, chip } = await s.box.stop();
      const begun = commands.filter((c) => c === '83' || c === 'A10000').length;
      const stop = commands.lastIndexOf('0');
      assert.deepEqual(commands.slice(stop), ['0', '.'], `${step.label}: stop and power-off last`);
      assert.ok(!commands.slice(stop).includes('84'), `${step.label}: a frame after the stop`);
      if (step.transfer < 2) {
        assert.ok(sameBytes(chip, old), `${step.label}: the chip was written`);
        assert.ok(!commands.includes('84'), `${step.label}: frames sent`);
      }
      const reads = commands.filter((c) => c === '83').length;
      const frames = commands.filter((c) => c === '84').length;
      const expectedReads = [1, 2, 2, 3][step.transfer];
      assert.equal(reads, expectedReads, `${step.label}: cancelled in another transfer (${begun})`);
      assert.ok(step.transfer === 2 ? frames > 0 && frames < 512 : frames === (step.transfer === 3 ? 512 : 0),
        `${step.label}: ${frames} frames`);
    } finally {
      for (const f of sub.cleanups.reverse()) await f();
      // run.mjs checks only the case's own t: each session's page errors count as well.
      t.problems.push(...(sub.problems || []).map((p) => `${step.label}: ${p}`));
    }
  }
});

// --- Verify -----------------------------------------------------------------------------------

webCase('verify_match_and_mismatch', async (t) => {
  const s = await session(t, { chip: patternImage(71) });
  await connect(s.page);
  await chooseFile(s.page, 'Save file to verify', 'same.sav', s.chip);
  let end = await runEnd(s.page);
  let log = await consoleText(s.page);
  assert.equal(end.outcome, 'success', log);
  assert.ok(log.endsWith(expected('verify-match', 'same.sav', writeTemp(s.dir, 'same.sav', s.chip))), log);
  assert.equal(withoutSlowNote(end.text), `Match: the cartridge holds same.sav (CRC-32 ${crcOf(s.dir, s.chip)}).`);

  const other = new Uint8Array(s.chip);
  other[0x0100] ^= 0x01;
  other[0x7fff] ^= 0x80;
  await chooseFile(s.page, 'Save file to verify', 'other.sav', other);
  await s.page.locator('#result[data-outcome]').waitFor({ state: 'detached', timeout: 30000 }).catch(() => {});
  end = await runEnd(s.page);
  log = await consoleText(s.page);
  assert.equal(end.outcome, 'failure', log);
  const report = '2 of 32768 bytes differ, the first at address 0x10100.\n  0x10100-0x10100\n  0x17FFF-0x17FFF\n';
  assert.ok(log.endsWith(expected('verify-mismatch', report, writeTemp(s.dir, 'other.sav', other),
    writeTemp(s.dir, 'chip.bin', s.chip))), log);
  assert.equal(withoutSlowNote(end.text), 'Mismatch: 2 of 32768 bytes differ, the first at address 0x10100 (differing: 0x10100-0x10100, 0x17FFF-0x17FFF).');
  assert.deepEqual(await listedSaves(s.page), [], 'the verify keeps no file');
  const { chip } = await s.box.stop();
  assert.ok(sameBytes(chip, s.chip));
});

// --- The rig itself, on its own page: the double keeps Chromium's contract ---------------------

webCase('rig_double_keeps_the_web_serial_contract', async (t) => {
  const dir = workDir();
  const box = await startBox(dir, { board: kRevE, chip: patternImage(1) });
  t.cleanup(() => box.stop());
  const server = await startServer({ root: path.join(path.dirname(new URL(import.meta.url).pathname), 'fixture'), device: box.link });
  t.cleanup(() => server.stop());
  const browser = await startBrowser(dir, { seed: 7 });
  t.cleanup(() => browser.close());
  t.problems = browser.problems;
  const { page } = browser;
  await page.goto(server.url);
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.locator('#port-ids').filter({ hasText: '0403:6001' }).waitFor();

  const seen = await page.evaluate(async () => {
    const port = window.port;
    const out = {};
    out.granted = (await navigator.serial.getPorts()).length;
    await port.open({ baudRate: 1000000, dataBits: 8, stopBits: 1, parity: 'none', flowControl: 'none', bufferSize: 16 });
    out.secondOpen = await port.open({ baudRate: 1000000 }).then(() => 'opened', (e) => e.name);
    await port.setSignals({ dataTerminalReady: true, requestToSend: true });
    const writer = port.writable.getWriter();
    let reader = port.readable.getReader();
    const readBytes = async (n) => {
      const got = [], sizes = [];
      while (got.length < n) {
        const { value } = await reader.read();
        sizes.push(value.length);
        got.push(...value);
      }
      return { got, sizes };
    };
    const send = (text) => writer.write(new Uint8Array([...text].map((c) => c.charCodeAt(0))));
    // The discovery's probe: stop byte, then the cartridge-mode and board-revision queries.
    await send('0C');
    out.cartMode = (await readBytes(1)).got;
    await send('h');
    out.board = (await readBytes(1)).got;
    // A streamed read of one chunk, stopped: 64 bytes in pieces of at most bufferSize.
    await send('A10000\0');
    await writer.write(new Uint8Array([0x83]));
    const chunk = await readBytes(64);
    await send('0');
    out.chunk = { length: chunk.got.length, sizes: chunk.sizes };
    // A reply left unread is gone after cancel(), and a new reader reads on.
    await send('h');
    await new Promise((r) => setTimeout(r, 300));
    await reader.cancel();
    reader = port.readable.getReader();
    await send('V');
    out.afterCancel = (await readBytes(1)).got;
    out.closeLocked = await port.close().then(() => 'closed', (e) => e.name);
    reader.releaseLock();
    writer.releaseLock();
    await port.close();
    out.closed = port.readable === null;
    // Open again; the box then goes away under a pending read.
    await port.open({ baudRate: 1000000 });
    window.events = [];
    port.addEventListener('disconnect', () => window.events.push('port'));
    navigator.serial.addEventListener('disconnect', (e) => window.events.push(e.target === port ? 'serial' : 'serial, other target'));
    window.pending = port.readable.getReader().read().then(() => 'read', (e) => e.name);
    return out;
  });
  assert.deepEqual(seen.granted, 1);
  assert.equal(seen.secondOpen, 'InvalidStateError');
  assert.deepEqual(seen.cartMode, [1]);
  assert.deepEqual(seen.board, [kRevE]);
  assert.equal(seen.chunk.length, 64);
  assert.ok(seen.chunk.sizes.length > 1 && seen.chunk.sizes.every((n) => n >= 1 && n <= 16), `${seen.chunk.sizes}`);
  assert.deepEqual(seen.afterCancel, [kFirmware], 'the reply left unread reached the new reader');
  assert.equal(seen.closeLocked, 'TypeError');
  assert.ok(seen.closed);

  const { commands, wire } = await box.stop();
  assert.equal(await page.evaluate(() => window.pending), 'NetworkError');
  await page.waitForFunction(() => window.events.length >= 2);
  assert.deepEqual(await page.evaluate(() => window.events), ['port', 'serial']);
  assert.deepEqual(commands, ['0', 'C', 'h', 'A10000', '83', '0', 'h', 'V']);
  assert.deepEqual(hostSpeeds(wire), [1000000]);
}, { site: false });
