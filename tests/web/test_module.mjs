// The browser module under plain node: the native bits on the project's
// photo crops and on generated edge cases, both engines, with SIMD128 and
// without; the input layouts, the range and output-type options against the
// command-line tool; the refusals and the progress callback.
//
//   node test_module.mjs --web=OUTDIR --native=web_native_removal --tool=orvanel
//                        --photos=tests/unit/photos --scratch=DIR
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import test, { after } from 'node:test';
import { pathToFileURL } from 'node:url';

import { args, firstDifference, inputs, native, readPfm, readPpm, writePfm } from './support.mjs';

const opt = args();
fs.mkdirSync(opt.scratch, { recursive: true });
const load = async (name) => (await import(pathToFileURL(path.join(opt.web, name)).href)).default();
const builds = { simd128: await load('orvanel.mjs'), scalar: await load('orvanel-scalar.mjs') };
// The page's threaded build, whose threads are node's worker threads here.
// Its WebAssembly is handed over as bytes: node would fetch() a path. Its
// pool of idle threads would keep node running after the last test, so
// they are ended then.
const threadedLoader = createRequire(import.meta.url)(path.resolve(opt.web, 'orvanel-threads.js'));
let threadedModule = null;
const threaded = await threadedLoader.orvanelBind(threadedLoader, {
  wasmBinary: fs.readFileSync(path.join(opt.web, 'orvanel-threads.wasm')),
  onRuntimeInitialized() {
    threadedModule = this;
  },
}, { threaded: true, simd: true });
after(() => threadedModule.PThread.terminateAllThreads());
const images = inputs(opt.photos);
const ENGINES = ['fast', 'reference'];

function sameBits(actual, expected, what) {
  const at = firstDifference(actual, expected);
  assert.equal(at, -1, what + ': the bytes differ from byte ' + at + ' on (lengths ' + actual.byteLength + ', ' +
               expected.byteLength + ')');
}

// Computed once per input and engine, shared by both builds.
const expected = new Map();
function nativeOf(image, engine) {
  const key = image.name + '/' + engine;
  if (!expected.has(key)) expected.set(key, native(opt.native, opt.scratch, image, engine));
  return expected.get(key);
}

test('the module gives the native bits: diffuse samples, trace, specular-free bytes, all-dark', async (t) => {
  for (const [build, orvanel] of Object.entries(builds)) {
    assert.equal(orvanel.simd, build === 'simd128');
    for (const engine of ENGINES)
      for (const image of images)
        await t.test(build + ' ' + engine + ' ' + image.name, () => {
          const want = nativeOf(image, engine);
          const got = orvanel.removeHighlights(image, { engine, trace: true, specularFree: true });
          assert.equal(got.width, image.width);
          assert.equal(got.height, image.height);
          assert.ok(got.data instanceof Float32Array);
          sameBits(got.data, want.data, 'diffuse');
          assert.equal(got.trace, want.trace);
          sameBits(got.specularFree, want.specularFree, 'specular-free');
          assert.equal(got.allDark, want.allDark);
          assert.equal(got.warnings.length, want.allDark ? 1 : 0);
        });
  }
  // The generated cases reach what they are there for.
  assert.ok(nativeOf(images.find((i) => i.name === 'on a 0-1 scale'), 'fast').allDark);
  assert.ok(!nativeOf(images.find((i) => i.name === 'slanted edge 13x17'), 'fast').allDark);
});

test('bytes in any layout give the bits of the same values as floats', async (t) => {
  const orvanel = builds.simd128;
  for (const image of images.filter((i) => i.name.endsWith('.ppm')).slice(0, 2)) {
    const want = nativeOf(image, 'fast').data;
    const n = image.width * image.height;
    const rgb = Uint8Array.from(image.data);
    const rgba = new Uint8ClampedArray(n * 4);
    for (let i = 0; i < n; ++i) {
      rgba.set(rgb.subarray(3 * i, 3 * i + 3), 4 * i);
      rgba[4 * i + 3] = (i * 53) & 0xff;  // alpha plays no part
    }
    for (const [layout, data] of [['Uint8Array RGB', rgb], ['Uint8ClampedArray RGBA', rgba],
      ['Uint8Array RGBA', new Uint8Array(rgba.buffer)]])
      await t.test(image.name + ' as ' + layout, () => {
        sameBits(orvanel.removeHighlights({ width: image.width, height: image.height, data }).data, want, layout);
      });
  }
});

