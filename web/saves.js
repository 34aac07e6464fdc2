// The saves kept in this browser: the page's origin private file system, whose root is the
// tools' working folder. What the tools' save-file hooks (tools/common/tool_web.cpp) do there,
// and what the saves list reads. Every change of a name happens under one lock of the origin, so
// that two tabs cannot both take a name; every tab of the origin hears of each change.

// What the hooks answer (tool_web.cpp's WebSaveResult); the import reads them too.
export const SAVE_OK = 0;
export const SAVE_EXISTS = 1;
export const SAVE_FULL = 2;
const SAVE_DENIED = 3;
const SAVE_FAILED = 4;
const SAVE_BUSY = 5;

// What went wrong in the storage during a run, for the page's result (saves.problem()).
export const STORAGE_FULL = 'storage-full';
export const STORAGE_BLOCKED = 'storage-blocked';
export const STORAGE_OTHER_TAB = 'storage-other-tab';
export const STORAGE_FAILED = 'storage-failed';

const lockName = 'ws-saves';

// A file the list shows: the tools name every save *.sav. The storage also holds the swap files
// of createWritable (NAME.crswap) and the page's own records, which are no saves.
const saveName = /\.sav$/i;

// The record of a copy under way (where move() is missing), beside the copy's name: the name it
// is copied from. A copy whose record is still there when the page loads was cut short.
const copyingSuffix = '.copying';

let problem = null;

function kindOf(result) {
  switch (result) {
    case SAVE_FULL:
      return STORAGE_FULL;
    case SAVE_DENIED:
      return STORAGE_BLOCKED;
    case SAVE_BUSY:
      return STORAGE_OTHER_TAB;
    default:
      return STORAGE_FAILED;
  }
}

// The result of a failure, kept as the run's problem (the first one counts).
function failed(result, name) {
  if (!problem) {
    problem = { kind: kindOf(result), name };
  }
  return result;
}

function resultOf(error) {
  switch (error && error.name) {
    case 'QuotaExceededError':
      return SAVE_FULL;
    case 'NotAllowedError':
    case 'SecurityError':
      return SAVE_DENIED;
    // Another tab holds the file open for writing.
    case 'NoModificationAllowedError':
    case 'InvalidModificationError':
      return SAVE_BUSY;
    default:
      return SAVE_FAILED;
  }
}

function folder() {
  return navigator.storage.getDirectory();
}

// --- Every tab hears of every change --------------------------------------------------------

const listeners = new Set();
const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('ws-saves') : null;

function tell() {
  for (const listener of listeners) {
    listener();
  }
}

function changed() {
  if (channel) {
    channel.postMessage('changed');
  }
  tell();
}

if (channel) {
  channel.onmessage = tell;
}

// --- Keeping the saves ----------------------------------------------------------------------

// Asked once, when the first save is stored: whether the browser keeps the saves until they are
// deleted, or may clear them when space runs low.
let persistAsked = false;

function askPersist() {
  if (persistAsked || !navigator.storage || !navigator.storage.persist) {
    return;
  }
  persistAsked = true;
  navigator.storage
    .persisted()
    .then((kept) => kept || navigator.storage.persist())
    .then(changed, () => {});
}

// The changes a run makes, one after the other in the order it asked for them: a copy of a file
// made while it grows must not land after the file's last write, nor under a name it has left.
let queue = Promise.resolve();

function inTurn(work) {
  const done = queue.then(work);
  queue = done.catch(() => {});
  return done;
}

function locked(work) {
  return inTurn(() => (navigator.locks ? navigator.locks.request(lockName, work) : work()));
}

// True when something of any kind has that name.
async function taken(dir, name) {
  try {
    await dir.getFileHandle(name);
    return true;
  } catch (error) {
    return error.name === 'TypeMismatchError';
  }
}

async function replaceWith(handle, bytes) {
  const writable = await handle.createWritable();
  try {
    await writable.write(bytes);
    await writable.close();
  } catch (error) {
    // Removes the swap file (NAME.crswap) the writer made beside the file.
    await writable.abort().catch(() => {});
    throw error;
  }
}

