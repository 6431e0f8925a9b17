// The page's images and the application icons that tools/make-artwork generates.

import { it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const ROOT = fileURLToPath(new URL('../../', import.meta.url));

// Width, height, bit depth and colour type from a PNG's header chunk (colour type 6 is RGBA).
function pngHeader(file) {
  const bytes = readFileSync(`${ROOT}/${file}`);
  assert.equal(bytes.subarray(0, 8).toString('latin1'), '\x89PNG\r\n\x1a\n', file);
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), depth: bytes[24], colourType: bytes[25] };
}

const PNGS = [
  ['web/kv-wordmark.png', 816, 128],
  ['web/KV_logo.png', 816, 128],
  ['web/KVicon.png', 1600, 1600],
  ['icons/icon.png', 512, 512],
  ['icons/32x32.png', 32, 32],
  ['icons/128x128.png', 128, 128],
  ['icons/128x128@2x.png', 256, 256],
];

for (const [file, width, height] of PNGS) {
  it(`${file} is ${width} x ${height} 8-bit RGBA`, () => {
    assert.deepEqual(pngHeader(file), { width, height, depth: 8, colourType: 6 });
  });
}

it('icons/icon.icns and icons/icon.ico are icon containers', () => {
  assert.equal(readFileSync(`${ROOT}/icons/icon.icns`).subarray(0, 4).toString('latin1'), 'icns');
  const ico = readFileSync(`${ROOT}/icons/icon.ico`);
  assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2)], [0, 1]);
  assert.ok(ico.readUInt16LE(4) >= 3, 'several sizes');
});
