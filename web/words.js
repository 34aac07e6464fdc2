// The page's own words: one table per language, with the same keys and the same {placeholders}.
// The tools' console text is never here: the log shows it exactly as the console tools print it.
// Markup names its words by key (data-w for the text, data-w-aria-label, data-w-title); code calls
// t(key, values).

const en = {
  title: 'WonderSwan save tools',
  intro: 'Back up, restore and verify the save memory of a WonderSwan cartridge in a TarsellBox.',
  languageEnglish: 'English',
  languageJapanese: '日本語',
  languageSwitch: 'Language',

  deviceTitle: 'Device',
  noSerial: 'This browser has no Web Serial. The page runs in Chrome, Edge or Opera on a computer, in Firefox 151 or later, and in Chrome 148 or later on Android; Safari and the browsers of iOS have none.',
  connect: 'Connect',
  portLabel: 'Port: ',
  portNone: 'none chosen',
  portNoIds: 'no USB ids',
  portGone: '{port} (disconnected: choose it again with Connect)',

  runTitle: 'Run',
  backup: 'Back up',
  check: 'Check the cartridge',
  cancel: 'Cancel',
  restoreFile: 'Save file to restore',
  verifyFile: 'Save file to verify',
  chosenFile: ' ({name})',
  dropHint: 'A save file dropped onto the page is restored; one dropped onto "Save file to verify" is verified.',
  writeSave: 'Write the save',
  abort: 'Abort',
  continue: 'Continue',
  console: 'Console',

  stepBackup: 'Backing up',
  stepSecondRead: 'Checking the backup with a second read',
  stepSafetyBackup: "Keeping the cartridge's save",
  stepRestore: 'Restoring',
  stepCheck: 'Checking the cartridge',
  stepOther: 'Transfer',

  resultCancelled: 'Cancelled: the device was stopped.',
  resultFailed: 'The run failed.',
  resultToolStopped: 'The tool stopped: {reason}',
  resultWasHidden: 'The page was in the background during this run; keep it in front until a run ends.',

  savesTitle: 'Saves kept in this browser',
  columnName: 'Name',
  columnDate: 'Date',
  columnSize: 'Size',
  columnCrc: 'CRC-32',
  columnActions: 'Actions',
  savesEmpty: 'No saves kept yet.',
  sizeBytes: '{size} bytes',
  download: 'Download',
  restore: 'Restore',
  verify: 'Verify',
  delete: 'Delete',
  keep: 'Keep',
  actionOn: '{action} {name}',
  deleteQuestion: 'Delete {name} from this browser? It cannot be brought back.',
  deleteInUse: "{name} cannot be deleted now: a run in this or another tab is keeping the cartridge's save in it.",

  // The port, and what a run may start with.
  noSerialInsecure: 'This page must be opened over https or from localhost: only there does the browser give it Web Serial.',
  startNoSerial: 'The runs need Web Serial, which the page does not have here.',
  startNoPort: "Choose the reader's port with Connect before you start a run.",
  startPortGone: 'The reader was unplugged: plug it in again, or choose its port again with Connect.',
  chooserClosed: 'No port was chosen: press Connect again and pick the TarsellBox in the list (in Firefox, first allow the site permission it offers to install).',
  chooserRefused: "The browser does not let this page use serial ports: their permission was refused for this site, or a policy blocks them. Allow serial ports for this site in the browser's settings, then press Connect again.",
  chooserClosedKept: 'No other port was chosen: the page keeps {port}.',
  chooserFailed: 'The browser did not show the port chooser: {reason}',
  dropOneFile: 'One file at a time: {count} files were dropped, and none was taken.',
  dropDuringRun: 'A run is going: drop the file again once it has ended.',
  fileNameUnusable: 'The file cannot be taken under the name "{name}": rename it and choose it again.',

  // The saves' storage, the list's states and the runs cut short.
  savesPersisted: 'This browser keeps these saves until you delete them.',
  savesMayBeCleared: 'This browser may clear these saves when space runs low: download the ones that matter.',
  downloadAll: 'Download all',
  downloadChip: 'Download {size} KiB',
  repeatsChip: 'Repeats every {size} KiB, which is how a chip of {size} KiB reads.',
  storedAt: 'Stored {date}',
  saveGone: '{name} is no longer kept in this browser: another tab deleted it.',
  interruptedTitle: 'A run was cut short',
  interruptedClose: 'Close',
  interruptedWhen: 'The run started on {time} ended when the page was reloaded or closed, or the browser stopped.',
  interruptedBackup: 'It was backing up the cartridge\'s save. Nothing was written to the cartridge.',
  interruptedBackupNone: 'Nothing it had read was stored.',
  interruptedBackupKept: 'What it had read is kept as {name}: an incomplete backup.',
  interruptedBackupDone: 'Its two reads had agreed: the backup is kept as {name}.',
  interruptedVerify: 'It was checking the cartridge. Nothing was written to the cartridge.',
  interruptedNotWritten: 'It was restoring {file}. Nothing had been written to the cartridge yet.',
  interruptedWriting: 'It was restoring {file} and had begun writing to the cartridge: the cartridge\'s save is incomplete. Restore the save again, or write back the cartridge\'s earlier save.',
  interruptedWritten: 'It was restoring {file}: the whole save had been written, but the check of the cartridge had not ended. Verify the cartridge against the file.',
  interruptedAcked: 'The cartridge had acknowledged at least {acked} of its {size} bytes.',
  interruptedKept: 'The cartridge\'s earlier save is kept as {name}.',
  interruptedKeptPartial: 'What had been read of the cartridge\'s earlier save is kept as {name}: a partial copy, not the whole save.',
  interruptedKeptUnchecked: 'The cartridge\'s earlier save is kept as {name}, read once and not checked by a second read.',
  interruptedUnplug: 'The reader may still be powering the cartridge: unplug the reader before anything else.',

  // The run's questions, results and help.
  questionOversize: '{name} is larger than the save memory of 32 KiB. Only its first 32 KiB are written, which is right for some games. Go on with the restore?',
  questionIncomplete: 'Warning: the name of this file marks an incomplete backup. Restore it only if you know it is whole.',
  questionBlank: 'Warning: all {bytes} bytes of {name} are {value}, as in a blank save memory: restoring it would erase the save on the cartridge.',
  questionConfirm: "Write {name} to the cartridge? This erases the cartridge's save; the page first keeps a copy of it in this browser.",
  consoleEmpty: "During a run, the tools' console text shows here, as the console tools print it.",
  outcomeBackedUp: 'Completed: the backup is kept as {name}.',
  outcomeRestored: 'Completed: the cartridge holds {name}.',
  outcomeDeclined: 'Declined: nothing was written to the cartridge.',
  outcomeMatch: 'Match: the cartridge holds {name} (CRC-32 {crc}).',
  outcomeReadsAgree: 'Match: both reads agree (CRC-32 {crc}).',
  outcomeMismatch: 'Mismatch: {differing} of 32768 bytes differ, the first at address {first} (differing: {ranges}).',
  outcomeReadsDiffer: "The second read differs from the first: clean the cartridge's contacts and back up again. The first read is kept as {name}.",
  outcomeSecondReadDiffers: "The second read differs from the first: clean the cartridge's contacts and check again.",
  outcomeCartridgeDiffers: 'The cartridge does not hold the restored save.',
  outcomeDisconnected: 'The device was disconnected.',
  outcomeNoDevice: "No TarsellBox answered on the chosen port: make sure it is the reader's port, unplug the reader, plug it in again and retry.",
  outcomeNoPort: "No port is chosen: press Connect and choose the TarsellBox's port.",
  outcomePortBusy: 'The chosen port could not be opened ({reason}): it is most likely open in another tab or program. Close it there and retry.',
  outcomePortGone: 'The reader was unplugged: plug it in again, then retry (press Connect if its port does not come back).',
  outcomePortFailed: 'The browser could not open the chosen port ({reason}).',
  outcomePortLine: 'The browser opened the chosen port but could not set it up ({reason}).',
  outcomeNoRevision: 'The device did not report its board revision. Unplug the reader, plug it in again and retry.',
  outcomeExtraBytes: 'The device sent more data than the save memory holds.',
  outcomeStoppedResponding: 'The device stopped responding.',
  outcomeWriteDisconnected: 'The device was disconnected after {written} of 32768 bytes: the save on the cartridge is incomplete.',
  outcomeWriteStalled: 'The device stopped responding after {written} of 32768 bytes: the save on the cartridge is incomplete.',
  outcomeNothingWritten: 'Nothing was written to the cartridge.',
  outcomeNotReadBack: 'Every frame was acknowledged, but the cartridge could not be read back to check them.',
  outcomeEarlierSave: "The cartridge's earlier save is kept as {name}.",
  outcomeIncomplete: '{name} holds an incomplete backup.',
  outcomeKeptPart: '{name} holds only the first {kept} of the {read} bytes that were read: "Download what was read" gives them all.',
  outcomeNotStored: 'Nothing of what was read could be stored in this browser: "Download what was read" gives all of it.',
  downloadRead: 'Download what was read',
  outcomeOneReadKept: '{name} holds one read of the save, not checked by a second.',
  outcomeBlank: 'All 32768 bytes read as {value}: the cartridge may be missing, badly seated or not powered, or its save memory is blank.',
  outcomeBlankBefore: 'Before the restore the cartridge read as all {value} (kept as {name}): it may be missing, badly seated or not powered.',
  outcomeSlow: "The transfers took {seconds} s, several times longer than this device needs: the latency timer of the reader's USB serial adapter is probably above 1 ms. Set it to 1 ms:",
  outcomeStorageFull: "The browser's storage for this site is full, so {name} could not be stored. Download the saves you need, delete them here and try again.",
  storageUse: 'This site uses {used} of {quota}; {free} is free.',
  outcomeStorageBlocked: 'The browser does not let this site store files, so {name} could not be stored. Allow this site to keep its data in the browser\'s settings (not in a private window) and try again.',
  outcomeReplaced: '{name} was deleted or replaced meanwhile, in this or another tab or by another program; it was left alone.',
  outcomeBackupIn: 'The backup is kept as {name}.',
  outcomeNameTaken: 'The backup is complete, but another file took the name {name} meanwhile: the backup is kept as {incomplete}.',
  outcomeFileNotFound: '{name} was not found.',
  outcomeFileUnreadable: '{name} could not be read; the browser says: {reason}',
  outcomeFileNotRegular: '{name} is not a save file but a folder or a device.',
  outcomeFileEmpty: '{name} is empty: it holds no save.',
  outcomeFileTooSmall: '{name} is too small for a save memory ({size} bytes; the smallest is {smallest}).',
  sizeKB: '{size} KB',
  sizeMB: '{size} MB',
  sizeGB: '{size} GB',
  helpTitle: 'Help',
  helpSlowTitle: 'Slow transfers',
  helpSlowText: "A USB serial adapter holds back a short reply, such as the acknowledgement of each of a restore's 512 frames, until its latency timer runs out: 16 ms by default on FTDI adapters. At 1 ms a backup takes a few seconds; at 16 ms about five times as long. The page cannot change the timer: set it to 1 ms where the adapter's driver keeps it, then unplug the reader and plug it in again.",
  helpSlowWindows: "Windows: Device Manager > Ports (COM & LPT) > the reader's port > Port Settings > Advanced > Latency Timer (msec): 1.",
  helpSlowLinux: 'Linux: echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer (for /dev/ttyUSB0; lost when the reader is unplugged, which a udev rule with ATTR{latency_timer}="1" avoids).',
  helpSlowMac: "macOS: a setting of the adapter's driver, where the driver offers one (FTDI's own driver has it; Apple's built-in one does not).",

  // The language switch's separator.
  languageSeparator: '/',

  // A new version of the site.
  updateReady: 'A new version of this page is ready.',
  updateReload: 'Reload',
  version: 'Version {version}',
  updateWaiting: 'It loads once the run in another tab has ended.',

  // Saves added to the list from files, and their titles.
  addSaves: 'Add saves to this list',
  importAdded: 'Added {file} as {name}.',
  importNotAdded: 'Not added: {reason}',
  importInZip: '{file} in {zip}',
  importNoSave: '{name} is larger than 1 MiB ({size} bytes): it is no save.',
  importUnreadable: 'The browser could not read {name}.',
  importStorageFull: "The browser's storage for this site is full, so {name} could not be stored.",
  importStorageFailed: 'The browser did not let this site store {name}.',
  importZipUnreadable: '{zip} is not a zip archive that the page can read.',
  importZipTooLarge: '{zip} would unpack to more than 64 MiB.',
  importZipNoSaves: 'Nothing was added from {zip}: it holds no .sav file.',
  importEntryDamaged: '{name} is damaged: its bytes do not match the CRC-32 or the size that the zip gives.',
  importEntryPacked: '{name} is encrypted, or packed in a way that the page cannot unpack.',
  importSkippedOne: 'In {zip}, {count} entry that is no .sav file was skipped.',
  importSkipped: 'In {zip}, {count} entries that are no .sav files were skipped.',
  titleOf: 'Title of {name}',
  titlePlaceholder: 'Title',
  titledName: '{title} ({name})',
  titleNotKept: 'The browser did not keep the title of {name}.',

  // The run's status while it runs.
  runningBackup: "Backing up the cartridge's save…",
  runningRestore: 'Restoring {name} to the cartridge…',
  runningVerify: 'Comparing the cartridge with {name}…',
  runningCheck: 'Checking the cartridge: reading it twice…',
};

