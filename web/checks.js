// The CRC-32 of a kept save, by the tools' own code (web/checks.cpp).
import createChecks from './ws_checks.js';

let checks = null;

export async function crc32(bytes) {
  if (!checks) {
    checks = createChecks();
  }
  const module = await checks;
  const address = module._malloc(Math.max(1, bytes.length));
  module.HEAPU8.set(bytes, address);
  const crc = module._ws_crc32(address, bytes.length) >>> 0;
  module._free(address);
  return crc.toString(16).toUpperCase().padStart(8, '0');
}
