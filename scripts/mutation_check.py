#!/usr/bin/env python3
"""Puts each listed plausible bug into the product code, one at a time, rebuilds and runs the
suite three times against it, and prints which tests failed in each run; the source is put back
after each, and once all have run the builds they touched are rebuilt from it. Run from a
checkout whose default preset is built (and, for the Windows entries, windows; for the page's,
web through make web): scripts/mutation_check.py [INDEX ...], where INDEX is the position of an
entry in MUTATIONS (0, 1, ...) or in WEB_MUTATIONS with a w before it (w0, w1, ...); none runs
them all. docs/reliability.md lists what it found.

An entry is a tuple (what the bug is, file, text, text put in its place, kind). The text must
occur exactly once in the file; give enough of the lines around it to make it so (a '\n' inside
the text is a line end). The kind chooses what is rebuilt and which tests run (BUILDS):
- None: the default preset; every test but the wine, fuzz, valgrind, package and docs labels.
- 'wine': the Windows cross-build and its zip; the wine label.
- 'web': the site (make web: its scripts copied from web/, the tools compiled for the browser);
  the web label.
- 'release': what the downloads are packed with (packaging/, the Windows resources, the install
  rules): the Windows, web and macOS builds; the release label. Entries in the page's scripts (web/*.js) and in the tools' browser code
  (tools/common/tool_web.cpp, the *_web.cpp back ends) are of this kind; they go in WEB_MUTATIONS."""
import os
import re
import subprocess
import sys

