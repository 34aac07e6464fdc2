// Runs one tool as the console would: a fresh instance of its module for every run, so that its
// state starts as a process's does, with the page as its console, its key, its port and its
// working folder. Resolves with the exit status once the tool has ended (exit() inside it: the
// instance's main returns to the page as soon as it first waits).
import { pause } from './pause.js';

const tools = {
  backup: 'ws_save_backup',
  restore: 'ws_save_restore',
  verify: 'ws_save_verify',
};

async function compile(name) {
  const url = `${name}.wasm`;
  try {
    return await WebAssembly.compileStreaming(fetch(url));
  } catch (error) {
    // A static host that serves .wasm without its media type.
    const response = await fetch(url);
    return WebAssembly.compile(await response.arrayBuffer());
  }
}

// Each tool's script and compiled module, fetched while the page loads rather than after the
// click: a run then only instantiates. Instantiating stays each run's own, so that every run's
// process-wide state starts anew. A fetch that failed is not kept: the next run tries again.
const prepared = {};

function prepare(name) {
  if (!prepared[name]) {
    prepared[name] = Promise.all([import(`./${name}.js`).then((m) => m.default), compile(name)]);
    prepared[name].catch(() => {
      delete prepared[name];
    });
  }
  return prepared[name];
}

for (const name of Object.values(tools)) {
  prepare(name);
}

// host: serial (the driver's calls), saves, text(piece), tell(what, kind, values) (what the tool
// tells beside its text: tool_web.cpp), keyWait() -> Promise of a line or null,
// cancelRequested() -> bool. chosenFile: { name, bytes }, { name, kind } (tool_glue.js) or null.
// Resolves with { status, cancelled (the run ended through Cancel), files (its save files as it
// left them) }, or with status null and aborted (why) when the instance itself failed.
export async function runTool(tool, args, chosenFile, host) {
  const name = tools[tool];
  const [factory, wasm] = await prepare(name);
  return new Promise((resolve) => {
    let ended = false;
    let cancelled = false;
    // The instance failed before or while it started (its set-up threw), or aborted.
    const fail = (reason) => {
      if (!ended) {
        ended = true;
        resolve({ status: null, aborted: String(reason), files: [] });
      }
    };
    const decoder = new TextDecoder();
    const module = {
      serial: host.serial,
      saves: host.saves,
      pause,
      cancelRequested: host.cancelRequested,
      cancelTaken: () => {
        cancelled = true;
      },
      keyWait: host.keyWait,
      tell: host.tell,
      chosenFile,
      output(byte) {
        const piece = decoder.decode(new Uint8Array([byte]), { stream: true });
        if (piece) {
          host.text(piece);
        }
      },
      print: (line) => host.text(line + '\n'),
      printErr: (line) => console.warn(line),
      instantiateWasm(imports, done) {
        WebAssembly.instantiate(wasm, imports).then((instance) => done(instance)).catch(fail);
        return {};
      },
      onExit(status) {
        if (!ended) {
          ended = true;
          resolve({ status, cancelled, files: module.runSaves() });
        }
      },
      onAbort: fail,
    };
    factory(module).then((instance) => {
      try {
        instance.callMain(args);
      } catch (error) {
        if (error && error.name !== 'ExitStatus') {
          fail(error);
        }
      }
    }, fail);
  });
}
