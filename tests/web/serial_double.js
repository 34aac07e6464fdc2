// A stand-in for the window's navigator.serial, injected by the web tests before the page's own
// scripts run (page.addInitScript). Chromium on Linux lists only udev serial devices and no test
// can pick a port in its chooser, so this keeps the Web Serial contract as Chromium implements it
// and carries the bytes over a WebSocket of the test server (same origin) to the emulator's
// pseudo-terminal, opened there at the line settings given to open().
//
// What a page meets here as it would on Chromium: requestPort() only with a user gesture and a
// filter that matches; open() validates its options and a second open() fails with
// InvalidStateError; readable delivers what arrives in chunks split at random sizes (never more
// than bufferSize); reader.cancel() drops what is held and flushes the receive queue, and
// port.readable is a new stream afterwards; close() refuses while a stream is locked; when the
// device goes away, the pending read fails with NetworkError and "disconnect" is fired at the
// port and at navigator.serial.
//
// Like Chromium's, it is there only in a secure context (https, or http from localhost); with
// absent set it is not there at all, as in a browser without Web Serial.
//
// window.__serialDouble shows the tests what the page did (opens, signals, closes) and what the
// line's modem signals were: lines, their state on the open port (both raised at open, as Linux
// raises DTR and RTS when a tty opens and Chromium's Windows back end opens with them), and
// writeLines, each state the bytes went out with (a new entry only when it changed). Its device,
// when set, is the path the next open() asks the server for instead of the server's own;
// cancelChooser makes the next requestPort() fail as a chooser closed without a choice does, and
// refuseChooser as a browser whose permission for serial ports was refused (SecurityError).
// unplug() takes the reader away (the open port's pending read fails, "disconnect" is fired);
// plugIn() brings it back as Chromium does: a new SerialPort, already granted, announced with
// "connect".
((config) => {
  const settings = Object.assign(
    { usbVendorId: 0x0403, usbProductId: 0x6001, relay: '/relay', seed: 1, granted: false, absent: false },
    config || {},
  );
  if (settings.absent) {
    delete Navigator.prototype.serial;
    delete window.SerialPort;
    delete window.Serial;
    return;
  }
  if (!window.isSecureContext) return;
  let random = settings.seed >>> 0 || 1;
  const nextRandom = () => {
    random ^= random << 13;
    random >>>= 0;
    random ^= random >>> 17;
    random ^= random << 5;
    random >>>= 0;
    return random;
  };
  const record = {
    opens: [], signals: [], closes: 0, cancels: 0, requests: 0, lines: null, writeLines: [],
    cancelChooser: false, refuseChooser: false,
  };
  const noteWrite = (lines) => {
    const last = record.writeLines[record.writeLines.length - 1];
    if (!last || last.dataTerminalReady !== lines.dataTerminalReady || last.requestToSend !== lines.requestToSend) {
      record.writeLines.push({ ...lines });
    }
  };
  window.__serialDouble = record;
  // Chromium keeps a granted port across reloads of the origin.
  const grantedKey = '__serial_double_granted';
  const isGranted = () => settings.granted || sessionStorage.getItem(grantedKey) === '1';

  const networkError = () => new DOMException('The device has been lost.', 'NetworkError');

  class SerialPort extends EventTarget {
    #state = 'closed';
    #socket = null;
    #readable = null;
    #readController = null;
    #writable = null;
    #bufferSize = 255;
    #flushWaiters = [];
    #dropping = 0;  // flushes asked for and not yet answered: what arrives meanwhile is dropped
    #lost = false;
    #unplugged = false;
    #lines = null;
    ondisconnect = null;
    onconnect = null;

    constructor() {
      super();
      unpluggers.set(this, () => this.#unplug());
    }

    getInfo() {
      return { usbVendorId: settings.usbVendorId, usbProductId: settings.usbProductId };
    }

    get readable() {
      if (this.#state === 'opened' && this.#readable === null && !this.#lost) {
        this.#readable = this.#makeReadable();
      }
      return this.#readable;
    }

    get writable() {
      if (this.#state === 'opened' && this.#writable === null && !this.#lost) {
        this.#writable = this.#makeWritable();
      }
      return this.#writable;
    }

    async open(options) {
      if (this.#state !== 'closed') {
        throw new DOMException('The port is already open.', 'InvalidStateError');
      }
      if (this.#unplugged) {
        throw networkError();
      }
      const o = options || {};
      if (!Number.isInteger(o.baudRate) || o.baudRate <= 0) {
        throw new TypeError('Requested baud rate must be greater than zero.');
      }
      const dataBits = o.dataBits ?? 8, stopBits = o.stopBits ?? 1;
      const parity = o.parity ?? 'none', flowControl = o.flowControl ?? 'none';
      if (dataBits !== 7 && dataBits !== 8) throw new TypeError('Requested number of data bits must be 7 or 8.');
      if (stopBits !== 1 && stopBits !== 2) throw new TypeError('Requested number of stop bits must be 1 or 2.');
      if (!['none', 'even', 'odd'].includes(parity)) throw new TypeError(`The provided value '${parity}' is not a valid enum value of type ParityType.`);
      if (!['none', 'hardware'].includes(flowControl)) throw new TypeError(`The provided value '${flowControl}' is not a valid enum value of type FlowControlType.`);
      const bufferSize = o.bufferSize ?? 255;
      if (!Number.isInteger(bufferSize) || bufferSize <= 0) throw new TypeError('Requested buffer size must be greater than zero.');
      this.#state = 'opening';
      record.opens.push({ baudRate: o.baudRate, dataBits, stopBits, parity, flowControl, bufferSize });
      const query = new URLSearchParams({ baudRate: o.baudRate, dataBits, stopBits, parity, flowControl });
      const device = record.device || settings.device;
      if (device) query.set('device', device);
      const socket = new WebSocket(new URL(`${settings.relay}?${query}`, location.href).href.replace(/^http/, 'ws'));
      socket.binaryType = 'arraybuffer';
      try {
        await new Promise((resolve, reject) => {
          socket.onmessage = (e) => (e.data === 'open' ? resolve() : reject(e.data));
          socket.onclose = () => reject('closed');
          socket.onerror = () => reject('error');
        });
      } catch {
        this.#state = 'closed';
        socket.close();
        throw new DOMException('Failed to open serial port.', 'NetworkError');
      }
      this.#socket = socket;
      this.#bufferSize = bufferSize;
      this.#lost = false;
      this.#dropping = 0;
      socket.onmessage = (e) => this.#onMessage(e.data);
      socket.onclose = (e) => this.#onSocketClose(e);
      socket.onerror = null;
      this.#lines = { dataTerminalReady: true, requestToSend: true };
      record.lines = { ...this.#lines };
      this.#state = 'opened';
    }

    async setSignals(signals) {
      if (this.#state !== 'opened' || this.#lost) {
        throw new DOMException('The port is closed.', 'InvalidStateError');
      }
      const s = signals || {};
      if (s.dataTerminalReady === undefined && s.requestToSend === undefined && s.break === undefined) {
        throw new TypeError('Signals dictionary must contain at least one value.');
      }
      record.signals.push({ ...s });
      for (const name of ['dataTerminalReady', 'requestToSend']) {
        if (s[name] !== undefined) this.#lines[name] = Boolean(s[name]);
      }
      record.lines = { ...this.#lines };
    }

    async getSignals() {
      if (this.#state !== 'opened' || this.#lost) {
        throw new DOMException('The port is closed.', 'InvalidStateError');
      }
      return { dataCarrierDetect: false, clearToSend: true, ringIndicator: false, dataSetReady: true };
    }

    async close() {
      if (this.#state !== 'opened') {
        throw new DOMException('The port is already closed.', 'InvalidStateError');
      }
      if ((this.#readable && this.#readable.locked) || (this.#writable && this.#writable.locked)) {
        throw new TypeError('Cannot cancel a locked stream');
      }
      this.#state = 'closing';
      // closeDelayMs: a close that takes its time, as a system's does while it drains the line.
      if (settings.closeDelayMs) await new Promise((resolve) => setTimeout(resolve, settings.closeDelayMs));
      if (this.#readable) await this.#readable.cancel().catch(() => {});
      if (this.#writable) await this.#writable.abort().catch(() => {});
      await this.#closeSocket();
      this.#readable = this.#writable = null;
      this.#state = 'closed';
      record.closes += 1;
    }

    async forget() {
      sessionStorage.removeItem(grantedKey);
    }

    #closeSocket() {
      const socket = this.#socket;
      this.#socket = null;
      if (!socket || socket.readyState === WebSocket.CLOSED) return Promise.resolve();
      return new Promise((resolve) => {
        socket.onclose = () => resolve();
        socket.close();
      });
    }

    #makeReadable() {
      return new ReadableStream(
        {
          start: (controller) => {
            this.#readController = controller;
          },
          cancel: () => {
            record.cancels += 1;
            this.#readController = null;
            this.#readable = null;
            return this.#flush();
          },
        },
        { highWaterMark: 0 },
      );
    }

    #makeWritable() {
      return new WritableStream({
        write: (chunk) => {
          let bytes;
          if (chunk instanceof ArrayBuffer) bytes = new Uint8Array(chunk.slice(0));
          else if (ArrayBuffer.isView(chunk)) bytes = new Uint8Array(chunk.buffer.slice(chunk.byteOffset, chunk.byteOffset + chunk.byteLength));
          else throw new TypeError('Can only write an ArrayBuffer or ArrayBufferView.');
          if (this.#lost || !this.#socket) throw networkError();
          noteWrite(this.#lines);
          this.#socket.send(bytes);
        },
        abort: () => {
          this.#writable = null;
        },
        close: () => {
          this.#writable = null;
        },
      });
    }

    // The receive flush: what the server relayed before its answer is dropped.
    #flush() {
      if (!this.#socket || this.#lost) return Promise.resolve();
      this.#dropping += 1;
      this.#socket.send('flush');
      return new Promise((resolve) => this.#flushWaiters.push(resolve));
    }

    #onMessage(data) {
      if (typeof data === 'string') {
        if (data === 'flushed') {
          this.#dropping -= 1;
          const resolve = this.#flushWaiters.shift();
          if (resolve) resolve();
        }
        return;
      }
      if (this.#dropping > 0 || !this.#readController) return;
      const bytes = new Uint8Array(data);
      // The OS hands Chromium what one read() returned: any split of the stream is possible.
      for (let at = 0; at < bytes.length;) {
        const most = Math.min(this.#bufferSize, bytes.length - at);
        const n = 1 + (nextRandom() % most);
        this.#readController.enqueue(bytes.slice(at, at + n));
        at += n;
      }
    }

    #onSocketClose(event) {
      this.#socket = null;
      if (this.#state !== 'opened') return;
      this.#lost = true;
      for (const resolve of this.#flushWaiters.splice(0)) resolve();
      if (this.#readController) {
        this.#readController.error(networkError());
        this.#readController = null;
      }
      if (event.code === 4000 || event.code === 1006 || event.code === 1000) {
        this.#announceGone();
      }
    }

    #announceGone() {
      const atPort = new Event('disconnect', { bubbles: true });
      this.dispatchEvent(atPort);
      if (typeof this.ondisconnect === 'function') this.ondisconnect(atPort);
      announce(this, 'disconnect');
    }

    // The reader pulled out: an open port fails as when the device goes away, a closed one can no
    // longer be opened.
    #unplug() {
      if (this.#unplugged) return;
      this.#unplugged = true;
      unplugged.add(this);
      if (this.#state === 'opened' && this.#socket) {
        const socket = this.#socket;
        socket.onclose = null;
        socket.close();
        this.#onSocketClose({ code: 4000 });
        return;
      }
      this.#announceGone();
    }
  }

  // An event at navigator.serial whose target is the port, as Chromium's bubble from the port.
  function announce(target, type) {
    const event = new Event(type, { bubbles: true });
    Object.defineProperty(event, 'target', { value: target });
    serial.dispatchEvent(event);
    const handler = serial[`on${type}`];
    if (typeof handler === 'function') handler(event);
  }

  const unpluggers = new WeakMap();
  const unplugged = new WeakSet();
  let port = new SerialPort();
  record.unplug = () => unpluggers.get(port)();
  record.plugIn = () => {
    port = new SerialPort();
    sessionStorage.setItem(grantedKey, '1');
    const atPort = new Event('connect', { bubbles: true });
    port.dispatchEvent(atPort);
    announce(port, 'connect');
  };

  class Serial extends EventTarget {
    onconnect = null;
    ondisconnect = null;

    async requestPort(options) {
      record.requests += 1;
      if (!navigator.userActivation.isActive) {
        throw new DOMException('Must be handling a user gesture to show a permission request.', 'SecurityError');
      }
      if (record.refuseChooser) {
        record.refuseChooser = false;
        throw new DOMException('Access to the feature "serial" is disallowed by permissions policy.', 'SecurityError');
      }
      if (record.cancelChooser) {
        record.cancelChooser = false;
        throw new DOMException('No port selected by the user.', 'NotFoundError');
      }
      const filters = (options && options.filters) || [];
      const info = port.getInfo();
      const matches = filters.length === 0 || filters.some((f) =>
        (f.usbVendorId === undefined || f.usbVendorId === info.usbVendorId) &&
        (f.usbProductId === undefined || f.usbProductId === info.usbProductId));
      if (!matches) {
        throw new DOMException('No port selected by the user.', 'NotFoundError');
      }
      sessionStorage.setItem(grantedKey, '1');
      return port;
    }

    async getPorts() {
      return isGranted() && !unplugged.has(port) ? [port] : [];
    }
  }

  const serial = new Serial();
  Object.defineProperty(Navigator.prototype, 'serial', { get: () => serial, configurable: true });
  window.SerialPort = SerialPort;
  window.Serial = Serial;
})
