// What the browser module's tests share: the images they feed it (the
// project's photo crops and generated ones), the native runs they compare
// against, and the file formats between them.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

// Command-line arguments of the form --name=value.
export function args() {
  const out = {};
  for (const a of process.argv.slice(2)) {
    const m = /^--([a-z-]+)=(.*)$/.exec(a);
    if (!m) throw new Error('unknown argument ' + a);
    out[m[1]] = m[2];
  }
  return out;
}

// A binary PPM (P6, maxval 255) as {width, height, bytes} (RGB).
export function readPpm(file) {
  const buf = fs.readFileSync(file);
  const text = buf.toString('latin1', 0, Math.min(buf.length, 64));
  const m = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(text);
  if (!m) throw new Error(file + ': not an 8-bit binary PPM');
  const width = +m[1], height = +m[2];
  const bytes = new Uint8Array(buf.buffer, buf.byteOffset + m[0].length, width * height * 3).slice();
  return { width, height, bytes };
}

// A PFM file (colour, little-endian, rows from the bottom) of the samples.
export function writePfm(file, { width, height, data }) {
  const header = Buffer.from('PF\n' + width + ' ' + height + '\n-1.0\n', 'latin1');
  const body = Buffer.alloc(width * height * 12);
  const row = width * 3;
  for (let y = 0; y < height; ++y)
    for (let i = 0; i < row; ++i) body.writeFloatLE(data[y * row + i], ((height - 1 - y) * row + i) * 4);
  fs.writeFileSync(file, Buffer.concat([header, body]));
}

export function readPfm(file) {
  const buf = fs.readFileSync(file);
  const m = /^PF\s+(\d+)\s+(\d+)\s+(-?[0-9.]+)\s/.exec(buf.toString('latin1', 0, 64));
  if (!m || !(+m[3] < 0)) throw new Error(file + ': not a little-endian colour PFM');
  const width = +m[1], height = +m[2], row = width * 3;
  const data = new Float32Array(width * height * 3);
  for (let y = 0; y < height; ++y)
    for (let i = 0; i < row; ++i)
      data[y * row + i] = buf.readFloatLE(m[0].length + ((height - 1 - y) * row + i) * 4);
  return { width, height, data };
}

// An 8-bit RGB PNG with no chunk but IHDR, IDAT and IEND: nothing that
// would let a browser convert its colours.
export function encodePng(width, height, rgb) {
  const crcTable = new Int32Array(256).map((_, n) => {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c;
  });
  const crc = (bytes) => {
    let c = -1;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ -1) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; ++y) raw.set(rgb.subarray(y * width * 3, (y + 1) * width * 3), y * (1 + width * 3) + 1);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// The samples of an 8-bit RGB PNG without interlacing (what encodePng and
// the project's sample write), as {width, height, rgb}.
export function decodePng(buf) {
  let at = 8, width = 0, height = 0;
  const idat = [];
  while (at < buf.length) {
    const length = buf.readUInt32BE(at), type = buf.toString('latin1', at + 4, at + 8);
    const data = buf.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[9] !== 2 || data[12] !== 0) throw new Error('not an 8-bit RGB PNG without interlacing');
    } else if (type === 'IDAT') idat.push(data);
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * 3, rgb = new Uint8Array(height * stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)], line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; ++i) {
      const a = i >= 3 ? rgb[y * stride + i - 3] : 0, b = y > 0 ? rgb[(y - 1) * stride + i] : 0;
      const c = i >= 3 && y > 0 ? rgb[(y - 1) * stride + i - 3] : 0;
      const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const predicted = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      rgb[y * stride + i] = (line[i] + predicted) & 0xff;
    }
  }
  return { width, height, rgb };
}

// A small deterministic generator, so that every run sees the same images.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

function floats(width, height, fill) {
  const data = new Float32Array(width * height * 3);
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x) data.set(fill(y, x), (y * width + x) * 3);
  return { width, height, data };
}