// The file of that name (which exists) holds bytes once the promise resolves; rejects with the
// storage's DOMException. createWritable(), the only writer a window has, writes into a swap copy
// (NAME.crswap) that replaces the file at close(): the file and its copy side by side cost twice
// its size. Where the storage has no room for that, the file is emptied first and then written,
// costing only its new size: a save is 32 KiB, and two must fit where 70 000 bytes are left.
// A storage too full even for that gets back what the file held before: it fitted there, and a
// backup that grew must never end shorter than its last copy, let alone empty.
// (A worker's sync access handle writes in place, but Chromium reserves 1 MiB of the quota for
// every one it opens.)
// Chromium gives back the room of a refused write's swap copy only a moment after it was aborted:
// the bytes the file held are put back as soon as there is room for them again.
async function putBack(handle, held) {
  for (let waitMs = 50; ; waitMs *= 2) {
    try {
      await replaceWith(handle, held);
      return;
    } catch (error) {
      if (error.name !== 'QuotaExceededError' || waitMs > 3200) {
        throw error;
      }
    }
    await new Promise((resolve) => setTimeout(resolve, waitMs));
  }
}

async function writeWhole(dir, name, bytes) {
  const handle = await dir.getFileHandle(name);
  try {
    await replaceWith(handle, bytes);
  } catch (error) {
    if (error.name !== 'QuotaExceededError') {
      throw error;
    }
    const held = new Uint8Array(await (await handle.getFile()).arrayBuffer());
    await replaceWith(handle, new Uint8Array(0));
    try {
      await replaceWith(handle, bytes);
    } catch (again) {
      await putBack(handle, held).catch(() => {});
      throw again;
    }
  }
}

async function readFile(dir, name) {
  const file = await (await dir.getFileHandle(name)).getFile();
  return new Uint8Array(await file.arrayBuffer());
}

function sameBytes(a, b) {
  return a.length === b.length && a.every((byte, i) => byte === b[i]);
}

// Where move() is missing (older Chromium), a renaming is a copy, and the copy's name must not
// look like a save before it holds all its bytes: a record names the copy's source while it is
// made, the copy is read back before the source goes, and a copy that failed is removed. The
// list hides a name with a record, and repairCopies() finishes what a crash cut short.
async function copyTo(dir, from, to) {
  const bytes = await readFile(dir, from);
  const record = to + copyingSuffix;
  await dir.getFileHandle(record, { create: true });
  await writeWhole(dir, record, new TextEncoder().encode(from));
  try {
    await dir.getFileHandle(to, { create: true });
    await writeWhole(dir, to, bytes);
    if (!sameBytes(await readFile(dir, to), bytes)) {
      throw new DOMException(`${to} does not hold what was written.`, 'InvalidStateError');
    }
    await dir.removeEntry(from);
  } catch (error) {
    await dir.removeEntry(to).catch(() => {});
    throw error;
  } finally {
    await dir.removeEntry(record).catch(() => {});
  }
}

// A copy cut short: while its source is still there the copy may be partial and goes; once the
// source has gone, the copy was whole and checked.
async function repairCopies(dir) {
  const records = [];
  for await (const [name, handle] of dir.entries()) {
    if (handle.kind === 'file' && name.endsWith(copyingSuffix)) {
      records.push(name);
    }
  }
  for (const name of records) {
    const to = name.slice(0, -copyingSuffix.length);
    const from = new TextDecoder().decode(await readFile(dir, name));
    if (from && from !== to && (await taken(dir, from))) {
      await dir.removeEntry(to).catch(() => {});
    }
    await dir.removeEntry(name).catch(() => {});
  }
}

