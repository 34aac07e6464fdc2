// Saves brought back into the list from the user's files: save files (NAME.sav, or an emulator's
// save under any other name) and zip archives of them, such as the list's own "Download all". Each
// save is stored as a backup is: under an incomplete name until all its bytes are in, then under
// its own, never in place of a file already there. A file the restore would refuse is not stored.
// What was done is said in one sentence per file (and per save of a zip), each a function that
// gives it in the page's language of the moment.
import { saves, SAVE_OK, SAVE_EXISTS, SAVE_FULL } from './saves.js';
import { crc32Value, smallestSaveSize } from './checks.js';
import { titles, titlesEntry, titlesIn } from './titles.js';
import { t } from './words.js';

// No cartridge's save comes near 1 MiB: a larger file is something else.
const largestSave = 2 ** 20;
// A zip's entries unpack to no more than this in all, or nothing of it is taken: an archive that
// claims more (a zip bomb, a mistaken pick) would fill the memory and the site's storage.
const largestUnpacked = 64 * 2 ** 20;

// The zip format's records and fields.
const endSignature = 0x06054b50;
const centralSignature = 0x02014b50;
const localSignature = 0x04034b50;
const endSize = 22;
const centralSize = 46;
const localSize = 30;
const longestComment = 0xffff;
const flagEncrypted = 0x0001;
const flagUtf8Names = 0x0800;
const methodStored = 0;
const methodDeflated = 8;
// A 32-bit field of all ones: the value is in the entry's ZIP64 extra field.
const inZip64 = 0xffffffff;
const zip64Extra = 0x0001;

const saveName = /\.sav$/i;

// The last part of a path, whichever separator it uses: a save is kept in the list's one folder,
// never in a folder a name would make (../, a zip's folders).
function baseName(name) {
  return name.split(/[\\/]/).pop();
}

function stemOf(name) {
  return saveName.test(name) ? name.slice(0, -'.sav'.length) : name;
}

// Stores bytes as a new save of the list: NAME.sav, else NAME_2.sav, NAME_3.sav, ..., first under
// its incomplete name (NAME_incomplete.sav), as the tools' backups are. Gives { name } or { result }
// (saves.js's result of what failed).
async function storeNew(stem, bytes) {
  for (let n = 1; ; n++) {
    const each = n === 1 ? stem : `${stem}_${n}`;
    const name = `${each}.sav`;
    const incomplete = `${each}_incomplete.sav`;
    if (await saves.taken(name)) {
      continue;
    }
    const made = await saves.create(incomplete);
    if (made === SAVE_EXISTS) {
      continue;
    }
    if (made !== SAVE_OK) {
      return { result: made };
    }
    let result = await saves.store(incomplete, bytes);
    if (result === SAVE_OK) {
      result = await saves.renameNew(incomplete, name);
      if (result === SAVE_OK) {
        return { name };
      }
    }
    // The user still has the file: an incomplete copy of it would only stand in the way.
    await saves.remove(incomplete).catch(() => {});
    if (result !== SAVE_EXISTS) {
      return { result };
    }
  }
}

// Why the restore would refuse bytes named by shown(), as a function of the page's words; null
// when it takes them.
async function refusalOf(bytes, shown) {
  const size = bytes.length;
  if (size === 0) {
    return () => t('outcomeFileEmpty', { name: shown() });
  }
  const smallest = await smallestSaveSize();
  if (size < smallest) {
    return () => t('outcomeFileTooSmall', { name: shown(), size, smallest });
  }
  return size > largestSave ? () => t('importNoSave', { name: shown(), size }) : null;
}

const notAdded = (reason) => () => t('importNotAdded', { reason: reason() });

async function addBytes(name, shown, bytes, title, said) {
  const refusal = await refusalOf(bytes, shown);
  if (refusal) {
    said.push(notAdded(refusal));
    return;
  }
  const stored = await storeNew(stemOf(name), bytes);
  if (!stored.name) {
    said.push(notAdded(() => t(stored.result === SAVE_FULL ? 'importStorageFull' : 'importStorageFailed', { name: shown() })));
    return;
  }
  if (title) {
    // The save is in the list already; only its title is missing if this fails.
    await titles.set(stored.name, title).catch(() => {});
  }
  said.push(() => t('importAdded', { file: shown(), name: stored.name }));
}

// --- Zip archives ---------------------------------------------------------------------------

async function bytesOf(blob, start, end) {
  return new Uint8Array(await blob.slice(start, end).arrayBuffer());
}

// A name without the UTF-8 flag is in the code page of the archiver's system: ASCII reads the
// same in all of them, and Windows on a Japanese system writes Shift_JIS.
function nameOf(bytes, flags) {
  if (flags & flagUtf8Names) {
    return new TextDecoder().decode(bytes);
  }
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch (error) {
    return new TextDecoder('shift_jis').decode(bytes);
  }
}

// An entry's sizes and offset of 2^32 - 1 are in its ZIP64 extra field, in this order, each there
// only when its field says so.
function widen(entry, extra) {
  for (let at = 0; at + 4 <= extra.byteLength; ) {
    const id = extra.getUint16(at, true);
    const length = extra.getUint16(at + 2, true);
    if (id === zip64Extra) {
      let field = at + 4;
      for (const key of ['size', 'packedSize', 'offset']) {
        if (entry[key] === inZip64 && field + 8 <= at + 4 + length) {
          entry[key] = Number(extra.getBigUint64(field, true));
          field += 8;
        }
      }
    }
    at += 4 + length;
  }
}

