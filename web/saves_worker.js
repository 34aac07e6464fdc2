// Writes the saves' bytes into the origin private file system in place, through a sync access
// handle, which only a worker may open. createWritable(), the only writer a window has, writes
// into a NAME.crswap copy and swaps it in at close(): each write of a growing backup then costs
// its file twice over, and a quota that holds two saves held only one.
//
// A message { id, name, bytes } makes the file of that name (never created here) hold bytes; the
// answer is { id, error }, error being null or the DOMException's name.
self.onmessage = async (event) => {
  const { id, name, bytes } = event.data;
  let error = null;
  let access = null;
  try {
    const dir = await navigator.storage.getDirectory();
    const handle = await dir.getFileHandle(name);
    if (typeof handle.createSyncAccessHandle !== 'function') {
      throw new DOMException('No sync access handles here.', 'NotSupportedError');
    }
    access = await handle.createSyncAccessHandle();
    // Shrunk first, so that a shorter content costs no more room than it needs.
    if (access.getSize() > bytes.length) {
      access.truncate(bytes.length);
    }
    const written = access.write(bytes, { at: 0 });
    if (written !== bytes.length) {
      throw new DOMException('The storage took only part of the file.', 'QuotaExceededError');
    }
    access.flush();
  } catch (caught) {
    error = (caught && caught.name) || 'UnknownError';
  } finally {
    if (access) {
      access.close();
    }
  }
  self.postMessage({ id, error });
};