// The inputs the module must give the native bits on: the project's crops
// and downscaled copies of the four real photos, and generated images
// where the edge cases are: one pixel, one row or column, every value IEEE
// has (NaN, infinities, signed zeros, subnormals, huge, negative), a 0-1
// image (every pixel dark), exact halves in dark pixels (which the method
// leaves alone, so that the 8-bit rounding meets them), and a slanted edge
// with a highlight that no symmetry can hide a transposed index in.
export function inputs(photosDir) {
  const list = [];
  for (const name of fs.readdirSync(photosDir).filter((n) => n.endsWith('.ppm')).sort()) {
    const { width, height, bytes } = readPpm(path.join(photosDir, name));
    list.push({ name, width, height, data: Float32Array.from(bytes) });
  }
  list.push({ name: 'one pixel', ...floats(1, 1, () => [200, 120, 40]) });
  list.push({ name: 'one row', ...floats(9, 1, (y, x) => [40 + 20 * x, 200 - 10 * x, 90]) });
  list.push({ name: 'one column', ...floats(1, 9, (y) => [120, 30 + 25 * y, 220 - 5 * y]) });
  list.push({ name: 'two by three', ...floats(3, 2, (y, x) => [250 - 60 * x, 90 + 70 * y, 40 + 30 * x * y]) });
  list.push({
    name: 'slanted edge 13x17',
    ...floats(17, 13, (y, x) => {
      const left = 3 * x + y < 26;
      const c = left ? [150 + 2 * y, 60 + x, 30] : [40 + x, 120 + 3 * y, 90 - (x + y)];
      const d2 = (y - 4) ** 2 + 2 * (x - 11) ** 2;
      return d2 < 20 ? c.map((v) => v + (100 - 5 * d2)) : c;
    }),
  });
  const special = [NaN, Infinity, -Infinity, -0, 0, 1e-45, 1.1754942e-38, 3e38, -7.5, 0.5, 9.999, 10, 254.5,
    255, 255.5, 1e9];
  const rnd = random(31);
  list.push({
    name: 'special values 11x9',
    ...floats(9, 11, () => [0, 1, 2].map(() => (rnd() < 0.35 ? special[Math.floor(rnd() * special.length)]
                                                             : Math.fround(rnd() * 255)))),
  });
  list.push({ name: 'on a 0-1 scale', ...floats(12, 8, (y, x) => [(x + 1) / 13, (y + 1) / 9, 0.5]) });
  list.push({ name: 'dark halves', ...floats(6, 5, (y, x) => x < 3 ? [2.5, 3.5, 9.5] : [180 + y, 60 + x, 20.5]) });
  const rnd2 = random(7);
  list.push({
    name: 'photo-like 48x64',
    ...floats(64, 48, (y, x) => {
      const base = x + y < 70 ? [170, 80, 50] : [60, 110, 170];
      const d2 = ((y - 20) ** 2 + (x - 30) ** 2) / 40;
      const white = 90 * Math.exp(-d2);
      return base.map((v) => Math.fround(Math.min(255, v * (0.8 + 0.2 * rnd2()) + white)));
    }),
  });
  return list;
}

// The native core's removal of `image` (web_native_removal): the diffuse
// samples, the trace, the side file's bytes and whether all was dark.
export function native(program, scratch, image, engine, threads = 1) {
  const stem = path.join(scratch, 'native-' + image.name.replace(/[^A-Za-z0-9]+/g, '_') + '-' + engine);
  fs.writeFileSync(stem + '.in.f32', new Uint8Array(image.data.buffer, image.data.byteOffset, image.data.byteLength));
  const out = execFileSync(program, [engine, String(threads), String(image.height), String(image.width),
    stem + '.in.f32', stem], { encoding: 'utf8' });
  const bytes = fs.readFileSync(stem + '.diffuse.f32');
  return {
    data: new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4),
    trace: fs.readFileSync(stem + '.trace', 'latin1'),
    specularFree: new Uint8Array(fs.readFileSync(stem + '.sf.ppm')),
    allDark: /^all_dark 1$/m.test(out),
    seconds: +/^seconds (\S+)$/m.exec(out)[1],
  };
}

// Where two arrays first differ (by their bytes), or -1 when they agree.
export function firstDifference(a, b) {
  const x = Buffer.from(a.buffer, a.byteOffset, a.byteLength);
  const y = Buffer.from(b.buffer, b.byteOffset, b.byteLength);
  if (x.equals(y)) return -1;
  const n = Math.min(x.length, y.length);
  for (let i = 0; i < n; ++i) if (x[i] !== y[i]) return i;
  return n;
}