// The entries of the zip's central directory: { name, flags, method, crc, packedSize, size,
// offset }; null for a file that is no zip archive the page reads.
async function entriesOf(file) {
  const tailStart = Math.max(0, file.size - (endSize + longestComment));
  const tail = await bytesOf(file, tailStart, file.size);
  const view = new DataView(tail.buffer);
  let end = -1;
  for (let at = tail.length - endSize; at >= 0; at--) {
    if (view.getUint32(at, true) === endSignature && at + endSize + view.getUint16(at + 20, true) <= tail.length) {
      end = at;
      break;
    }
  }
  if (end < 0) {
    return null;
  }
  const count = view.getUint16(end + 10, true);
  const size = view.getUint32(end + 12, true);
  const offset = view.getUint32(end + 16, true);
  // A ZIP64 end record (the fields all ones) is for archives of 4 GiB or 65535 entries: no list's.
  if (offset + size > file.size) {
    return null;
  }
  const central = await bytesOf(file, offset, offset + size);
  const dir = new DataView(central.buffer);
  const entries = [];
  for (let i = 0, at = 0; i < count; i++) {
    if (at + centralSize > central.length || dir.getUint32(at, true) !== centralSignature) {
      return null;
    }
    const nameLength = dir.getUint16(at + 28, true);
    const extraLength = dir.getUint16(at + 30, true);
    const commentLength = dir.getUint16(at + 32, true);
    const nameAt = at + centralSize;
    if (nameAt + nameLength + extraLength > central.length) {
      return null;
    }
    const flags = dir.getUint16(at + 8, true);
    const entry = {
      name: nameOf(central.subarray(nameAt, nameAt + nameLength), flags),
      flags,
      method: dir.getUint16(at + 10, true),
      crc: dir.getUint32(at + 16, true),
      packedSize: dir.getUint32(at + 20, true),
      size: dir.getUint32(at + 24, true),
      offset: dir.getUint32(at + 42, true),
    };
    widen(entry, new DataView(central.buffer, nameAt + nameLength, extraLength));
    entries.push(entry);
    at = nameAt + nameLength + extraLength + commentLength;
  }
  return entries;
}

// The entry's bytes, unpacked and checked against its CRC-32 and size; null when they do not
// match (a damaged archive, or one that lies about its sizes). Never holds more than the size
// the entry gives.
async function unpack(file, entry) {
  try {
    const local = new DataView((await bytesOf(file, entry.offset, entry.offset + localSize)).buffer);
    if (local.byteLength < localSize || local.getUint32(0, true) !== localSignature) {
      return null;
    }
    const start = entry.offset + localSize + local.getUint16(26, true) + local.getUint16(28, true);
    const packed = file.slice(start, start + entry.packedSize);
    let bytes;
    if (entry.method === methodStored) {
      bytes = new Uint8Array(await packed.arrayBuffer());
    } else {
      const reader = packed.stream().pipeThrough(new DecompressionStream('deflate-raw')).getReader();
      bytes = new Uint8Array(entry.size);
      let got = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) {
          break;
        }
        if (got + value.length > entry.size) {
          await reader.cancel().catch(() => {});
          return null;
        }
        bytes.set(value, got);
        got += value.length;
      }
      bytes = bytes.subarray(0, got);
    }
    return bytes.length === entry.size && (await crc32Value(bytes)) === entry.crc ? bytes : null;
  } catch (error) {
    // A deflate stream cut short or garbled, or the file gone since it was chosen.
    return null;
  }
}

async function addZip(file, zip, said) {
  const entries = await entriesOf(file).catch(() => null);
  if (!entries) {
    said.push(notAdded(() => t('importZipUnreadable', { zip })));
    return;
  }
  if (entries.reduce((sum, entry) => sum + entry.size, 0) > largestUnpacked) {
    said.push(notAdded(() => t('importZipTooLarge', { zip })));
    return;
  }
  const list = entries.find((entry) => entry.name === titlesEntry);
  let named = new Map();
  if (list && list.size <= largestSave) {
    const bytes = await unpack(file, list);
    named = bytes ? titlesIn(bytes) : named;
  }
  let found = 0;
  let skipped = 0;
  for (const entry of entries) {
    const base = baseName(entry.name);
    if (entry === list) {
      continue;
    }
    if (!saveName.test(base)) {
      skipped++;
      continue;
    }
    found++;
    const shown = () => t('importInZip', { file: entry.name, zip });
    if (entry.flags & flagEncrypted || (entry.method !== methodStored && entry.method !== methodDeflated)) {
      said.push(notAdded(() => t('importEntryPacked', { name: shown() })));
    } else if (entry.size > largestSave) {
      said.push(notAdded(() => t('importNoSave', { name: shown(), size: entry.size })));
    } else {
      const bytes = await unpack(file, entry);
      if (bytes) {
        await addBytes(base, shown, bytes, named.get(entry.name) || '', said);
      } else {
        said.push(notAdded(() => t('importEntryDamaged', { name: shown() })));
      }
    }
  }
  if (found === 0) {
    said.push(() => t('importZipNoSaves', { zip }));
  }
  if (skipped > 0) {
    said.push(() => t(skipped === 1 ? 'importSkippedOne' : 'importSkipped', { zip, count: skipped }));
  }
}

// Adds the files (a FileList's) to the list, one after the other. Gives what was done, one
// sentence (a function of the page's words) for each file or save.
export async function addSaves(files) {
  const said = [];
  for (const file of files) {
    const name = baseName(file.name);
    if (/\.zip$/i.test(name)) {
      await addZip(file, name, said);
      continue;
    }
    if (file.size > largestSave) {
      said.push(notAdded(() => t('importNoSave', { name, size: file.size })));
      continue;
    }
    let bytes;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch (error) {
      said.push(notAdded(() => t('importUnreadable', { name })));
      continue;
    }
    await addBytes(name, () => name, bytes, '', said);
  }
  return said;
}
