// The site's PNG icons (web/icon-192.png, web/icon-512.png) drawn from web/icon.svg by Chromium:
// node tests/web/icons.mjs after a change to the SVG. The offline case checks that they still
// show what the SVG shows.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromiumArgs, env } from './rig.mjs';

export const iconSizes = [192, 512];

async function draw(url, size) {
  const image = new Image();
  image.src = url;
  await image.decode();
  const canvas = document.createElement('canvas');
  canvas.width = size;
  canvas.height = size;
  canvas.getContext('2d').drawImage(image, 0, 0, size, size);
  return canvas;
}

// In a page: the image at url drawn on a size x size canvas, as a PNG data URL.
export async function drawIcon(page, url, size) {
  return page.evaluate(`(${draw})(${JSON.stringify(url)}, ${size}).then((c) => c.toDataURL('image/png'))`);
}

// In a page: how many pixels of two images drawn at size x size differ by more than a trace.
export async function iconPixelsOff(page, a, b, size) {
  return page.evaluate(`(async (draw) => {
    const [x, y] = await Promise.all([${JSON.stringify(a)}, ${JSON.stringify(b)}].map(async (url) =>
      (await draw(url, ${size})).getContext('2d').getImageData(0, 0, ${size}, ${size}).data));
    let off = 0;
    for (let i = 0; i < x.length; i += 4) {
      if ([0, 1, 2, 3].some((c) => Math.abs(x[i + c] - y[i + c]) > 24)) off += 1;
    }
    return off;
  })(${draw})`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({ executablePath: env.chromium, args: chromiumArgs });
  const page = await browser.newPage();
  const svg = `data:image/svg+xml;base64,${fs.readFileSync(path.join(web, 'icon.svg')).toString('base64')}`;
  for (const size of iconSizes) {
    const png = await drawIcon(page, svg, size);
    fs.writeFileSync(path.join(web, `icon-${size}.png`), Buffer.from(png.split(',')[1], 'base64'));
  }
  await browser.close();
}