test('threads: a build without them runs on one, with the same bits', () => {
  const image = images.find((i) => i.name === 'photo-like 48x64');
  for (const threads of [0, 4]) {
    const got = builds.simd128.removeHighlights(image, { threads });
    sameBits(got.data, nativeOf(image, 'fast').data, 'threads ' + threads);
  }
  assert.equal(builds.simd128.threaded, false);
  assert.equal(builds.simd128.automaticThreads(4000, 3000), 1);
});

test('the threaded build gives the native bits on 1 to 4 threads, and on 8 with a pool of 3 workers', async (t) => {
  assert.equal(threaded.threaded, true);
  assert.equal(threaded.automaticThreads(1000, 1000), 2);
  for (const image of images.filter((i) => i.name.endsWith('_small.ppm') || i.name === 'photo-like 48x64' ||
                                           i.name === 'special values 11x9' || i.name === 'one column'))
    for (const threads of [1, 2, 3, 4, 8])
      await t.test(image.name + ' on ' + threads, () => {
        const want = nativeOf(image, 'fast');
        let passes = 0;
        const got = threaded.removeHighlights(image, { threads, trace: true, specularFree: true,
                                                       onProgress: () => ++passes });
        assert.equal(passes, 51);
        sameBits(got.data, want.data, 'diffuse');
        assert.equal(got.trace, want.trace);
        sameBits(got.specularFree, want.specularFree, 'specular-free');
      });
});

// The tool is the reference for the range and the 8-bit rounding: the
// same values through its PFM and PPM paths.
function tool(...argv) {
  execFileSync(opt.tool, ['-q', ...argv], { stdio: ['ignore', 'ignore', 'pipe'] });
}

test('range 1 and outputType uint8 give what the tool gives', async (t) => {
  const orvanel = builds.simd128;
  for (const image of images.filter((i) => i.name.endsWith('_crop.ppm') || i.name === 'special values 11x9' ||
                                           i.name === 'dark halves')) {
    const stem = path.join(opt.scratch, 'tool-' + image.name.replace(/[^A-Za-z0-9]+/g, '_'));
    await t.test('range 1: ' + image.name, () => {
      // Samples on 0-1, as float division gives them.
      const unit = { width: image.width, height: image.height, data: image.data.map((v) => Math.fround(v / 255)) };
      writePfm(stem + '.unit.pfm', unit);
      tool('--float-range', '1', stem + '.unit.pfm', stem + '.unit.out.pfm');
      const want = readPfm(stem + '.unit.out.pfm').data;
      sameBits(orvanel.removeHighlights(unit, { range: 1 }).data, want, 'range 1');
    });
    await t.test('uint8: ' + image.name, () => {
      writePfm(stem + '.pfm', image);
      tool('--float-range', '255', '--depth', '8', stem + '.pfm', stem + '.out.ppm');
      const want = readPpm(stem + '.out.ppm').bytes;
      const got = orvanel.removeHighlights(image, { outputType: 'uint8' });
      assert.ok(got.data instanceof Uint8Array);
      sameBits(got.data, want, 'uint8');
    });
  }
  // The halves of the dark pixels are kept as they are and rounded up.
  const halves = builds.simd128.removeHighlights(images.find((i) => i.name === 'dark halves'),
                                                 { outputType: 'uint8' }).data;
  assert.deepEqual(Array.from(halves.subarray(0, 3)), [3, 4, 10]);
});

