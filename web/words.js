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
  dropHint: 'A save file dropped onto the page is restored.',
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

  // The language switch's separator.
  languageSeparator: '/',

  // A new version of the site.
  updateReady: 'A new version of this page is ready.',
  updateReload: 'Reload',
};

const ja = {
  title: 'ワンダースワン セーブデータツール',
  intro: 'TarsellBox に挿したワンダースワンのカートリッジのセーブデータを、バックアップ・書き込み・照合します。',
  languageEnglish: 'English',
  languageJapanese: '日本語',
  languageSwitch: '言語',

  deviceTitle: 'デバイス',
  noSerial: 'このブラウザーは Web Serial に対応していません。Chrome、Edge、Opera をお使いください。',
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
  dropHint: 'セーブデータのファイルをページにドロップすると、カートリッジに書き込みます。',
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
  resultDeclined: '書き込みをやめました。カートリッジには何も書き込んでいません。',
  resultFailed: '失敗しました。',
  resultBackupKept: '完了しました。バックアップを {name} として保存しました。',
  resultNewSave: '新しいセーブデータ',
  resultRestored: '完了しました。{name} をカートリッジに書き込み、読み出して照合しました。',
  resultToolStopped: 'ツールが停止しました：{reason}',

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

  // The language switch's separator.
  languageSeparator: '/',

  // A new version of the site.
  updateReady: 'このページの新しいバージョンの準備ができました。',
  updateReload: '再読み込み',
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
