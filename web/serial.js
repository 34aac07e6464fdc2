// The page's one serial port over Web Serial: the port the user picked with Connect, and what the
// tools' serial driver (serial/rs232_web.cpp) does with it while a run has it open. Only the
// standard API of the window's navigator.serial is used.
import { turn } from './pause.js';

// What open() answers (rs232_web.cpp's WebOpen).
const OPEN_OK = 0;
const OPEN_NO_PORT = 1;
const OPEN_BUSY = 2;
const OPEN_FAILED = 3;
const OPEN_LINE = 4;
const OPEN_GONE = 5;

const parities = { n: 'none', e: 'even', o: 'odd' };

function sleep(ms) {
  let timer = 0;
  const promise = new Promise((resolve) => {
    timer = setTimeout(resolve, ms);
  });
  return { promise, cancel: () => clearTimeout(timer) };
}

// Resolves with promise's outcome, or with undefined once ms have passed.
async function within(promise, ms) {
  const timer = sleep(ms);
  try {
    return await Promise.race([promise, timer.promise]);
  } finally {
    timer.cancel();
  }
}

export function createSerial(onPortChange) {
  let port = null;
  let gone = false;
  // The open port's state; a new one for every open.
  let link = null;
  // Why the last open failed, in the words a page's result uses ({ kind, reason }), or null.
  let openFailure = null;

  function newLink() {
    return {
      reader: null,
      writer: null,
      chunks: [],
      head: 0,
      failed: false,
      outgoing: [],
      // While a step's record is not on disk (driver.hold), nothing goes out.
      held: null,
      pending: new Set(),
      progress: 0,
    };
  }

  function sendOutgoing(current) {
    if (current.outgoing.length === 0 || !current.writer || current.held) {
      return;
    }
    const size = current.outgoing.reduce((sum, bytes) => sum + bytes.length, 0);
    const chunk = new Uint8Array(size);
    let at = 0;
    for (const bytes of current.outgoing) {
      chunk.set(bytes, at);
      at += bytes.length;
    }
    current.outgoing = [];
    if (current.pending.size === 0) {
      current.progress = performance.now();
    }
    const written = current.writer.write(chunk).then(
      () => {
        current.progress = performance.now();
      },
      () => {
        current.failed = true;
      },
    );
    const settled = written.finally(() => current.pending.delete(settled));
    current.pending.add(settled);
  }

  function markGone() {
    gone = true;
    if (link) {
      link.failed = true;
    }
    onPortChange();
  }

  function adopt(chosen) {
    if (port === chosen && !gone) {
      return;
    }
    port = chosen;
    gone = false;
    port.addEventListener('disconnect', markGone);
    onPortChange();
  }

  if (navigator.serial) {
    navigator.serial.addEventListener('disconnect', (event) => {
      if (event.target === port) {
        markGone();
      }
    });
    // A reader plugged in again comes back as a new port that this origin may already use.
    navigator.serial.addEventListener('connect', (event) => {
      if (!port || gone) {
        adopt(event.target);
      }
    });
  }

  // Reads for as long as the reader lasts. A port that went away fails the read with a
  // NetworkError: the port is then failed, as an unplugged adapter's is. A framing, parity,
  // overrun or break error ends only that stream, and the port gives a new one.
  function startReader(current) {
    const reader = port.readable.getReader();
    current.reader = reader;
    (async () => {
      for (;;) {
        let result;
        try {
          result = await reader.read();
        } catch (error) {
          if (current.reader !== reader) {
            return;
          }
          try {
            reader.releaseLock();
          } catch (ignored) {
            // Released already.
          }
          if (error.name === 'NetworkError' || !port.readable) {
            current.failed = true;
            return;
          }
          startReader(current);
          return;
        }
        if (result.done) {
          return;
        }
        if (current.reader === reader && result.value && result.value.length > 0) {
          current.chunks.push(result.value);
        }
      }
    })();
  }

  const driver = {
    async open(baudRate, dataBits, parity, stopBits) {
      openFailure = null;
      if (!port) {
        openFailure = { kind: 'noPort', reason: '' };
        return OPEN_NO_PORT;
      }
      try {
        await port.open({
          baudRate,
          dataBits,
          stopBits,
          parity: parities[parity],
          flowControl: 'none',
        });
      } catch (error) {
        // A port that went away fails whatever it is asked. InvalidStateError: this page has it
        // open; NetworkError: the system would not open a port that is still there, which
        // another program or another tab holding it makes likeliest.
        const reason = `${error.name}: ${error.message}`;
        if (gone) {
          openFailure = { kind: 'portGone', reason };
          return OPEN_GONE;
        }
        const busy = error.name === 'InvalidStateError' || error.name === 'NetworkError';
        openFailure = { kind: busy ? 'portBusy' : 'portFailed', reason };
        return busy ? OPEN_BUSY : OPEN_FAILED;
      }
      const current = newLink();
      try {
        // As the POSIX back end leaves them.
        await port.setSignals({ dataTerminalReady: true, requestToSend: true });
        current.writer = port.writable.getWriter();
        startReader(current);
      } catch (error) {
        openFailure = { kind: 'portLine', reason: `${error.name}: ${error.message}` };
        try {
          current.writer?.releaseLock();
          await port.close();
        } catch (ignored) {
          // Closed with its streams.
        }
        return OPEN_LINE;
      }
      link = current;
      return OPEN_OK;
    },

    take(heap, address, size) {
      if (!link) {
        return 0;
      }
      let count = 0;
      while (count < size && link.chunks.length > 0) {
        const chunk = link.chunks[0];
        const n = Math.min(size - count, chunk.length - link.head);
        heap.set(chunk.subarray(link.head, link.head + n), address + count);
        count += n;
        link.head += n;
        if (link.head === chunk.length) {
          link.chunks.shift();
          link.head = 0;
        }
      }
      return count;
    },

    turn,

    failed() {
      return !link || link.failed;
    },

    // Takes the bytes at once; they go to the writer together with those written after them
    // before the tool next waits (a command written byte by byte goes out as one chunk, as a
    // drain follows every command).
    write(bytes) {
      const current = link;
      if (!current || !current.writer) {
        return -1;
      }
      if (current.outgoing.length === 0) {
        queueMicrotask(() => sendOutgoing(current));
      }
      current.outgoing.push(bytes);
      return bytes.length;
    },

    // No byte written from now on goes out before done settles: a step's first byte waits for
    // the run's record to say that the step begins.
    hold(done) {
      const current = link;
      if (!current) {
        return;
      }
      const held = Promise.resolve(done).catch(() => {}).then(() => {
        if (current.held === held) {
          current.held = null;
          current.progress = performance.now();
          sendOutgoing(current);
        }
      });
      current.held = held;
    },

    // True once the writer has taken every byte written so far; false once stallMs passed
    // without it taking one (at once on a port already found stalled).
    async drain(stallMs, stalled) {
      const current = link;
      while (current && current.held) {
        await current.held;
      }
      if (current) {
        sendOutgoing(current);
      }
      if (!current || current.pending.size === 0) {
        return true;
      }
      if (stalled) {
        return false;
      }
      while (current.pending.size > 0) {
        const left = stallMs - (performance.now() - current.progress);
        if (left <= 0) {
          return false;
        }
        await within(Promise.race([...current.pending]), left);
      }
      return true;
    },

    async flushReceived() {
      const current = link;
      if (!current) {
        return;
      }
      current.chunks = [];
      current.head = 0;
      const reader = current.reader;
      if (!reader || current.failed) {
        return;
      }
      current.reader = null;
      try {
        await reader.cancel();
        reader.releaseLock();
      } catch (ignored) {
        // A port that went away fails below.
      }
      if (!port.readable) {
        current.failed = true;
        return;
      }
      startReader(current);
    },

    forgetUnsent() {
      if (link) {
        link.outgoing = [];
        link.pending.clear();
      }
    },

    async close(stallMs) {
      const current = link;
      if (!current) {
        return;
      }
      await driver.drain(stallMs, false);
      link = null;
      const reader = current.reader;
      current.reader = null;
      try {
        if (reader) {
          await within(reader.cancel(), stallMs);
          reader.releaseLock();
        }
      } catch (ignored) {
        // Gone with the port.
      }
      try {
        current.writer.releaseLock();
      } catch (ignored) {
        // Released already.
      }
      try {
        await within(port.close(), stallMs);
      } catch (ignored) {
        // A port that went away is closed already.
      }
    },

    async setSignal(dataTerminalReady, on) {
      if (!link) {
        return;
      }
      try {
        await port.setSignals(dataTerminalReady ? { dataTerminalReady: on } : { requestToSend: on });
      } catch (ignored) {
        // As a modem line the port does not have.
      }
    },
  };

  return {
    driver,

    // In the Connect button's click handler: the browser's chooser.
    async choose() {
      adopt(await navigator.serial.requestPort());
    },

    // A port this origin was granted before, after a reload: used when there is exactly one.
    async recall() {
      if (!navigator.serial) {
        return;
      }
      const ports = await navigator.serial.getPorts();
      if (ports.length === 1 && !port) {
        adopt(ports[0]);
      }
    },

    // 'vvvv:pppp' of the picked port, '' without one, null for a port without USB ids.
    ids() {
      if (!port) {
        return '';
      }
      const info = port.getInfo();
      if (info.usbVendorId === undefined || info.usbProductId === undefined) {
        return null;
      }
      const hex = (id) => id.toString(16).padStart(4, '0');
      return `${hex(info.usbVendorId)}:${hex(info.usbProductId)}`;
    },

    gone() {
      return gone;
    },

    // Why the run's last open of the port failed: { kind, reason }, or null when it opened.
    openFailure() {
      return openFailure;
    },

    // A port is chosen and still there: a run can open it.
    ready() {
      return port !== null && !gone;
    },

    // At the end of a run, as a process's end closes its descriptors.
    async endRun(stallMs) {
      await driver.close(stallMs);
    },
  };
}
