"""Puts the browser front end together from what emcc wrote (web/build.sh
calls it): the ES modules, the threaded build and the page.

    python3 assemble.py WEBDIR SCRATCH OUTDIR
"""
import os
import re
import shutil
import sys

# The loader emcc writes is a classic script that, under node, calls
# require() and reads __dirname; in an ES module neither exists, so the
# module makes them first (top-level await: node 14.8 and every current
# browser). In a browser the three stay undefined and the loader takes its
# browser branch.
MODULE_PRELUDE = """\
const orvanelOnNode = typeof process === 'object' && process.versions != null && process.versions.node != null;
const require = orvanelOnNode ? (await import('module')).createRequire(import.meta.url) : undefined;
const __filename = orvanelOnNode ? (await import('url')).fileURLToPath(import.meta.url) : undefined;
const __dirname = orvanelOnNode ? (await import('path')).dirname(__filename) : undefined;
"""

MODULE_EXPORT = """
// Resolves to {removeHighlights, threaded, simd, passes, automaticThreads}
// once the WebAssembly is compiled; each call gives a module instance of
// its own.
export default function createOrvanel() {
  return orvanelBind(OrvanelWasm, {}, { threaded: false, simd: %s });
}
export { createOrvanel };
"""

THREADED_EXPORT = """
if (typeof module === 'object' && module.exports === OrvanelThreadsWasm) OrvanelThreadsWasm.orvanelBind = orvanelBind;
"""


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def write(path, text):
    # A complete file or none: written beside the name, then renamed.
    temporary = path + ".part"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, path)


def header(title):
    return "// %s\n// Built by web/build.sh from Orvanel's core; see docs/web.md.\n" % title


def inline_script(text, what):
    """Text that can stand inside <script> ... </script> as it is: no end
    tag, and none of the comment openers that change how the HTML parser
    reads a script's text."""
    if re.search(r"</script|<!--|<script", text, re.IGNORECASE):
        raise SystemExit("assemble.py: %s holds a script tag or '<!--' and cannot be put inline" % what)
    return text


def main():
    web, scratch, out = sys.argv[1:4]
    api = read(os.path.join(web, "orvanel-api.js"))
    for name, loader, simd in (("orvanel.mjs", "simd.js", "true"), ("orvanel-scalar.mjs", "scalar.js", "false")):
        text = (header("The Orvanel highlight removal as an ES module (%s)." %
                       ("SIMD128" if simd == "true" else "no SIMD")) +
                MODULE_PRELUDE + read(os.path.join(scratch, loader)) + "\n" + api + MODULE_EXPORT % simd)
        write(os.path.join(out, name), text)

    # The threaded build stays as emcc wrote it (the page's worker loads it
    # with importScripts, and its threads load orvanel-threads.worker.js),
    # with the interface after the loader.
    # Under node (the tests) it is loaded with require(), which sees the
    # loader alone; the interface rides on it.
    write(os.path.join(out, "orvanel-threads.js"),
          read(os.path.join(scratch, "orvanel-threads.js")) + "\n" + api + THREADED_EXPORT)
    for name in ("orvanel-threads.wasm", "orvanel-threads.worker.js"):
        shutil.copyfile(os.path.join(scratch, name), os.path.join(out, name + ".part"))
        os.replace(os.path.join(out, name + ".part"), os.path.join(out, name))

    # The page's worker: the one-thread loader, the interface and the
    # worker's own code, carried inline as text and started from a Blob.
    worker = (read(os.path.join(scratch, "simd.js")) + "\n" + api + "\n" + read(os.path.join(web, "worker.js")))
    page = read(os.path.join(web, "index.html"))
    marker = "<!-- the worker's source goes here -->"
    if page.count(marker) != 1:
        raise SystemExit("assemble.py: web/index.html must hold the marker %r once" % marker)
    page = page.replace(marker, '<script type="text/plain" id="orvanel-worker">\n' +
                        inline_script(worker, "the worker's source") + "\n</script>")
    write(os.path.join(out, "index.html"), page)


if __name__ == "__main__":
    main()
