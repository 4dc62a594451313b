// The page's Web Worker: the removal runs here so that the page stays
// responsive while it works. web/build.sh puts this after the one-thread
// loader and orvanel-api.js; the page starts it from a Blob URL.
//
// Messages from the page:
//   {type: 'init', threadedUrl}   threadedUrl: the absolute URL of
//                                 orvanel-threads.js when the page is
//                                 cross-origin isolated, else null
//   {type: 'run', id, width, height, data, options}
//                                 data: the RGBA bytes of ImageData
// Messages to the page:
//   {type: 'ready', threaded} | {type: 'failed', message}
//   {type: 'progress', id, pass, passes}
//   {type: 'done', id, rgb, specularFree, warnings, seconds}
//   {type: 'error', id, message}
/* global orvanelBind, OrvanelWasm, OrvanelThreadsWasm */
'use strict';

let orvanel = null;
// Runs that arrive before the module is compiled wait for it.
let ready = null;

function start(threadedUrl) {
  if (!threadedUrl) return orvanelBind(OrvanelWasm, {}, { threaded: false, simd: true });
  // The threaded loader lives beside the page. Its threads are workers of
  // their own, started from orvanel-threads.worker.js, which must find the
  // loader again: a Blob worker has no folder to look in, so both are
  // given as absolute URLs.
  importScripts(threadedUrl);
  return orvanelBind(OrvanelThreadsWasm, {
    mainScriptUrlOrBlob: threadedUrl,
    locateFile: (name) => new URL(name, threadedUrl).href,
  }, { threaded: true, simd: true });
}

self.onmessage = (event) => {
  const m = event.data;
  if (m.type === 'init') {
    try {
      ready = start(m.threadedUrl);
    } catch (e) {
      ready = Promise.reject(e);
    }
    ready = ready.then((o) => {
      orvanel = o;
      self.postMessage({ type: 'ready', threaded: o.threaded });
    }, (e) => {
      self.postMessage({ type: 'failed', message: String((e && e.message) || e) });
      throw e;
    });
  } else if (m.type === 'run') {
    ready.then(() => run(m), () => {});
  }
};

function run(m) {
  try {
    const began = performance.now();
    const result = orvanel.removeHighlights({ width: m.width, height: m.height, data: m.data }, {
      engine: m.options.engine,
      threads: m.options.threads,
      specularFree: true,
      outputType: 'uint8',
      onProgress: (pass, passes) => self.postMessage({ type: 'progress', id: m.id, pass, passes }),
    });
    const seconds = (performance.now() - began) / 1000;
    self.postMessage({
      type: 'done', id: m.id, rgb: result.data, specularFree: result.specularFree,
      warnings: result.warnings, seconds,
    }, [result.data.buffer, result.specularFree.buffer]);
  } catch (e) {
    self.postMessage({ type: 'error', id: m.id, message: String((e && e.message) || e) });
  }
}