const ja = {
  title: 'ワンダースワン セーブデータツール',
  intro: 'TarsellBox に挿したワンダースワンのカートリッジのセーブデータを、バックアップ・書き込み・照合します。',
  languageEnglish: 'English',
  languageJapanese: '日本語',
  languageSwitch: '言語',

  deviceTitle: 'デバイス',
  noSerial: 'このブラウザーには Web Serial がありません。このページが使えるのは、パソコンの Chrome、Edge、Opera と、Firefox 151 以降、Android の Chrome 148 以降です。Safari と iOS のブラウザーにはありません。',
  connect: '接続',
  portLabel: 'ポート：',
  portNone: '未選択',
  portNoIds: 'USB ID なし',
  portGone: '{port}（切断されました。「接続」でもう一度選んでください）',

  runTitle: '実行',
  backup: 'バックアップ',
  check: 'カートリッジを確認',
  cancel: '中止',
  restoreFile: 'カートリッジに書き込むセーブデータ',
  verifyFile: '照合するセーブデータ',
  chosenFile: '（{name}）',
  dropHint: 'セーブデータのファイルをページにドロップすると、カートリッジに書き込みます。「照合するセーブデータ」にドロップすると照合します。',
  writeSave: 'セーブデータを書き込む',
  abort: 'やめる',
  continue: '続ける',
  console: 'コンソール',

  stepBackup: 'バックアップ中',
  stepSecondRead: '2回目の読み出しでバックアップを確認中',
  stepSafetyBackup: '書き込み前のセーブデータをバックアップ中',
  stepRestore: '書き込み中',
  stepCheck: 'カートリッジを確認中',
  stepOther: '転送',

  resultCancelled: '中止しました。デバイスを止めました。',
  resultFailed: '失敗しました。',
  resultToolStopped: 'ツールが停止しました：{reason}',
  resultWasHidden: 'この実行の間、ページが裏に回っていました。実行が終わるまで、ページを前面に出したままにしてください。',

  savesTitle: 'このブラウザーに保存したセーブデータ',
  columnName: '名前',
  columnDate: '日時',
  columnSize: 'サイズ',
  columnCrc: 'CRC-32',
  columnActions: '操作',
  savesEmpty: 'まだ保存したセーブデータはありません。',
  sizeBytes: '{size} バイト',
  download: 'ダウンロード',
  restore: '書き込む',
  verify: '照合',
  delete: '削除',
  keep: '残す',
  actionOn: '{name} を{action}',
  deleteQuestion: '{name} をこのブラウザーから削除しますか？元には戻せません。',
  deleteInUse: '{name} は今は削除できません。このタブか別のタブの実行が、カートリッジのセーブデータをこのファイルに保存しています。',

  // The port, and what a run may start with.
  noSerialInsecure: 'このページは https か localhost で開いてください。ブラウザーが Web Serial を使えるようにするのはその場合だけです。',
  startNoSerial: 'Web Serial が使えないため、ここでは実行できません。',
  startNoPort: '実行する前に、「接続」でリーダーのポートを選んでください。',
  startPortGone: 'リーダーが取り外されました。挿し直すか、「接続」でもう一度ポートを選んでください。',
  chooserClosed: 'ポートが選ばれませんでした。もう一度「接続」を押して、一覧から TarsellBox を選んでください（Firefox では、先にインストールを求められるサイトの許可を受け入れてください）。',
  chooserRefused: 'ブラウザーがこのページにシリアルポートを使わせませんでした。このサイトへの許可が拒否されたか、ポリシーで禁止されています。ブラウザーの設定でこのサイトにシリアルポートを許可してから、もう一度「接続」を押してください。',
  chooserClosedKept: '別のポートは選ばれませんでした。{port} をそのまま使います。',
  chooserFailed: 'ブラウザーがポートの選択画面を開きませんでした：{reason}',
  dropOneFile: 'ファイルは一度に1つだけです。{count} 個のファイルがドロップされたので、どれも使っていません。',
  dropDuringRun: '実行中です。終わってから、もう一度ファイルをドロップしてください。',
  fileNameUnusable: '「{name}」という名前のままでは使えません。ファイル名を変えてから、もう一度選んでください。',

  // The saves' storage, the list's states and the runs cut short.
  savesPersisted: 'このブラウザーは、削除するまでこれらのセーブデータを保存します。',
  savesMayBeCleared: '空き容量が少なくなると、このブラウザーはこれらのセーブデータを消すことがあります。大切なものはダウンロードしておいてください。',
  downloadAll: 'すべてダウンロード',
  downloadChip: '{size} KiB でダウンロード',
  repeatsChip: '{size} KiB ごとに同じ内容がくり返されています（{size} KiB のチップはこのように読み出されます）。',
  storedAt: '保存 {date}',
  saveGone: '{name} はこのブラウザーにもうありません。別のタブで削除されました。',
  interruptedTitle: '実行が途中で終わりました',
  interruptedClose: '閉じる',
  interruptedWhen: '{time} に始めた実行は、ページの再読み込みか、タブやブラウザーが閉じられたか、ブラウザーが止まったことで終わりました。',
  interruptedBackup: 'カートリッジのセーブデータをバックアップしていました。カートリッジには何も書き込んでいません。',
  interruptedBackupNone: '読み出した分は何も保存されていません。',
  interruptedBackupKept: '読み出した分は {name} に残っています。不完全なバックアップです。',
  interruptedBackupDone: '2回の読み出しは一致していました。バックアップは {name} に保存してあります。',
  interruptedVerify: 'カートリッジを確認していました。カートリッジには何も書き込んでいません。',
  interruptedNotWritten: '{file} を書き込もうとしていました。カートリッジにはまだ何も書き込んでいません。',
  interruptedWriting: '{file} をカートリッジに書き込んでいる途中でした。カートリッジのセーブデータは不完全です。もう一度書き込むか、元のセーブデータを書き込んでください。',
  interruptedWritten: '{file} はすべて書き込みましたが、カートリッジの確認が終わっていません。カートリッジを {file} と照合してください。',
  interruptedAcked: 'カートリッジは {size} バイトのうち、少なくとも {acked} バイトを受け取ったと応答していました。',
  interruptedKept: '元のカートリッジのセーブデータは {name} に保存してあります。',
  interruptedKeptPartial: '元のカートリッジのセーブデータのうち、読み出せた分だけが {name} に残っています。一部だけで、完全なコピーではありません。',
  interruptedKeptUnchecked: '元のカートリッジのセーブデータは {name} に保存してあります。読み出しは1回だけで、2回目の読み出しでの確認はできていません。',
  interruptedUnplug: 'カートリッジにまだ電源が入っているかもしれません。何よりも先に、リーダーの USB ケーブルを抜いてください。',

  // The run's questions, results and help.
  questionOversize: '{name} はセーブメモリの 32 KiB より大きいファイルです。先頭の 32 KiB だけを書き込みます（ゲームによってはこれで正しく動きます）。書き込みを続けますか？',
  questionIncomplete: '注意：このファイル名は、途中で終わったバックアップを表しています。中身がそろっていると分かっている場合だけ書き込んでください。',
  questionBlank: '注意：{name} の {bytes} バイトはすべて {value} で、空のセーブメモリと同じです。書き込むと、カートリッジのセーブデータが消えます。',
  questionConfirm: '{name} をカートリッジに書き込みますか？ カートリッジのセーブデータは消えます。書き込む前に、今のセーブデータをこのブラウザーに保存します。',
  consoleEmpty: '実行中は、ここにツールのコンソール出力がそのまま表示されます。',
  outcomeBackedUp: '完了しました。バックアップを {name} として保存しました。',
  outcomeRestored: '完了しました。{name} をカートリッジに書き込み、読み出して照合しました。',
  outcomeDeclined: '書き込みをやめました。カートリッジには何も書き込んでいません。',
  outcomeMatch: '一致しました。カートリッジのセーブデータは {name} と同じです（CRC-32 {crc}）。',
  outcomeReadsAgree: '一致しました。2回の読み出しは同じです（CRC-32 {crc}）。',
  outcomeMismatch: '不一致です。32768 バイトのうち {differing} バイトが違います。最初の違いはアドレス {first} です（違う範囲：{ranges}）。',
  outcomeReadsDiffer: '2回目の読み出しが1回目と違います。カートリッジの端子を掃除して、もう一度バックアップしてください。1回目の読み出しは {name} に残してあります。',
  outcomeSecondReadDiffers: '2回目の読み出しが1回目と違います。カートリッジの端子を掃除して、もう一度確認してください。',
  outcomeCartridgeDiffers: 'カートリッジのセーブデータは、書き込んだものと同じになっていません。',
  outcomeDisconnected: 'デバイスが切断されました。',
  outcomeNoDevice: '選んだポートで TarsellBox が応答しませんでした。リーダーのポートを選んだか確かめ、リーダーを抜いて挿し直してから、もう一度お試しください。',
  outcomeNoPort: 'ポートが選ばれていません。「接続」を押して、TarsellBox のポートを選んでください。',
  outcomePortBusy: '選んだポートを開けませんでした（{reason}）。別のタブかプログラムがこのポートを開いているようです。そちらで閉じてから、もう一度お試しください。',
  outcomePortGone: 'リーダーが取り外されました。挿し直してから、もう一度お試しください（ポートが戻らないときは「接続」を押してください）。',
  outcomePortFailed: 'ブラウザーが選んだポートを開けませんでした（{reason}）。',
  outcomePortLine: 'ブラウザーは選んだポートを開きましたが、設定できませんでした（{reason}）。',
  outcomeNoRevision: 'デバイスがボードのリビジョンを返しませんでした。リーダーを抜いて挿し直してから、もう一度お試しください。',
  outcomeExtraBytes: 'デバイスが、セーブメモリに入りきらないほど多くのデータを送ってきました。',
  outcomeStoppedResponding: 'デバイスが応答しなくなりました。',
  outcomeWriteDisconnected: '32768 バイトのうち {written} バイトを書き込んだところでデバイスが切断されました。カートリッジのセーブデータは途中までしか書き込まれていません。',
  outcomeWriteStalled: '32768 バイトのうち {written} バイトを書き込んだところでデバイスが応答しなくなりました。カートリッジのセーブデータは途中までしか書き込まれていません。',
  outcomeNothingWritten: 'カートリッジには何も書き込んでいません。',
  outcomeNotReadBack: 'すべて書き込みましたが、確認のための読み出しができませんでした。',
  outcomeEarlierSave: '書き込む前のカートリッジのセーブデータは {name} に保存してあります。',
  outcomeIncomplete: '{name} は途中までのバックアップです。',
  outcomeKeptPart: '{name} には、読み出した {read} バイトのうち最初の {kept} バイトしか入っていません。「読み出した分をダウンロード」ですべてを保存できます。',
  outcomeNotStored: '読み出した分は、このブラウザーに少しも保存できませんでした。「読み出した分をダウンロード」ですべてを保存できます。',
  downloadRead: '読み出した分をダウンロード',
  outcomeOneReadKept: '{name} には1回分の読み出しが入っています。2回目の読み出しでの確認はできていません。',
  outcomeBlank: '32768 バイトすべてが {value} でした。カートリッジが挿さっていないか、挿さり方が浅いか、電源が入っていないか、セーブデータが空の可能性があります。',
  outcomeBlankBefore: '書き込む前のカートリッジはすべて {value} でした（{name} に保存）。カートリッジが挿さっていないか、挿さり方が浅いか、電源が入っていない可能性があります。',
  outcomeSlow: '転送に {seconds} 秒かかりました。このデバイスに必要な時間の何倍もかかっています。リーダーの USB シリアル変換器の待ち時間（latency timer）が 1 ms より長いようです。1 ms にしてください：',
  outcomeStorageFull: 'このサイトが使えるブラウザーの保存領域がいっぱいのため、{name} を保存できませんでした。必要なセーブデータをダウンロードしてからここで削除し、もう一度お試しください。',
  storageUse: 'このサイトは {quota} のうち {used} を使っています（空きは {free}）。',
  outcomeStorageBlocked: 'ブラウザーがこのサイトにファイルの保存を許可していないため、{name} を保存できませんでした。ブラウザーの設定でこのサイトのデータ保存を許可し（プライベートウィンドウ以外で）、もう一度お試しください。',
  outcomeReplaced: '{name} は途中で、このタブか別のタブ、または別のプログラムによって削除または置き換えられました。そのファイルには手を付けていません。',
  outcomeBackupIn: 'バックアップは {name} に保存してあります。',
  outcomeNameTaken: 'バックアップはできましたが、途中で別のファイルが {name} という名前を使いました。バックアップは {incomplete} に保存してあります。',
  outcomeFileNotFound: '{name} が見つかりません。',
  outcomeFileUnreadable: '{name} を読み込めませんでした。ブラウザーの理由：{reason}',
  outcomeFileNotRegular: '{name} はセーブデータのファイルではなく、フォルダーかデバイスです。',
  outcomeFileEmpty: '{name} は空で、セーブデータが入っていません。',
  outcomeFileTooSmall: '{name} はセーブメモリとしては小さすぎます（{size} バイト。最小は {smallest} バイト）。',
  sizeKB: '{size} KB',
  sizeMB: '{size} MB',
  sizeGB: '{size} GB',
  helpTitle: 'ヘルプ',
  helpSlowTitle: '転送が遅いとき',
  helpSlowText: 'USB シリアル変換器は、短い応答（書き込みの 512 フレームそれぞれの受信確認など）を待ち時間（latency timer）が切れるまで手元に留めます。FTDI の変換器では初期値が 16 ms です。1 ms ならバックアップは数秒で終わり、16 ms ではおよそ5倍かかります。ページからはこの設定を変えられません。変換器のドライバーの設定で 1 ms にしてから、リーダーを抜いて挿し直してください。',
  helpSlowWindows: 'Windows：デバイス マネージャー > ポート (COM と LPT) > リーダーのポート > ポートの設定 > 詳細設定 > 待ち時間 (ミリ秒)：1。',
  helpSlowLinux: 'Linux：echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer（/dev/ttyUSB0 の場合。リーダーを抜くと元に戻ります。ATTR{latency_timer}="1" の udev ルールを書けば毎回設定されます）。',
  helpSlowMac: 'macOS：変換器のドライバーに設定がある場合だけ変えられます（FTDI のドライバーにはあり、Apple 標準のドライバーにはありません）。',

  // The language switch's separator.
  languageSeparator: '/',

  // A new version of the site.
  updateReady: 'このページの新しいバージョンの準備ができました。',
  updateReload: '再読み込み',
  version: 'バージョン {version}',
  updateWaiting: '別のタブの実行が終わってから読み込みます。',

  // Saves added to the list from files, and their titles.
  addSaves: 'このリストにセーブデータを追加',
  importAdded: '{file} を {name} として追加しました。',
  importNotAdded: '追加しませんでした：{reason}',
  importInZip: '{zip} の中の {file}',
  importNoSave: '{name} は 1 MiB より大きいため（{size} バイト）、セーブデータではありません。',
  importUnreadable: 'ブラウザーが {name} を読み込めませんでした。',
  importStorageFull: 'このサイトが使えるブラウザーの保存領域がいっぱいのため、{name} を保存できませんでした。',
  importStorageFailed: 'ブラウザーがこのサイトに {name} の保存を許可しませんでした。',
  importZipUnreadable: '{zip} は、このページで読める zip ファイルではありません。',
  importZipTooLarge: '{zip} は展開すると 64 MiB を超えます。',
  importZipNoSaves: '{zip} には .sav ファイルがないため、何も追加しませんでした。',
  importEntryDamaged: '{name} は壊れています。中身が zip に記された CRC-32 またはサイズと合いません。',
  importEntryPacked: '{name} は暗号化されているか、このページでは展開できない形式で圧縮されています。',
  importSkippedOne: '{zip} の中の .sav ファイルではない {count} 個の項目は飛ばしました。',
  importSkipped: '{zip} の中の .sav ファイルではない {count} 個の項目は飛ばしました。',
  titleOf: '{name} のタイトル',
  titlePlaceholder: 'タイトル',
  titledName: '{title}（{name}）',
  titleNotKept: 'ブラウザーが {name} のタイトルを保存しませんでした。',

  // The run's status while it runs.
  runningBackup: 'カートリッジのセーブデータをバックアップしています…',
  runningRestore: '{name} をカートリッジに書き込んでいます…',
  runningVerify: 'カートリッジを {name} と照合しています…',
  runningCheck: 'カートリッジを確認しています（2回読み出して比べます）…',
};

