// The checks of a kept save, by the tools' own code (web/checks.cpp): its CRC-32, the size of the
// smaller chip it repeats, and the smallest file the restore takes.
import createChecks from './ws_checks.js';

let checks = null;

function loaded() {
  if (!checks) {
    checks = createChecks();
  }
  return checks;
}

// Runs use(address) on a copy of bytes in the module's memory.
async function withBytes(bytes, use) {
  const module = await loaded();
  const address = module._malloc(Math.max(1, bytes.length));
  module.HEAPU8.set(bytes, address);
  try {
    return use(module, address);
  } finally {
    module._free(address);
  }
}

// The CRC-32 as an unsigned number: the module's uint32_t reaches JavaScript as a signed one.
export function crc32Value(bytes) {
  return withBytes(bytes, (module, address) => module._ws_crc32(address, bytes.length) >>> 0);
}

export async function crc32(bytes) {
  const crc = await crc32Value(bytes);
  return crc.toString(16).toUpperCase().padStart(8, '0');
}

// 8192 or 16384 when the image repeats an 8 or 16 KiB chip's bytes through the whole window (and
// is not blank), 0 otherwise.
export function mirroredChipSize(bytes) {
  return withBytes(bytes, (module, address) => module._ws_mirrored_chip_size(address, bytes.length));
}

// A file of fewer bytes (an empty one aside) the restore refuses as too small for a save memory.
export async function smallestSaveSize() {
  return (await loaded())._ws_smallest_save_size();
}