os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
# (what the bug is, file, text, text put in its place, 'wine' where only the Windows build has it)
MUTATIONS = [
 ('wake-up pause 50 ms cut to 0', 'device/link.cpp', 'set_mode(CMD_WAKE_UP);\n    delay_ms(50);', 'set_mode(CMD_WAKE_UP);\n    delay_ms(0);', None),
 ('DTR and RTS never raised (POSIX)', 'serial/rs232_posix.cpp', 'if (line == 0 && !modem_ioctl(fd, TIOCMBIS, TIOCM_DTR | TIOCM_RTS))', 'if (line == 0 && false && !modem_ioctl(fd, TIOCMBIS, TIOCM_DTR | TIOCM_RTS))', None),
 ('DTR and RTS never raised (Windows)', 'serial/rs232_common.cpp', 'dtr=on rts=on"', 'dtr=off rts=off"', 'wine'),
 ('200 ms pause before the reopen removed', 'tools/common/tool.cpp', 'com_close_port(cport_nr);\n        delay_ms(200);\n', 'com_close_port(cport_nr);\n', None),
 ('200 ms pause after 0x80 removed', 'device/transfer.cpp', '    delay_ms(preTransferPauseMs);\n', '    (void)preTransferPauseMs;\n', None),
 ('split chunk read again', 'device/transfer.cpp', '            have += got;\n', '            have = got;\n', None),
 ('DTR and RTS not asked for (Windows settings text without them)', 'serial/rs232_common.cpp', ' dtr=on rts=on"', '"', 'wine'),
 ('restore LED step 1170 -> 1024', 'device/transfer.cpp', '            led_progress_percent(done, LED_STEP);\n        }\n    }\n    return SAVE_WRITE_OK;', '            led_progress_percent(done, 1024);\n        }\n    }\n    return SAVE_WRITE_OK;', None),
 ('the verify\'s second read failing exits 1', 'tools/verify/main.cpp', 'if (!read_whole_save(secondRead, READ_LATER, "check")) {\n        tool_finish(VERIFY_TROUBLE);', 'if (!read_whole_save(secondRead, READ_LATER, "check")) {\n        tool_finish(VERIFY_DIFFERENT);', None),
 ('the second read\'s blank warning looks at the first read', 'tools/verify/main.cpp', '        warn_if_blank_read(secondRead);', '        warn_if_blank_read(firstRead);', None),
 ('"  ..." whenever 8 ranges are kept', 'tools/common/tool.cpp', '    if (diff.more) {\n        std::printf("  ...\\n");', '    if (diff.more || diff.range_count == DIFF_RANGES_KEPT) {\n        std::printf("  ...\\n");', None),
 ('the backup file\'s sync skipped', 'tools/common/save_file.cpp', '*error = tool_platform_sync_file(file);', '*error = 0;', None),
 ('the folder\'s sync after the rename skipped', 'tools/common/save_file.cpp', '    tool_platform_sync_folder();\n    if (left->name[0]) {', '    if (left->name[0]) {', None),
 ('the link() fallback never removes the incomplete name', 'tools/common/tool_posix.cpp', '        if (unlink(from) != 0) {\n            *kept = errno;\n        }\n        return 0;', '        return 0;', None),
 ('the write\'s stall bound counted from the start, not from the last byte taken', 'serial/rs232_posix.cpp', 'sent += static_cast<int>(n);\n            progress = StallClock::now();', 'sent += static_cast<int>(n);', None),
 ('a write or drain on a port marked stalled waits again (the failed flag read)', 'serial/rs232_posix.cpp', 'if (RS232_PortStalled(comport_number)) {\n        return 0;', 'if (RS232_PortFailed(comport_number)) {\n        return 0;', None),
 ('the drain takes an unchanged queue for progress', 'serial/rs232_posix.cpp', 'if (queued < before) {', 'if (queued <= before) {', None),
 ('the drain gives up without marking the port stalled', 'serial/rs232_posix.cpp', 'if (stall_ms_left(comport_number, progress) == 0) {\n            rs232_mark_stalled(comport_number);\n            return;', 'if (stall_ms_left(comport_number, progress) == 0) {\n            return;', None),
 ('the exit on a stalled port no longer drops the unsent output', 'tools/common/tool.cpp', '    drop_unsent_output();\n    std::exit(status);', '    std::exit(status);', None),
 ('the permission hint names the group of the owner\'s uid', 'tools/common/tool_posix.cpp', 'getgrgid_r(info.st_gid,', 'getgrgid_r(info.st_uid,', None),
 ('the backup\'s two reads compared but for the last byte', 'tools/common/flows.cpp', 'std::memcmp(firstRead, secondRead, SAVE_SIZE)', 'std::memcmp(firstRead, secondRead, SAVE_SIZE - 1)', None),
 ('the read-back compared but for the last byte', 'tools/common/flows.cpp', 'std::memcmp(readBack, image, SAVE_SIZE)', 'std::memcmp(readBack, image, SAVE_SIZE - 1)', None),
 ('the slow-transfer line after the key wait', 'tools/common/tool.cpp', '    if (save_transfer_was_slow()) {', '    read_one_letter();\n    if (save_transfer_was_slow()) {', None),
 ('the seconds shown are the last transfer\'s, not the sum', 'device/transfer.cpp', 'transferSeconds += seconds;', 'transferSeconds = seconds;', None),
 ('the write timed to its first frame, not its last', 'device/transfer.cpp', 'if (done == SAVE_SIZE) {\n            count_whole_transfer(started);', 'if (done == CHUNK_SIZE) {\n            count_whole_transfer(started);', None),
 ('the 200 ms pause also after a 0x80 not taken', 'device/transfer.cpp', '    if (link_stalled()) {\n        return;\n    }\n    delay_ms(preTransferPauseMs);', '    delay_ms(preTransferPauseMs);', None),
 ('slow when the transfers together pass 3 s', 'device/transfer.cpp', 'if (seconds > SLOW_TRANSFER_SECONDS) {', 'if (transferSeconds > SLOW_TRANSFER_SECONDS) {', None),
 ('the silence bound at 4 s', 'device/transfer.h', 'DEVICE_SILENCE_MS = 5000;', 'DEVICE_SILENCE_MS = 4000;', None),
 ('the silence bound at 15 s', 'device/transfer.h', 'DEVICE_SILENCE_MS = 5000;', 'DEVICE_SILENCE_MS = 15000;', None),
 ('bytes other than the acknowledgement do not restart the silence clock', 'device/transfer.cpp', '                return 0;\n            }\n            last_byte = TransferClock::now();\n', '                return 0;\n            }\n', None),
 ('a read\'s silence counted from the chunk\'s start, not from the last byte', 'device/transfer.cpp', 'if (got > 0) {\n                last_byte = TransferClock::now();\n            } else', 'if (got > 0) {\n            } else', None),
 ('an unplug during the second frame reported as nothing written', 'device/transfer.cpp', 'return done == 0 ? SAVE_WRITE_NOT_STARTED', 'return done <= CHUNK_SIZE ? SAVE_WRITE_NOT_STARTED', None),
 ('a reader unplugged at the revision query reported as giving no revision', 'tools/common/tool.cpp', '    if (RS232_PortFailed(cport_nr)) {\n        tool_outcome("disconnected");\n        std::printf("\\nThe device was disconnected.\\n");\n        return 1;\n    }\n    // A board that never gave', '    // A board that never gave', None),
 ('a SIGHUP ignored at start (nohup) caught all the same', 'tools/common/tool_posix.cpp', '== 0 && current.sa_handler != SIG_IGN) {', '== 0) {', None),
 ('no check at the finish that the incomplete name still names the file', 'tools/common/save_file.cpp', '    if (!tool_platform_names_file(incomplete, file)) {\n        left->name[0] = \'\\0\';\n        std::fclose(file);\n        return FINISH_REPLACED;\n    }\n', '', None),
 ('the incomplete name removed by name after the link, checked first', 'tools/common/tool_posix.cpp', '    int moved = own_error != 0 ? own_error : move_aside(from, own);\n    if (moved != 0) {\n        keep_name(left, from, moved);\n        return;\n    }\n    if (tool_platform_names_file(own, file)) {\n        if (unlink(own) != 0) {', '    (void)own_error;\n    if (tool_platform_names_file(from, file)) {\n        if (unlink(from) != 0) {', None),
 ('the naming not held off from the signals', 'tools/common/tool_posix.cpp', '        if (std::chrono::steady_clock::now() >= deadline) {', '        if (std::chrono::steady_clock::now() >= deadline - std::chrono::hours(1)) {', None),
 ('the good name not checked after the rename by name', 'tools/common/tool_posix.cpp', '    if (!tool_platform_names_file(to, file)) {\n        if (rename_new(to, from, &kept) != 0) {\n            keep_name(left, to, 0);\n        }\n        return NAME_LOST;\n    }\n', '', None),
 ('closed standard streams left closed', 'tools/common/tool.cpp', '    tool_platform_keep_standard_streams();\n', '', None),
 ('the signal path waits for the lock of standard output', 'tools/common/tool_posix.cpp', 'if (ftrylockfile(stdout) != 0) {', 'if (flockfile(stdout), false) {', None),
 ('the incomplete-name warning case-sensitive', 'tools/common/save_file.cpp', "        if (c >= 'A' && c <= 'Z') {", "        if (false) {", None),
 ('without RENAME_NOREPLACE and links (FUSE exFAT), no plain rename onto a name found free', 'tools/common/tool_posix.cpp', '    if (!links_refused(errno)) {', '    if (true || !links_refused(errno)) {', None),
 ('a failed way back to the incomplete name taken for done', 'tools/common/tool_posix.cpp', 'keep_name(left, rename_new(own, from, &kept) == 0 ? from : own, 0);', 'rename_new(own, from, &kept);\n        keep_name(left, from, 0);', None),
 ('the tool\'s own name that could not be removed beside the good name left untold', 'tools/common/tool_posix.cpp', '        if (unlink(own) != 0) {\n            keep_name(left, own, errno);\n        }', '        unlink(own);', None),
 ('the incomplete name that could not be moved aside beside the good name left untold', 'tools/common/tool_posix.cpp', '    if (moved != 0) {\n        keep_name(left, from, moved);\n        return;\n    }', '    if (moved != 0) {\n        return;\n    }', None),
 ('the tool\'s own name not checked free before the move aside', 'tools/common/tool_posix.cpp', '        if (!tool_platform_name_taken(own)) {\n            return 0;', '        if (true) {\n            return 0;', None),
 ('a vanished incomplete name not taken for lost', 'tools/common/tool_posix.cpp', '        if (moved == ENOENT) {\n            return NAME_LOST;\n        }\n', '', None),
 ('the wait for a naming that hangs unbounded', 'tools/common/tool_posix.cpp', '        if (std::chrono::steady_clock::now() >= deadline) {', '        if (std::chrono::steady_clock::now() >= deadline + std::chrono::hours(1)) {', None),
 ('_incomplete (9).sav missed', 'tools/common/save_file.cpp', "path[digits - 1] <= '9'", "path[digits - 1] < '9'", None),
 ('a copy\'s marks stripped only once (_incomplete copy 2 (1).sav missed)', 'tools/common/save_file.cpp', '    for (std::size_t shorter = without_copy_mark(path, end); shorter < end;\n         shorter = without_copy_mark(path, end)) {\n        end = shorter;\n    }', '    end = without_copy_mark(path, end);', None),
 ('the tool\'s own name not known to the incomplete warning', 'tools/common/save_file.cpp', '        end -= own_length;', '', None),
 ('--help on Windows promises the POSIX signal statuses', 'tools/common/tool.h', '#define TOOL_SIGNAL_STATUSES "."', '#define TOOL_SIGNAL_STATUSES "; 129 hang-up (SIGHUP); 143 SIGTERM."', 'wine'),
 ('zip folders without the directory attribute', 'packaging/zip-tree.py', '            if folder:\n                info.external_attr |= 0x10\n', '            if folder:\n', 'release'),
 ('zip times in local time', 'packaging/zip-tree.py', 'stamp = time.gmtime(epoch)[:6]', 'stamp = time.localtime(epoch)[:6]', 'release'),
 ('the release check takes a zip that lacks an entry', 'packaging/check-release.py', 'check(sorted(names) == want, ', 'check(set(names) <= set(want), ', 'release'),
 ('the Windows tools without their version resource and manifest', 'tools/CMakeLists.txt', 'target_sources(${name} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc)', 'target_sources(${name} PRIVATE)', 'release'),
 ('the package\'s README installed with its links to files it lacks', 'cmake/install-linux.cmake', 'install(FILES ${ws_readme} CHANGELOG.md', 'install(FILES README.md CHANGELOG.md', 'release'),
 ('the zips without the changelog', 'packaging/notices.py', '    write(os.path.join(out, "CHANGELOG.md")', '    0 and write(os.path.join(out, "CHANGELOG.md")', 'release'),
 ('the null device for a closed stream closed again when it took that stream\'s number', 'tools/common/tool_posix.cpp', 'if (null_fd > fd) {', 'if (null_fd >= fd) {', None),
 ('the null device opened for reading for every stream', 'tools/common/tool_posix.cpp', 'open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY)', 'open("/dev/null", O_RDONLY)', None),
 ('a closed standard error left closed', 'tools/common/tool_posix.cpp', 'fd <= STDERR_FILENO; fd++) {', 'fd < STDERR_FILENO; fd++) {', None),
 ('the output taken as ready for the exit\'s flush whatever the pipe', 'tools/common/tool_posix.cpp', 'return poll(&output, 1, 0) == 1 && (output.revents & POLLOUT);', 'return true || (poll(&output, 1, 0) == 1 && (output.revents & POLLOUT));', None),
 ('a file where a folder should be (ENOTDIR) not taken for a missing file', 'tools/common/save_file.cpp', 'error == 0 || error == ENOENT || error == ENOTDIR', 'error == 0 || error == ENOENT', None),
 ('only SIGHUP and SIGTERM of the signals that end the run caught', 'tools/common/tool_posix.cpp', 'if (sigismember(&ending, signal_number) == 1 &&', 'if ((signal_number == SIGHUP || signal_number == SIGTERM) &&', None),
 ('the real-time signals left to their default', 'tools/common/tool_posix.cpp', 'signal_number <= SIGRTMAX; signal_number++) {', 'signal_number < SIGRTMIN; signal_number++) {', None),
 ('SIGXFSZ left to its default', 'tools/common/tool_posix.cpp', '    sigaction(SIGXFSZ, &ignore, nullptr);\n', '', None),
 ('the Windows handler waits for the lock of standard output', 'tools/common/tool_win32.cpp', 'WaitForSingleObject(taken, consoleLockWaitMs);', 'WaitForSingleObject(taken, INFINITE);', 'wine'),
 ('a name\'s C1 controls shown raw', 'tools/common/save_file.cpp', "*p != 0x7F && !c1) {", "*p != 0x7F) {", None),
 ('a refused file\'s name shown raw', 'tools/common/save_file.cpp', 'tool_print("\\n%s \\n", console_name(path).c_str());', 'tool_print("\\n%s \\n", path);', None),
 ('a restore file of one value not warned about when it is shorter than the save', 'tools/restore/main.cpp', '    if (blank) {', '    if (blank && bytes == SAVE_SIZE) {', None),
 ('the verify takes the first of two files', 'tools/verify/main.cpp', 'if (more_than_one_file(argc - 1)) {', 'if (more_than_one_file(argc - 2)) {', None),
 ('a corrupt config.ini whose port answers left corrupt', 'device/discovery.cpp', 'if (config_was_corrupt()) {', 'if (false) {', None),
 ('the root-only hint for the nodes open to their group, not for those closed to it', 'tools/common/tool_posix.cpp', '(node.st_mode & (S_IRGRP | S_IWGRP)) == 0', '(node.st_mode & (S_IRGRP | S_IWGRP)) != 0', None),
]