export const saves = {
  async taken(name) {
    try {
      return await taken(await folder(), name);
    } catch (error) {
      return false;
    }
  },

  // Creates an empty file of that name, never replacing one.
  create(name) {
    return locked(async () => {
      try {
        const dir = await folder();
        if (await taken(dir, name)) {
          return SAVE_EXISTS;
        }
        await dir.getFileHandle(name, { create: true });
        askPersist();
        changed();
        return SAVE_OK;
      } catch (error) {
        return failed(resultOf(error), name);
      }
    });
  },

  // The file's bytes written: the storage holds them from then on. A file whose name was deleted
  // meanwhile (from the list of this or another tab) is not made again: like a file removed from
  // a folder while a program holds it, it has no name left, which the tool then finds
  // (tool_platform_names_file).
  store(name, bytes) {
    return inTurn(async () => {
      let dir;
      let stored;
      try {
        dir = await folder();
        stored = await readFile(dir, name);
      } catch (error) {
        return error.name === 'NotFoundError' ? SAVE_OK : failed(resultOf(error), name);
      }
      // The last copy made while the file grew (mirror) holds it whole already, most often.
      if (sameBytes(stored, bytes)) {
        return SAVE_OK;
      }
      try {
        await writeWhole(dir, name, bytes);
        return SAVE_OK;
      } catch (error) {
        return failed(resultOf(error), name);
      }
    });
  },

  // A copy of a file that a run is still writing, so that the storage holds what it received
  // even if the tab is closed or crashes before the run ends; bytes() gives its content then, or
  // throws once the file has another name. A file that is not in the storage is not made. A
  // copy that fails is no failure of the run: the file's sync (store) says whether it is kept.
  mirror(name, bytes) {
    return inTurn(async () => {
      try {
        await writeWhole(await folder(), name, bytes());
      } catch (error) {
        // Renamed, deleted or refused meanwhile.
      }
    });
  },

  // Gives the file from the name to, never replacing a file of that name.
  renameNew(from, to) {
    return locked(async () => {
      try {
        const dir = await folder();
        if (await taken(dir, to)) {
          return SAVE_EXISTS;
        }
        const handle = await dir.getFileHandle(from);
        if (typeof handle.move === 'function') {
          await handle.move(to);
        } else {
          await copyTo(dir, from, to);
        }
        changed();
        return SAVE_OK;
      } catch (error) {
        // The file went from the storage meanwhile: another tab deleted it.
        return failed(error && error.name === 'NotFoundError' ? SAVE_BUSY : resultOf(error), from);
      }
    });
  },

  // The tool found that the storage no longer has its file under name: another tab deleted it.
  lost(name) {
    failed(SAVE_BUSY, name);
  },

  // The first storage failure of the run since newRun(), as { kind, name }, or null.
  problem() {
    return problem;
  },

  newRun() {
    problem = null;
  },

  // How much the storage of this site uses and may use, in bytes ({ usage, quota }), or null.
  async usage() {
    try {
      const { usage, quota } = await navigator.storage.estimate();
      return { usage, quota };
    } catch (error) {
      return null;
    }
  },

  // True when the browser keeps the saves until they are deleted (persistent storage); false
  // when it may clear them when space runs low.
  async persisted() {
    try {
      return await navigator.storage.persisted();
    } catch (error) {
      return false;
    }
  },

  // The saves, by name: name, size and write time (ms since the epoch). Their bytes are read
  // with read(), at the moment they are needed.
  async list() {
    const dir = await folder();
    // Under the lock: a copy that a tab is making holds it.
    await (navigator.locks ? navigator.locks.request(lockName, () => repairCopies(dir)) : repairCopies(dir));
    const entries = [];
    for await (const entry of dir.entries()) {
      entries.push(entry);
    }
    const copying = new Set(entries.map(([name]) => name));
    const found = [];
    for (const [name, handle] of entries) {
      if (handle.kind !== 'file' || !saveName.test(name) || copying.has(name + copyingSuffix)) {
        continue;
      }
      const file = await handle.getFile();
      found.push({ name, size: file.size, date: file.lastModified });
    }
    found.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    return found;
  },

  // The bytes the storage holds under name now; throws NotFoundError once it has gone.
  async read(name) {
    return readFile(await folder(), name);
  },

  // Deletes the save; one that has gone already (deleted in another tab) is no failure.
  async remove(name) {
    const dir = await folder();
    await locked(async () => {
      try {
        await dir.removeEntry(name);
      } catch (error) {
        if (error.name !== 'NotFoundError') {
          throw error;
        }
      }
    });
    changed();
  },

  // listener() runs whenever the saves may have changed, in this tab or another.
  onChange(listener) {
    listeners.add(listener);
  },

  // What a run left in its memory and the storage does not hold yet: the bytes an interrupted or
  // failed backup received stay under its incomplete name, as on a disk. Resolves with the files
  // the storage could not take whole, { name, bytes, kept (the bytes it holds of them) }, for the
  // page to offer as a download.
  keepRest(files) {
    return inTurn(async () => {
      const left = await keepRest(files);
      changed();
      return left;
    });
  },
};

async function keepRest(files) {
  const left = [];
  let dir = null;
  try {
    dir = await folder();
  } catch (error) {
    return files.filter((file) => file.bytes.length > 0).map((file) => ({ ...file, kept: 0 }));
  }
  for (const { name, bytes } of files) {
    let stored = null;
    try {
      stored = await readFile(dir, name);
      if (!sameBytes(stored, bytes)) {
        await writeWhole(dir, name, bytes);
      }
    } catch (error) {
      // Deleted from the list meanwhile: not brought back.
      if (error.name !== 'NotFoundError' && bytes.length > 0) {
        const now = await readFile(dir, name).catch(() => stored);
        left.push({ name, bytes, kept: now ? now.length : 0 });
      }
    }
  }
  return left;
}
