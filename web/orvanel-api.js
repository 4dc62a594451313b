// The module's JavaScript interface: checks what the caller hands in, moves
// the samples into the WebAssembly memory and the result out of it.
//
// This file is a plain script fragment, not a module of its own: web/build.sh
// puts it after the compiled module's loader, once into orvanel.mjs (which
// adds the export) and once into the page's worker (a classic script started
// from a Blob URL, since a page opened from file:// can neither import a
// module file nor start a worker from one). It defines orvanelBind alone.

/* eslint-disable no-unused-vars */
function orvanelBind(factory, moduleArgs, build) {
  'use strict';

  const OPTION_NAMES = ['engine', 'threads', 'trace', 'specularFree', 'onProgress', 'range', 'outputType'];
  const ENGINES = ['fast', 'reference'];
  const OUTPUT_TYPES = ['float32', 'uint8'];
  // The core counts samples (three per pixel) in a signed 32-bit int.
  const MAX_SAMPLES = 2147483647;
  const PASSES = 51;

  function describe(v) {
    if (v === null) return 'null';
    if (Array.isArray(v)) return 'an Array';
    if (typeof v === 'object') return 'a ' + ((v.constructor && v.constructor.name) || 'object');
    if (typeof v === 'string') return 'the string ' + JSON.stringify(v.length > 40 ? v.slice(0, 40) + '…' : v);
    return typeof v + ' ' + String(v);
  }

  function fail(message) {
    throw new Error('removeHighlights: ' + message);
  }

  function checkImage(image) {
    if (image === null || typeof image !== 'object')
      fail('image must be an object {width, height, data}, not ' + describe(image));
    const { width, height, data } = image;
    for (const [name, v] of [['width', width], ['height', height]])
      if (!Number.isInteger(v) || v < 1)
        fail('image.' + name + ' must be a whole number of pixels, at least 1, not ' + describe(v));
    const pixels = width * height;
    if (pixels * 3 > MAX_SAMPLES)
      fail('a ' + width + ' x ' + height + ' image is too large: at most ' + MAX_SAMPLES + ' samples (' +
           'width x height x 3) can be processed');
    let channels;
    if (data instanceof Float32Array) {
      if (data.length !== pixels * 3)
        fail('image.data is a Float32Array of ' + data.length + ' samples; a ' + width + ' x ' + height +
             ' RGB image has ' + pixels * 3 + ' (width x height x 3)');
      channels = 3;
    } else if (data instanceof Uint8Array || data instanceof Uint8ClampedArray) {
      if (data.length === pixels * 3) channels = 3;
      else if (data.length === pixels * 4) channels = 4;
      else
        fail('image.data is a ' + data.constructor.name + ' of ' + data.length + ' bytes; a ' + width + ' x ' +
             height + ' image has ' + pixels * 3 + ' (RGB) or ' + pixels * 4 + ' (RGBA, as ImageData gives)');
    } else {
      fail('image.data must be a Float32Array (RGB, 0-255) or a Uint8Array or Uint8ClampedArray (RGB or RGBA), ' +
           'not ' + describe(data));
    }
    return { width, height, data, channels };
  }

  function checkOptions(options, bytesIn) {
    if (options === undefined || options === null) options = {};
    if (typeof options !== 'object') fail('options must be an object, not ' + describe(options));
    for (const key of Object.keys(options))
      if (!OPTION_NAMES.includes(key))
        fail('unknown option ' + JSON.stringify(key) + ' (known: ' + OPTION_NAMES.join(', ') + ')');
    const o = {
      engine: options.engine === undefined ? 'fast' : options.engine,
      threads: options.threads === undefined ? 1 : options.threads,
      trace: options.trace === undefined ? false : options.trace,
      specularFree: options.specularFree === undefined ? false : options.specularFree,
      onProgress: options.onProgress,
      range: options.range === undefined ? 255 : options.range,
      outputType: options.outputType === undefined ? 'float32' : options.outputType,
    };
    if (!ENGINES.includes(o.engine))
      fail('options.engine must be "fast" or "reference", not ' + describe(o.engine));
    if (!Number.isInteger(o.threads) || o.threads < 0 || o.threads > 1024)
      fail('options.threads must be a whole number from 0 (as many as pay for the size) to 1024, not ' +
           describe(o.threads));
    for (const name of ['trace', 'specularFree'])
      if (typeof o[name] !== 'boolean') fail('options.' + name + ' must be true or false, not ' + describe(o[name]));
    if (o.onProgress !== undefined && typeof o.onProgress !== 'function')
      fail('options.onProgress must be a function (pass, passes), not ' + describe(o.onProgress));
    if (o.range !== 1 && o.range !== 255)
      fail('options.range must be 1 (samples on 0-1) or 255 (on 0-255), not ' + describe(o.range));
    if (o.range === 1 && bytesIn)
      fail('options.range 1 is for Float32Array samples on 0-1; bytes are on 0-255 (leave range at 255)');
    if (!OUTPUT_TYPES.includes(o.outputType))
      fail('options.outputType must be "float32" or "uint8", not ' + describe(o.outputType));
    return o;
  }

  return factory(Object.assign({}, moduleArgs)).then((M) => {
    const remove = M.cwrap('orvanel_remove', 'number',
      ['number', 'number', 'number', 'number', 'number', 'number', 'number', 'number', 'number']);
    const call = (name) => M['_' + name]();

    // The memory may have grown (or, with threads, been grown by another
    // thread) since a view was made: take a fresh one at each use.
    const memory = () => M.HEAPU8.buffer;

    let progress = null;
    let progressError = null;
    M.orvanelPassDone = (pass, passes) => {
      if (progress === null) return 0;
      try {
        progress(pass, passes);
        return 0;
      } catch (e) {
        progressError = e;
        return 1;
      }
    };

    function removeHighlights(image, options) {
      const img = checkImage(image);
      const bytesIn = !(img.data instanceof Float32Array);
      const o = checkOptions(options, bytesIn);
      const pixels = img.width * img.height;
      let threads = o.threads;
      if (!build.threaded) threads = 1;

      const input = M._malloc(pixels * 3 * 4);
      if (input === 0) fail('out of memory: no room for the ' + img.width + ' x ' + img.height + ' image');
      // orvanel_remove frees `input` in every case.
      const samples = new Float32Array(memory(), input, pixels * 3);
      if (!bytesIn) {
        samples.set(img.data);
      } else if (img.channels === 3) {
        samples.set(img.data);  // each byte becomes the float of its value
      } else {
        const d = img.data;
        for (let i = 0, j = 0; i < pixels; ++i, j += 4) {
          samples[3 * i] = d[j];
          samples[3 * i + 1] = d[j + 1];
          samples[3 * i + 2] = d[j + 2];
        }
      }

      progress = o.onProgress === undefined ? null : o.onProgress;
      progressError = null;
      const bytesOut = o.outputType === 'uint8';
      let status;
      try {
        status = remove(input, img.height, img.width, o.engine === 'reference' ? 1 : 0, threads, o.range,
                        bytesOut ? 1 : 0, o.trace ? 1 : 0, o.specularFree ? 1 : 0);
      } finally {
        progress = null;
      }
      if (status === 2) {
        call('orvanel_release');
        throw progressError;
      }
      if (status !== 0) {
        const message = M.UTF8ToString(call('orvanel_error'));
        call('orvanel_release');
        throw new Error('removeHighlights: ' + message);
      }
      try {
        const result = { width: img.width, height: img.height };
        if (bytesOut)
          result.data = new Uint8Array(memory(), call('orvanel_result_bytes'), pixels * 3).slice();
        else
          result.data = new Float32Array(memory(), call('orvanel_result_samples'), pixels * 3).slice();
        if (o.trace) {
          // A copy first: a decoder does not take a view of shared memory.
          const bytes = new Uint8Array(memory(), call('orvanel_trace'), call('orvanel_trace_length')).slice();
          result.trace = new TextDecoder().decode(bytes);
        }
        if (o.specularFree)
          result.specularFree =
            new Uint8Array(memory(), call('orvanel_specular_free'), call('orvanel_specular_free_length')).slice();
        result.allDark = call('orvanel_all_dark') === 1;
        result.warnings = result.allDark
          ? ['every pixel of the ' + img.width + ' x ' + img.height + ' image is dark (all three channels below ' +
             '10 of 255), so nothing was removed and the result is the image itself; is it on a 0-1 scale? ' +
             'Pass range: 1 for Float32Array samples on 0-1']
          : [];
        return result;
      } finally {
        call('orvanel_release');
      }
    }

    return Object.freeze({
      removeHighlights,
      // Whether this build runs the fast engine on several threads; a build
      // without them runs every removal on one, whatever `threads` says.
      threaded: build.threaded,
      simd: build.simd,
      passes: PASSES,
      automaticThreads: (width, height) =>
        build.threaded ? M._orvanel_automatic_threads(height, width) : 1,
    });
  });
}
