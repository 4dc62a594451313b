// The page in headless Chromium (Debian's package), driven over the DevTools
// protocol on a pipe: opened from file:// (the one-thread module it carries)
// and served from 127.0.0.1 with the headers that make it cross-origin
// isolated (the threaded build). An 8-bit PNG without colour chunks goes in
// through the file input; the result shown, and the diffuse PNG the page
// would download, must be the tool's 8-bit result for the same file, and the
// specular-free image the core's side file. A screenshot of each run stays
// in the scratch folder.
//
//   node test_page.mjs --web=OUTDIR --chromium=chromium --tool=orvanel --native=web_native_removal
//                      --png=examples/sample.png --scratch=DIR
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { pathToFileURL } from 'node:url';

import { args, decodePng, encodePng, firstDifference, native, readPpm } from './support.mjs';

const opt = args();
fs.mkdirSync(opt.scratch, { recursive: true });
// How long any one step may take before the test gives up on it, so that a
// page that hangs fails with a message instead of running into CTest's limit.
const STEP_LIMIT_MS = 120000;

// Chromium with the DevTools protocol on its file descriptors 3 (commands
// in) and 4 (replies and events out), one JSON message per NUL byte.
class Browser {
  constructor() {
    this.profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanel-chromium-'));
    this.proc = spawn(opt.chromium, ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--no-default-browser-check',
      '--user-data-dir=' + this.profile, '--remote-debugging-pipe', '--window-size=1000,660', 'about:blank'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr = (this.stderr + d).slice(-4000); });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    this.next = 1;
    this.waiting = new Map();
    this.listeners = [];
    let pending = '';
    this.proc.stdio[4].on('data', (chunk) => {
      pending += chunk.toString('utf8');
      let end;
      while ((end = pending.indexOf('\0')) >= 0) {
        const message = JSON.parse(pending.slice(0, end));
        pending = pending.slice(end + 1);
        if (message.id !== undefined && this.waiting.has(message.id)) {
          const { resolve, reject, method } = this.waiting.get(message.id);
          this.waiting.delete(message.id);
          if (message.error) reject(new Error(method + ': ' + message.error.message));
          else resolve(message.result);
        } else {
          for (const listener of this.listeners) listener(message);
        }
      }
    });
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.next++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    this.proc.stdio[3].write(JSON.stringify(message) + '\0');
    return within(new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject, method })), method);
  }

  async close() {
    try {
      await Promise.race([this.send('Browser.close'), this.exited]);
    } catch (e) {
      // already gone
    }
    const gone = await Promise.race([this.exited.then(() => true), sleep(10000).then(() => false)]);
    if (!gone) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function within(promise, what) {
  let timer;
  return Promise.race([promise.finally(() => clearTimeout(timer)), new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(what + ' took longer than ' + STEP_LIMIT_MS / 1000 + ' s')),
                       STEP_LIMIT_MS);
  })]);
}

// A tab of `browser` on `url`, with evaluate(expression) in the page.
async function openPage(browser, url) {
  const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
  const tab = {
    send: (method, params) => browser.send(method, params, sessionId),
    async evaluate(expression) {
      const r = await tab.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
      if (r.exceptionDetails) throw new Error('in the page: ' + JSON.stringify(r.exceptionDetails).slice(0, 600));
      return r.result.value;
    },
    // Polls the page until `expression` is true.
    async until(expression, what) {
      const deadline = Date.now() + STEP_LIMIT_MS;
      while (!(await tab.evaluate(expression))) {
        if (Date.now() > deadline)
          throw new Error(what + ': not reached; the page says ' + (await tab.evaluate(
            'document.body.dataset.state + ": " + document.getElementById("status").textContent')));
        await sleep(50);
      }
    },
  };
  await tab.send('Page.enable');
  await tab.send('Runtime.enable');
  await tab.send('Page.navigate', { url });
  await tab.until('document.readyState === "complete" && !!document.body.dataset.state', 'the page loading');
  return tab;
}