test('bad input is refused with a message that says what was expected', () => {
  const orvanel = builds.simd128;
  const f = new Float32Array(12);
  const cases = [
    [undefined, undefined, /image must be an object \{width, height, data\}, not undefined/],
    [{ width: 2, height: 2 }, undefined, /image.data must be a Float32Array .* not undefined/],
    [{ width: 0, height: 2, data: f }, undefined, /image.width must be a whole number of pixels, at least 1, not number 0/],
    [{ width: 2.5, height: 2, data: f }, undefined, /image.width must be .* not number 2.5/],
    [{ width: 2, height: '2', data: f }, undefined, /image.height must be .* not the string "2"/],
    [{ width: 3, height: 2, data: f }, undefined, /Float32Array of 12 samples; a 3 x 2 RGB image has 18/],
    [{ width: 2, height: 2, data: new Uint8Array(14) }, undefined, /Uint8Array of 14 bytes; a 2 x 2 image has 12 \(RGB\) or 16 \(RGBA/],
    [{ width: 2, height: 2, data: new Float64Array(12) }, undefined, /not a Float64Array/],
    [{ width: 2, height: 2, data: Array.from(f) }, undefined, /not an Array/],
    [{ width: 30000, height: 30000, data: f }, undefined, /a 30000 x 30000 image is too large/],
    [{ width: 2, height: 2, data: f }, 'fast', /options must be an object, not the string "fast"/],
    [{ width: 2, height: 2, data: f }, { engine: 'quick' }, /options.engine must be "fast" or "reference", not the string "quick"/],
    [{ width: 2, height: 2, data: f }, { threads: -1 }, /options.threads must be a whole number from 0/],
    [{ width: 2, height: 2, data: f }, { threads: 1.5 }, /options.threads/],
    [{ width: 2, height: 2, data: f }, { trace: 1 }, /options.trace must be true or false, not number 1/],
    [{ width: 2, height: 2, data: f }, { specularFree: 'yes' }, /options.specularFree must be true or false/],
    [{ width: 2, height: 2, data: f }, { onProgress: 3 }, /options.onProgress must be a function/],
    [{ width: 2, height: 2, data: f }, { range: 100 }, /options.range must be 1 \(samples on 0-1\) or 255/],
    [{ width: 2, height: 2, data: new Uint8Array(12) }, { range: 1 }, /range 1 is for Float32Array samples on 0-1/],
    [{ width: 2, height: 2, data: f }, { outputType: 'uint16' }, /options.outputType must be "float32" or "uint8"/],
    [{ width: 2, height: 2, data: f }, { engnie: 'fast' }, /unknown option "engnie" \(known: engine, threads/],
  ];
  for (const [image, options, message] of cases)
    assert.throws(() => orvanel.removeHighlights(image, options), (e) => {
      assert.ok(e instanceof Error);
      assert.match(e.message, /^removeHighlights: /);
      assert.match(e.message, message);
      return true;
    });
  // Nothing of a refused call stays behind.
  const image = images.find((i) => i.name === 'two by three');
  sameBits(orvanel.removeHighlights(image).data, nativeOf(image, 'fast').data, 'after the refusals');
});

test('progress: each of the 51 passes once, in order; a callback that throws stops the removal', () => {
  const orvanel = builds.simd128;
  const image = images.find((i) => i.name === 'photo-like 48x64');
  for (const engine of ENGINES) {
    const seen = [];
    orvanel.removeHighlights(image, { engine, onProgress: (pass, passes) => seen.push([pass, passes]) });
    assert.deepEqual(seen, Array.from({ length: 51 }, (_, i) => [i + 1, 51]));
    const stop = new Error('stop here');
    let calls = 0;
    assert.throws(() => orvanel.removeHighlights(image, {
      engine, onProgress: () => { if (++calls === 3) throw stop; },
    }), (e) => e === stop);
    assert.equal(calls, 3);
  }
  // The module is whole afterwards.
  sameBits(orvanel.removeHighlights(image).data, nativeOf(image, 'fast').data, 'after a stop');
});