# The page's scripts and the tools' browser code: kind 'web' (see BUILDS).
WEB_MUTATIONS = [
 ('a poll that spans two received pieces puts each at the start of its buffer', 'web/serial.js', 'heap.set(chunk.subarray(link.head, link.head + n), address + count);', 'heap.set(chunk.subarray(link.head, link.head + n), address);', 'web'),
 ('a completed restore shown as declined (the decline of an aborted size question kept)', 'web/app.js', '  declineNext = false;\n  showRunning(', '  showRunning(', 'web'),
 ('a cancelled run that exits 0 shown as success', 'web/app.js', '  } else if (ended.cancelled) {', '  } else if (ended.cancelled && ended.status !== 0) {', 'web'),
 ('the port\'s close at the end of a run not awaited', 'web/app.js', '  await serial.endRun(stallMs);', '  serial.endRun(stallMs);', 'web'),
 ('the storage figures left out of a full storage\'s result', 'web/app.js', "    } else if (kind === 'storageFull' && use) {", "    } else if (kind === 'storageFull' && !use) {", 'web'),
 ('the cancelled flag never set', 'web/runner.js', '        cancelled = true;', '        cancelled = false;', 'web'),
 ('the run\'s files not handed back', 'web/runner.js', '          resolve({ status, cancelled, files: module.runSaves() });', '          resolve({ status, cancelled, files: [] });', 'web'),
 ('a failed fetch of a tool kept until a reload', 'web/runner.js', '      delete prepared[name];', '      void prepared[name];', 'web'),
 ('the failure summary taken from the whole text', 'web/console.js', 'said: sentences(all.slice(o.at, o.end))', 'said: sentences(all.slice(0, o.end))', 'web'),
 ('the hidden question\'s buttons shown all the same', 'web/style.css', '[hidden] { display: none !important; }\n', '', 'web'),
 ('the tool\'s text not flushed before its mark', 'tools/common/tool_web.cpp', '    std::fflush(stdout);\n    tool_web_tell(', '    tool_web_tell(', 'web'),
 ('a NetworkError at open reported as failed rather than busy', 'web/serial.js', "        const busy = error.name === 'InvalidStateError' || error.name === 'NetworkError';", "        const busy = error.name === 'InvalidStateError';", 'web'),
 ('the purge keeps the bytes already received', 'web/serial.js', '      current.chunks = [];\n', '', 'web'),
 ('a reader plugged in again not taken up', 'web/serial.js', '      if (!port || gone) {', '      if (!port) {', 'web'),
 ('RTS left low at open', 'web/serial.js', '        await port.setSignals({ dataTerminalReady: true, requestToSend: true });', '        await port.setSignals({ dataTerminalReady: true, requestToSend: false });', 'web'),
 ('store()\'s write not awaited, so SAVE_OK comes before the bytes', 'web/saves.js', '        await writeWhole(dir, name, bytes);\n        return SAVE_OK;', '        writeWhole(dir, name, bytes);\n        return SAVE_OK;', 'web'),
 ('store() takes a quota error for success', 'web/saves.js', '        await writeWhole(dir, name, bytes);\n        return SAVE_OK;\n      } catch (error) {\n        return failed(resultOf(error), name);', "        await writeWhole(dir, name, bytes);\n        return SAVE_OK;\n      } catch (error) {\n        return error.name === 'QuotaExceededError' ? SAVE_OK : failed(resultOf(error), name);", 'web'),
 ('renameNew replaces a file that took the name', 'web/saves.js', '        if (await taken(dir, to)) {\n          return SAVE_EXISTS;\n        }\n', '', 'web'),
 ('the CRC-32 shown as a signed number', 'web/checks.js', 'module._ws_crc32(address, bytes.length) >>> 0', 'module._ws_crc32(address, bytes.length)', 'web'),
 ('a save deleted from the storage meanwhile still counted as the file', 'tools/common/tool_web.cpp', '    if (tool_web_taken(name) == 0) {', '    if (false) {', 'web'),
 ('a transfer\'s mark without its file, so a run cut short cannot name its safety backup', 'tools/common/flows.cpp', '    tool_transfer_begins(step, name);', '    tool_transfer_begins(step, nullptr);', 'web'),
 ('the sync stores nothing (only the 250 ms mirror stores)', 'tools/common/tool_web.cpp', '    return error_of(tool_web_store(fileno(file)));', '    return (void)file, 0;', 'web'),
 ('the screen\'s lock not asked for again when the page is shown during a run', 'web/wake.js', "  if (document.visibilityState === 'visible') {\n    ask();", "  if (document.visibilityState === 'visible') {\n    void ask;", 'web'),
 ('the screen\'s lock kept after the run', 'web/wake.js', '  if (lock && typeof lock.release === \'function\') {', '  if (false) {', 'web'),
 ('a page hidden during a run not told in the result', 'web/wake.js', '  } else {\n    wasHidden = true;', '  } else {\n    void wasHidden;', 'web'),
 ('a refused serial permission told as a closed chooser', 'web/app.js', "    if (error.name === 'SecurityError' || error.name === 'NotAllowedError') {", '    if (false) {', 'web'),
 ('a version that failed to install keeps what it stored', 'web/sw.js.in', '    await caches.delete(cacheName);\n    throw failed.reason;', '    throw failed.reason;', 'web'),
 ('an old page served the newest version\'s files', 'web/sw.js.in', '      name = await cacheOfPage(event.clientId);', '      name = cacheName;', 'web'),
 ('a run\'s lock held by another tab not honoured, so a tab opened during a run takes its record', 'web/record.js', '    if (name === key || held.has(name)) {\n      continue;', '    if (name === key) {\n      continue;', 'web'),
 ('the safety backup\'s incomplete name misspelled', 'web/record.js', "return name.replace(/\\.sav$/i, '_incomplete.sav');", "return name.replace(/\\.sav$/i, '_incomplet.sav');", 'web'),
 ('the run\'s record kept in localStorage alone, which a killed browser loses', 'web/record.js', "      return transact('readwrite', (store) => store.put(value, key));", '      return Promise.resolve(value);', 'web'),
 ('the bytes the cartridge acknowledged not added up', 'web/record.js', 'record.acked + marks * markBytes', 'marks * markBytes', 'web'),
 ('the notice\'s date left out', 'web/record.js', "{ dateStyle: 'medium', timeStyle: 'medium' }", "{ timeStyle: 'medium' }", 'web'),
 ('a save that a run keeps deletable from another tab', 'web/list.js', 'const busy = await inUse(file.name);', 'const busy = false;', 'web'),
 ('a run cut short in another tab told only at a reload', 'web/record.js', '  }).then(tellInterrupted, () => {});', '  }).then(() => {}, () => {});', 'web'),
 ('a step\'s first byte to the reader not waiting for its record to be on disk', 'web/app.js', '(step, file) => serial.driver.hold(recordStep(step, file))', '(step, file) => recordStep(step, file)', 'web'),
 ('a run\'s record left in IndexedDB at its end, so a tab watching takes a run that ended for one cut short', 'web/record.js', "      return transact('readwrite', (store) => store.put(value, key));", "      return value.gone ? null : transact('readwrite', (store) => store.put(value, key));", 'web'),
 ('Reload of a new version silent about the run it waits for', 'web/update.js', "  $('update-waiting').hidden = !state.held", "  $('update-waiting').hidden = true || !state.held", 'web'),
 ('a zip entry\'s CRC-32 not checked', 'web/import.js', 'bytes.length === entry.size && (await crc32Value(bytes)) === entry.crc ? bytes : null', 'bytes.length === entry.size ? bytes : null', 'web'),
 ('a deflated entry cut at the size its zip gives rather than refused', 'web/import.js', '        if (got + value.length > entry.size) {\n          await reader.cancel().catch(() => {});\n          return null;\n        }', '        if (got + value.length > entry.size) {\n          value = value.subarray(0, entry.size - got);\n        }', 'web'),
 ('a zip entry stored under its whole name, ../ and folders included', 'web/import.js', '    const base = baseName(entry.name);\n    if (entry === list) {', '    const base = entry.name;\n    if (entry === list) {', 'web'),
 ('no 64 MiB bound on what a zip unpacks to', 'web/import.js', '  if (entries.reduce((sum, entry) => sum + entry.size, 0) > largestUnpacked) {', '  if (false) {', 'web'),
 ('an added save written straight under its good name', 'web/import.js', '    const made = await saves.create(incomplete);', '    const made = await saves.create(name);', 'web'),
 ('Download all without the titles', 'web/list.js', '  if (named) {\n    files.push(', '  if (false) {\n    files.push(', 'web'),
 ('a title\'s download name keeps the characters file systems refuse', 'web/titles.js', "  const name = title.replace(/[\\\\/:*?\"<>|\\p{Cc}]/gu, '_');", "  const name = title.replace(/[\\\\/]/gu, '_');", 'web'),
 ('the zip\'s local headers give a CRC-32 of 0', 'web/zip.js', 'local.setUint32(14, crc, true);', 'local.setUint32(14, 0, true);', 'web'),
 ('the zip\'s local headers without the UTF-8 name flag', 'web/zip.js', 'local.setUint16(6, utf8Names, true);', 'local.setUint16(6, 0, true);', 'web'),
 ('the record of a copy names its target, not its source', 'web/saves.js', 'await writeWhole(dir, record, new TextEncoder().encode(from));', 'await writeWhole(dir, record, new TextEncoder().encode(to));', 'web'),
 ('the copy starts before its record is stored', 'web/saves.js', 'await writeWhole(dir, record, new TextEncoder().encode(from));', 'writeWhole(dir, record, new TextEncoder().encode(from));', 'web'),
 ('a value of 0 taken for a missing one', 'web/words.js', '(name in values ? String(values[name]) : all)', '(values[name] ? String(values[name]) : all)', 'web'),
 ('a refused retry leaves the file empty, not what it held', 'web/saves.js', 'await putBack(handle, held).catch(() => {});', 'void held;', 'web'),
 ('a name in a sentence not set apart', 'web/words.js', "nodes.push(nameNode(values[name[1]]), '');", "nodes.push(String(values[name[1]]), '');", 'web'),
]