// Gives the page a file through its file input and waits for the removal.
async function process(tab, file) {
  const { root } = await tab.send('DOM.getDocument');
  const { nodeId } = await tab.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#file' });
  // The state of the last run is not taken for this one's.
  await tab.evaluate('document.body.dataset.state = "file given"');
  await tab.send('DOM.setFileInputFiles', { nodeId, files: [path.resolve(file)] });
  await tab.until('document.body.dataset.state === "done" || document.body.dataset.state === "error"',
                  'the removal of ' + path.basename(file));
  assert.equal(await tab.evaluate('document.body.dataset.state'), 'done',
               await tab.evaluate('document.getElementById("status").textContent'));
}

// What the page holds after a removal: the 8-bit result it keeps, the
// result canvas, the PNG its download button encodes (decoded again without
// colour conversion) and the specular-free bytes, all base64.
const READ_BACK = `(async () => {
  const b64 = (bytes) => { let s = ''; for (let i = 0; i < bytes.length; i += 8192)
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192)); return btoa(s); };
  const rgbOf = (rgba) => { const out = new Uint8Array(rgba.length / 4 * 3);
    for (let i = 0, j = 0; j < rgba.length; i += 3, j += 4) out.set(rgba.subarray(j, j + 3), i); return out; };
  const r = window.orvanelPage.lastResult;
  const canvas = document.getElementById('result');
  const shown = canvas.getContext('2d').getImageData(0, 0, r.width, r.height).data;
  const png = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  const bitmap = await createImageBitmap(png, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  const off = new OffscreenCanvas(r.width, r.height).getContext('2d');
  off.drawImage(bitmap, 0, 0);
  const downloaded = off.getImageData(0, 0, r.width, r.height).data;
  return { width: r.width, height: r.height, kept: b64(r.rgb), shown: b64(rgbOf(shown)),
           downloaded: b64(rgbOf(downloaded)), specularFree: b64(r.specularFree), warnings: r.warnings,
           threaded: window.orvanelPage.threaded, isolated: self.crossOriginIsolated,
           warningShown: getComputedStyle(document.getElementById('warning')).display !== 'none' };
})()`;

// The references: the tool's 8-bit result for the PNG (as a PPM) and the
// native core's side file for the PNG's samples.
function references(png, name) {
  const ppm = path.join(opt.scratch, name + '.tool.ppm');
  execFileSync(opt.tool, ['-q', png, ppm]);
  const samples = decodePng(fs.readFileSync(png));
  const image = { name, width: samples.width, height: samples.height, data: Float32Array.from(samples.rgb) };
  return { samples, diffuse: readPpm(ppm).bytes, core: native(opt.native, opt.scratch, image, 'fast') };
}

const bytesOf = (b64) => new Uint8Array(Buffer.from(b64, 'base64'));

function sameBytes(actual, expected, what) {
  const at = firstDifference(actual, expected);
  assert.equal(at, -1, what + ': differs from byte ' + at + ' on');
}

// A dark image (every sample below 10) for the page's warning.
const darkPng = path.join(opt.scratch, 'dark.png');
{
  const width = 40, height = 30, rgb = new Uint8Array(width * height * 3);
  for (let i = 0; i < rgb.length; ++i) rgb[i] = (i * 7) % 10;
  fs.writeFileSync(darkPng, encodePng(width, height, rgb));
}
const cases = [{ png: opt.png, name: path.basename(opt.png, '.png') }, { png: darkPng, name: 'dark' }]
  .map((c) => ({ ...c, ...references(c.png, c.name) }));

