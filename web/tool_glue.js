// Joined to each tool's module (--pre-js): what the tool's instance needs from the page that runs
// it (runner.js hands it in). Module is the instance's own object here.

// Standard output and error reach the page a byte at a time, as they leave the tool: the
// console's line buffering would hold back a last line without its line end ("Completed").
Module['stdout'] = (byte) => Module.output(byte);
Module['stderr'] = (byte) => Module.output(byte);

// Standard input is the page's answers to the key waits. A wait suspends the tool (Asyncify: fd_read
// is among the imports that may unwind) until the page answers with a line, or with null for end
// of input when Cancel ends the wait. The device's read calls this once per byte until it returns
// null or undefined: undefined, once the line has gone out, ends that read with what it has.
let keyLine = [];
let keyDelivering = false;
let keyWaiting = false;
Module['stdin'] = () => {
  if (!keyWaiting) {
    if (keyLine.length > 0) {
      keyDelivering = true;
      return keyLine.shift();
    }
    if (keyDelivering) {
      keyDelivering = false;
      return undefined;
    }
  }
  // Called again on the way back from the wait: the answer is what handleSleep returns then.
  keyWaiting = true;
  const first = Asyncify.handleSleep((wakeUp) => {
    Module.keyWait().then((line) => {
      if (line === null) {
        wakeUp(-1);
        return;
      }
      const bytes = Array.from(new TextEncoder().encode(line));
      keyLine = bytes.slice(1);
      wakeUp(bytes[0]);
    });
  });
  // The first pass only starts the wait: the tool unwinds, and calls again once it is answered.
  if (Asyncify.state === Asyncify.State.Unwinding) {
    return null;
  }
  keyWaiting = false;
  if (first < 0) {
    return null;
  }
  keyDelivering = true;
  return first;
};

Module['preRun'] = Module['preRun'] || [];
Module['preRun'].push(() => {
  // The save files of the run (tool_web.cpp), and the working folder with the chosen file (one
  // name, checked by the page): its bytes; a folder dropped; for a file the browser could not
  // read, nothing when it went away since it was chosen, or a file the tool may not read.
  FS.mkdir('/saves');
  FS.mkdir('/work');
  const chosen = Module.chosenFile;
  if (chosen) {
    const path = '/work/' + chosen.name;
    if (chosen.kind === 'folder') {
      FS.mkdir(path);
    } else if (chosen.kind === 'unreadable') {
      FS.writeFile(path, new Uint8Array(0));
      FS.chmod(path, 0);
    } else if (chosen.kind !== 'missing') {
      FS.writeFile(path, chosen.bytes);
    }
  }
  FS.chdir('/work');
  // Every write into a save file is copied into the page's storage soon after (a quarter of a
  // second at most), as a console tool's unbuffered file reaches the disk's cache at once.
  const fileOps = MEMFS.ops_table.file.stream;
  const write = fileOps.write;
  fileOps.write = function (stream, ...rest) {
    const count = write.call(this, stream, ...rest);
    if (stream.path.startsWith('/saves/')) {
      copySoon(stream.path);
    }
    return count;
  };
});

const copyDelayMs = 250;
const copying = new Set();

function copySoon(path) {
  if (copying.has(path)) {
    return;
  }
  copying.add(path);
  setTimeout(() => {
    copying.delete(path);
    Module.saves.mirror(path.slice('/saves/'.length), () => FS.readFile(path));
  }, copyDelayMs);
}

// The save files the run wrote, as they are in its memory, for the page to keep what its storage
// does not hold yet once the run has ended.
Module.runSaves = () =>
  FS.readdir('/saves')
    .filter((name) => name !== '.' && name !== '..')
    .map((name) => ({ name, bytes: FS.readFile('/saves/' + name) }));