export const words = { en, ja };
export const languages = Object.keys(words);

const storageKey = 'ws-language';
let current = 'en';
const listeners = [];

// Japanese when the browser puts it first, English otherwise; a choice made on the page wins.
function preferred() {
  try {
    const kept = localStorage.getItem(storageKey);
    if (kept && words[kept]) {
      return kept;
    }
  } catch (error) {
    // Storage blocked for this site: follow the browser.
  }
  const first = (navigator.languages && navigator.languages[0]) || navigator.language || 'en';
  return first.toLowerCase().split('-')[0] === 'ja' ? 'ja' : 'en';
}

export function language() {
  return current;
}

// The text of key in the page's language, each {placeholder} replaced by values[placeholder].
export function t(key, values = {}) {
  const text = words[current][key];
  if (text === undefined) {
    throw new Error(`no words for ${key}`);
  }
  return text.replace(/\{(\w+)\}/g, (all, name) => (name in values ? String(values[name]) : all));
}

// The placeholders that stand for a file's name. A name comes from the user's disk or the
// storage and may hold anything: a line feed that puts words of its own on a line of their own, a
// right-to-left override that turns the rest of the sentence around.
const nameValues = new Set(['name', 'file', 'incomplete']);

// A name as a sentence shows it: each control character (line breaks among them) and each mark
// that steers the direction of text as a visible sign, so that the name can neither break the
// sentence's lines nor pass for words of it.
export function shownName(name) {
  return String(name).replace(/[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]/g, (c) => {
    const code = c.codePointAt(0);
    if (code < 0x20) {
      return String.fromCodePoint(0x2400 + code);
    }
    return code === 0x7f ? '\u2421' : `<U+${code.toString(16).toUpperCase().padStart(4, '0')}>`;
  });
}