async function check(t, url, how, threaded) {
  const browser = new Browser();
  try {
    const tab = await openPage(browser, url);
    await tab.until('document.body.dataset.state !== "loading"', 'the module starting');
    assert.equal(await tab.evaluate('document.body.dataset.state'), 'ready',
                 await tab.evaluate('document.getElementById("status").textContent'));
    for (const c of cases)
      await t.test(how + ': ' + path.basename(c.png), async () => {
        await process(tab, c.png);
        const got = await tab.evaluate(READ_BACK);
        assert.equal(got.width, c.samples.width);
        assert.equal(got.height, c.samples.height);
        assert.equal(got.threaded, threaded);
        assert.equal(got.isolated, threaded);
        sameBytes(bytesOf(got.kept), c.diffuse, 'the result the page keeps');
        sameBytes(bytesOf(got.shown), c.diffuse, 'the result canvas');
        sameBytes(bytesOf(got.downloaded), c.diffuse, 'the diffuse PNG of the download');
        sameBytes(bytesOf(got.specularFree), c.core.specularFree, 'the specular-free image');
        assert.equal(got.warnings.length === 1, c.core.allDark);
        assert.equal(got.warningShown, c.core.allDark);
        // The whole page, beyond the window's height.
        const { cssContentSize: size } = await tab.send('Page.getLayoutMetrics');
        const shot = await tab.send('Page.captureScreenshot', {
          format: 'png', captureBeyondViewport: true,
          clip: { x: 0, y: 0, width: Math.ceil(size.width), height: Math.ceil(size.height), scale: 1 },
        });
        fs.writeFileSync(path.join(opt.scratch, 'screenshot-' + how + '-' + c.name + '.png'),
                         Buffer.from(shot.data, 'base64'));
      });
    assert.ok(cases[1].core.allDark && !cases[0].core.allDark);
    // Served, a page can import the ES modules themselves.
    if (threaded)
      for (const module of ['orvanel.mjs', 'orvanel-scalar.mjs'])
        await t.test('served: ' + module + ' imported by a page', async () => {
          const c = cases[0];
          const got = await tab.evaluate(`(async () => {
            const orvanel = await (await import('./${module}')).default();
            const rgb = Uint8Array.from(atob('${Buffer.from(c.samples.rgb).toString('base64')}'), (ch) => ch.charCodeAt(0));
            const r = orvanel.removeHighlights({ width: ${c.samples.width}, height: ${c.samples.height}, data: rgb },
                                               { specularFree: true });
            const bytes = new Uint8Array(r.data.buffer);
            let s = '';
            for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
            return { diffuse: btoa(s), simd: orvanel.simd };
          })()`);
          assert.equal(got.simd, module === 'orvanel.mjs');
          sameBytes(bytesOf(got.diffuse), new Uint8Array(c.core.data.buffer, c.core.data.byteOffset, c.core.data.byteLength),
                    'the diffuse samples of ' + module);
        });
  } catch (e) {
    throw new Error(e.message + (browser.stderr ? '\nchromium said: ' + browser.stderr : ''), { cause: e });
  } finally {
    await browser.close();
  }
}

test('from file://: the one-thread module the page carries', async (t) => {
  await check(t, pathToFileURL(path.join(opt.web, 'index.html')).href, 'file', false);
});

// The page and the threaded build served as a web server would, with the
// headers that make it cross-origin isolated; the server is this process's.
test('served with COOP and COEP: the threaded build on two threads', async (t) => {
  const root = path.resolve(opt.web);
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript',
    '.wasm': 'application/wasm' };
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    const file = path.resolve(root, name);
    const type = types[path.extname(file)];
    if (!file.startsWith(root + path.sep) || !type || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': type, 'Cross-Origin-Opener-Policy': 'same-origin',
      'Cross-Origin-Embedder-Policy': 'require-corp', 'Cross-Origin-Resource-Policy': 'same-origin' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    await check(t, 'http://127.0.0.1:' + server.address().port + '/index.html?threads=2', 'served', true);
  } finally {
    server.closeAllConnections?.();
    await new Promise((resolve) => server.close(resolve));
  }
});
