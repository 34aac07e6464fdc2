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
  noSerial: 'This browser has no Web Serial: use Chrome, Edge or Opera.',
  connect: 'Connect',
  portLabel: 'Port:',
  portNone: 'none chosen',
  portNoIds: 'no USB ids',
  portGone: '{port} (disconnected: choose it again with Connect)',

  runTitle: 'Run',
  backup: 'Back up',
  check: 'Check the cartridge',
  cancel: 'Cancel',
  restoreFile: 'Save file to restore',
  verifyFile: 'Save file to verify',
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
  resultDeclined: 'Declined: nothing was written to the cartridge.',
  resultFailed: 'The run failed.',
  resultBackupKept: 'Completed: the backup is kept as {name}.',
  resultNewSave: 'a new save',
  resultRestored: 'Completed: the cartridge holds {name}.',
  resultToolStopped: 'The tool stopped: {reason}',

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

  // The port, and what a run may start with.
  noSerialInsecure: 'This page must be opened over https or from localhost: only there does the browser give it Web Serial.',
  startNoSerial: 'The runs need Web Serial, which the page does not have here.',
  startNoPort: "Choose the reader's port with Connect before you start a run.",
  startPortGone: 'The reader was unplugged: plug it in again, or choose its port again with Connect.',
  chooserClosed: 'No port was chosen: press Connect again and pick the TarsellBox in the list.',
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
  interruptedWhen: 'The run started at {time} ended when the page was reloaded or closed, or the browser stopped.',
  interruptedBackup: 'It was backing up the cartridge\'s save. Nothing was written to the cartridge; what it had read is kept under a name ending in _incomplete.sav.',
  interruptedVerify: 'It was checking the cartridge. Nothing was written to the cartridge.',
  interruptedNotWritten: 'It was restoring {file}. Nothing had been written to the cartridge yet.',
  interruptedWriting: 'It was restoring {file} and had begun writing to the cartridge: the cartridge\'s save is incomplete. Restore the save again, or write back the cartridge\'s earlier save.',
  interruptedWritten: 'It was restoring {file}: the whole save had been written, but the check of the cartridge had not ended. Verify the cartridge against the file.',
  interruptedKept: 'The cartridge\'s earlier save is kept as {name}.',
  interruptedUnplug: 'The reader may still be powering the cartridge: unplug the reader before anything else.',
};