def sh(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True)


def failed_tests(ctest_output):
    if 'The following tests FAILED:' not in ctest_output:
        return []
    tail = ctest_output.split('The following tests FAILED:')[-1]
    return re.findall(r'^\s*\d+ - (\S+) \(\w+\)', tail, re.M)


# What each kind of entry rebuilds, and the tests it runs against the rebuilt code.
BUILDS = {
    None: ('cmake --build --preset default -j 8', "-LE 'wine|fuzz|valgrind|package|docs' -j 6"),
    'wine': ('cmake --build --preset windows -j 8 && ./packaging/zip-install.sh build-windows windows-x64', '-L wine -j 6'),
    'web': ('make web JOBS=8', '-L web -j 4'),
    # packaging/ and the release's own build files: the Windows, web and macOS builds brought up
    # to date (the release test packs them, and builds the Debian package itself).
    'release': ('make windows web macos JOBS=8', '-L release'),
}


def check(name, path, old, new, kind):
    source = open(path).read()
    assert source.count(old) == 1, (name, source.count(old))
    open(path, 'w').write(source.replace(old, new))
    build_command, selection = BUILDS[kind]
    try:
        build = sh(build_command)
        if build.returncode:
            print(name, '| the build failed', build.stdout[-2000:], flush=True)
            return
        for run in range(3):
            result = sh(f'ctest --preset default {selection} 2>&1')
            summary = [line for line in result.stdout.splitlines() if 'tests passed' in line]
            print(f'{name} | run {run + 1} | {summary} | {failed_tests(result.stdout)}',
                  flush=True)
    finally:
        open(path, 'w').write(source)


def main():
    only = sys.argv[1:]
    entries = [(str(index), m) for index, m in enumerate(MUTATIONS)]
    entries += [(f'w{index}', m) for index, m in enumerate(WEB_MUTATIONS)]
    unknown = [name for name in only if name not in dict(entries)]
    if unknown:
        sys.exit(f'no such entry: {" ".join(unknown)}')
    touched = []
    try:
        for key, mutation in entries:
            if not only or key in only:
                if mutation[4] not in touched:
                    touched.append(mutation[4])
                check(*mutation)
    finally:
        # The last mutation's code is still what each build holds; the site would go on serving
        # a mutated script.
        for kind in touched:
            if sh(BUILDS[kind][0]).returncode:
                print(f'rebuilding after the mutations failed: {BUILDS[kind][0]}', flush=True)


if __name__ == '__main__':
    main()