// A name set apart from the text around it: isolated for the direction of text (<bdi>), shown as
// shownName gives it.
export function nameNode(name) {
  const bdi = document.createElement('bdi');
  bdi.textContent = shownName(name);
  return bdi;
}

// The sentence of key as t gives it, as nodes for an element's children: each name in it set apart
// (nameNode).
export function sentence(key, values = {}) {
  const text = words[current][key];
  if (text === undefined) {
    throw new Error(`no words for ${key}`);
  }
  const nodes = [''];
  for (const part of text.split(/(\{\w+\})/)) {
    const name = /^\{(\w+)\}$/.exec(part);
    if (name && name[1] in values && nameValues.has(name[1])) {
      nodes.push(nameNode(values[name[1]]), '');
    } else {
      nodes[nodes.length - 1] += name && name[1] in values ? String(values[name[1]]) : part;
    }
  }
  return nodes.filter((node) => node !== '');
}

// Fills every element under root that names its words by key.
export function applyWords(root = document) {
  for (const element of root.querySelectorAll('[data-w]')) {
    element.textContent = t(element.dataset.w);
  }
  for (const element of root.querySelectorAll('[data-w-aria-label]')) {
    element.setAttribute('aria-label', t(element.dataset.wAriaLabel));
  }
  for (const element of root.querySelectorAll('[data-w-title]')) {
    element.setAttribute('title', t(element.dataset.wTitle));
  }
  document.documentElement.lang = current;
}

// listener() runs after every change of language, to redraw what code wrote.
export function onLanguage(listener) {
  listeners.push(listener);
}

export function setLanguage(lang, keep = true) {
  if (!words[lang]) {
    return;
  }
  current = lang;
  if (keep) {
    try {
      localStorage.setItem(storageKey, lang);
    } catch (error) {
      // Storage blocked for this site: the choice lasts until the page is left.
    }
  }
  applyWords();
  for (const listener of listeners) {
    listener();
  }
}

setLanguage(preferred(), false);