const ja = {
  title: 'ワンダースワン セーブデータツール',
  intro: 'TarsellBox に挿したワンダースワンのカートリッジのセーブデータを、バックアップ・書き戻し・照合します。',
  languageEnglish: 'English',
  languageJapanese: '日本語',
  languageSwitch: '言語',

  deviceTitle: 'デバイス',
  noSerial: 'このブラウザーは Web Serial に対応していません。Chrome、Edge、Opera をお使いください。',
  connect: '接続',
  portLabel: 'ポート:',
  portNone: '未選択',
  portNoIds: 'USB ID なし',
  portGone: '{port}（切断されました。「接続」でもう一度選んでください）',

  runTitle: '操作',
  backup: 'バックアップ',
  check: 'カートリッジを確認',
  cancel: '中止',
  restoreFile: '書き戻すセーブデータ',
  verifyFile: '照合するセーブデータ',
  dropHint: 'ページにセーブデータのファイルをドロップすると、カートリッジに書き戻します。「照合するセーブデータ」にドロップすると照合します。',
  writeSave: 'セーブデータを書き込む',
  abort: 'やめる',
  continue: '続ける',
  console: 'コンソール',

  stepBackup: 'バックアップ中',
  stepSecondRead: '2回目の読み出しでバックアップを確認中',
  stepSafetyBackup: 'カートリッジのセーブデータを保存中',
  stepRestore: '書き戻し中',
  stepCheck: 'カートリッジを確認中',
  stepOther: '転送',

  resultCancelled: '中止しました。デバイスは停止しています。',
  resultDeclined: '取りやめました。カートリッジには何も書き込んでいません。',
  resultFailed: '失敗しました。',
  resultBackupKept: '完了しました。バックアップを {name} として保存しました。',
  resultNewSave: '新しいセーブデータ',
  resultRestored: '完了しました。カートリッジのセーブデータは {name} と同じになりました。',
  resultToolStopped: 'ツールが止まりました: {reason}',

  savesTitle: 'このブラウザーに保存したセーブデータ',
  columnName: '名前',
  columnDate: '日時',
  columnSize: 'サイズ',
  columnCrc: 'CRC-32',
  columnActions: '操作',
  savesEmpty: 'まだ保存したセーブデータはありません。',
  sizeBytes: '{size} バイト',
  download: 'ダウンロード',
  restore: '書き戻す',
  verify: '照合',
  delete: '削除',
  keep: '残す',
  actionOn: '{name} を{action}',
  deleteQuestion: '{name} をこのブラウザーから削除しますか？ 元には戻せません。',

  // The port, and what a run may start with.
  noSerialInsecure: 'このページは https か localhost で開いてください。ブラウザーが Web Serial を使えるようにするのはその場合だけです。',
  startNoSerial: 'Web Serial が使えないため、ここでは操作を始められません。',
  startNoPort: '操作を始める前に、「接続」でリーダーのポートを選んでください。',
  startPortGone: 'リーダーが取り外されました。挿し直すか、「接続」でもう一度ポートを選んでください。',
  chooserClosed: 'ポートが選ばれませんでした。もう一度「接続」を押して、一覧から TarsellBox を選んでください。',
  chooserClosedKept: '別のポートは選ばれませんでした。{port} をそのまま使います。',
  chooserFailed: 'ブラウザーがポートの選択画面を開きませんでした: {reason}',
  dropOneFile: 'ファイルは一度に1つだけです。{count} 個のファイルがドロップされたので、どれも使っていません。',
  dropDuringRun: '操作の実行中です。終わってから、もう一度ファイルをドロップしてください。',
  fileNameUnusable: '「{name}」という名前のままでは使えません。ファイル名を変えてから、もう一度選んでください。',

  // The saves' storage, the list's states and the runs cut short.
  savesPersisted: 'このブラウザーは、削除するまでこれらのセーブデータを保存します。',
  savesMayBeCleared: '空き容量が少なくなると、このブラウザーはこれらのセーブデータを消すことがあります。大切なものはダウンロードしておいてください。',
  downloadAll: 'すべてダウンロード',
  downloadChip: '{size} KiB でダウンロード',
  repeatsChip: '{size} KiB ごとに同じ内容がくり返されています（{size} KiB のチップはこのように読み出されます）。',
  storedAt: '保存 {date}',
  saveGone: '{name} はこのブラウザーにもうありません。別のタブで削除されました。',
  interruptedTitle: '操作が途中で終わりました',
  interruptedClose: '閉じる',
  interruptedWhen: '{time} に始めた操作は、ページの再読み込みか、タブやブラウザーが閉じられたことで終わりました。',
  interruptedBackup: 'カートリッジのセーブデータをバックアップしていました。カートリッジには何も書き込んでいません。読み出した分は、名前が _incomplete.sav で終わるファイルに残っています。',
  interruptedVerify: 'カートリッジを確認していました。カートリッジには何も書き込んでいません。',
  interruptedNotWritten: '{file} を書き戻そうとしていました。カートリッジにはまだ何も書き込んでいません。',
  interruptedWriting: '{file} をカートリッジに書き込んでいる途中でした。カートリッジのセーブデータは不完全です。もう一度書き戻すか、元のセーブデータを書き戻してください。',
  interruptedWritten: '{file} はすべて書き込みましたが、カートリッジの確認が終わっていません。カートリッジを {file} と照合してください。',
  interruptedKept: '元のカートリッジのセーブデータは {name} に保存してあります。',
  interruptedUnplug: 'カートリッジにまだ電源が入っているかもしれません。何よりも先に、リーダーのUSBケーブルを抜いてください。',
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
