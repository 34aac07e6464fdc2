// The saves kept in this browser: the page's origin private file system, whose root is the
// tools' working folder. What the tools' save-file hooks (tools/common/tool_web.cpp) do there,
// and what the saves list reads. Every change of a name happens under one lock of the origin, so
// that two tabs cannot both take a name.

// What the hooks answer (tool_web.cpp's WebSaveResult).
const SAVE_OK = 0;
const SAVE_EXISTS = 1;
const SAVE_FULL = 2;
const SAVE_DENIED = 3;
const SAVE_FAILED = 4;

const lockName = 'ws-saves';

function resultOf(error) {
  switch (error && error.name) {
    case 'QuotaExceededError':
      return SAVE_FULL;
    case 'NotAllowedError':
    case 'SecurityError':
      return SAVE_DENIED;
    default:
      return SAVE_FAILED;
  }
}

function folder() {
  return navigator.storage.getDirectory();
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

async function writeWhole(handle, bytes) {
  const writable = await handle.createWritable();
  await writable.write(bytes);
  await writable.close();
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
        return SAVE_OK;
      } catch (error) {
        return resultOf(error);
      }
    });
  },

  // The file's bytes written and the file closed: the storage holds them from then on. A file
  // whose name was deleted meanwhile (from the list of this or another tab) is not made again:
  // like a file removed from a folder while a program holds it, it has no name left, which the
  // tool then finds (tool_platform_names_file).
  store(name, bytes) {
    return inTurn(async () => {
      let handle;
      try {
        handle = await (await folder()).getFileHandle(name);
      } catch (error) {
        return error.name === 'NotFoundError' ? SAVE_OK : resultOf(error);
      }
      try {
        await writeWhole(handle, bytes);
        return SAVE_OK;
      } catch (error) {
        return resultOf(error);
      }
    });
  },

  // A copy of a file that a run is still writing, so that the storage holds what it received
  // even if the tab is closed or crashes before the run ends; bytes() gives its content then, or
  // throws once the file has another name. A file that is not in the storage is not made.
  mirror(name, bytes) {
    return inTurn(async () => {
      try {
        const handle = await (await folder()).getFileHandle(name);
        await writeWhole(handle, bytes());
      } catch (error) {
        // Renamed or deleted meanwhile: the copy has no place.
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
          const bytes = new Uint8Array(await (await handle.getFile()).arrayBuffer());
          await writeWhole(await dir.getFileHandle(to, { create: true }), bytes);
          await dir.removeEntry(from);
        }
        return SAVE_OK;
      } catch (error) {
        return resultOf(error);
      }
    });
  },

  // Every file: name, size, date (ms since the epoch) and bytes, by name.
  async list() {
    const dir = await folder();
    const found = [];
    for await (const [name, handle] of dir.entries()) {
      if (handle.kind !== 'file') {
        continue;
      }
      const file = await handle.getFile();
      found.push({
        name,
        size: file.size,
        date: file.lastModified,
        bytes: new Uint8Array(await file.arrayBuffer()),
      });
    }
    found.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    return found;
  },

  async read(name) {
    const dir = await folder();
    const file = await (await dir.getFileHandle(name)).getFile();
    return new Uint8Array(await file.arrayBuffer());
  },

  async remove(name) {
    const dir = await folder();
    await locked(() => dir.removeEntry(name));
  },

  // What a run left in its memory and the storage does not hold yet: the bytes an interrupted or
  // failed backup received stay under its incomplete name, as on a disk.
  keepRest(files) {
    return inTurn(() => keepRest(files));
  },
};

function sameBytes(a, b) {
  return a.length === b.length && a.every((byte, i) => byte === b[i]);
}

async function keepRest(files) {
  const dir = await folder();
  for (const { name, bytes } of files) {
    try {
      const handle = await dir.getFileHandle(name);
      const file = await handle.getFile();
      if (!sameBytes(new Uint8Array(await file.arrayBuffer()), bytes)) {
        await writeWhole(handle, bytes);
      }
    } catch (error) {
      // Deleted from the list meanwhile: not brought back.
    }
  }
}
