"""orvanel.process_file writes the bytes `orvanel SRC DST` writes, with the
tool's options, and refuses and fails as the tool does, leaving no file."""

import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest

import orvanel
from conftest import as_uint8, as_uint16, highlight_image, tool_path, write_pfm, write_png


def tool(folder, *args):
    return subprocess.run([tool_path(), "-q", *args], cwd=folder, capture_output=True, text=True)


def inputs(folder):
    write_png(os.path.join(folder, "in8.png"), as_uint8(highlight_image(31, 45, seed=1)))
    write_png(os.path.join(folder, "in16.png"), as_uint16(highlight_image(27, 38, seed=2)))
    write_pfm(os.path.join(folder, "in.pfm"), highlight_image(23, 29, seed=3).astype(np.float32) / 255.0)


# (input, output, keyword options, the same as the tool's arguments)
CASES = [
    ("in8.png", "out.png", {}, []),
    ("in8.png", "out.jpg", {"quality": 80}, ["--quality", "80"]),
    ("in16.png", "out.tif", {"depth": "8", "engine": "reference"}, ["--depth", "8", "--engine", "reference"]),
    ("in16.png", "out.ppm", {"threads": 3}, ["--threads", "3"]),
    ("in.pfm", "out.pfm", {"float_range": 255}, ["--float-range", "255"]),
    ("in.pfm", "out.png", {"depth": 16, "specular_free": "sf.tif", "specular": "sp.png"},
     ["--depth", "16", "--specular-free", "sf.tif", "--specular", "sp.png"]),
]


@pytest.mark.parametrize("src,dst,options,args", CASES, ids=["-".join([c[0], c[1]] + c[3]) for c in CASES])
def test_outputs_are_the_tools_bytes(tmp_path, src, dst, options, args):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    for folder in (ours, theirs):
        folder.mkdir()
        inputs(str(folder))
    done = tool(str(theirs), *args, src, dst)
    assert done.returncode == 0, done.stderr
    cwd = os.getcwd()
    os.chdir(ours)  # the side outputs' names are relative, as for the tool
    try:
        orvanel.process_file(src, ours / dst, **options)
    finally:
        os.chdir(cwd)
    assert sorted(os.listdir(ours)) == sorted(os.listdir(theirs))
    for name in os.listdir(theirs):
        assert (ours / name).read_bytes() == (theirs / name).read_bytes(), name


def test_refusals_and_failures_name_the_file_and_leave_nothing(tmp_path):
    inputs(str(tmp_path))
    (tmp_path / "broken.png").write_bytes(b"not a png")
    (tmp_path / "kept.png").write_bytes(b"precious")
    src = str(tmp_path / "in8.png")
    cases = [
        (ValueError, r"--depth must be 8, 16 or float", src, "kept.png", {"depth": "12"}),
        (ValueError, r"JPEG stores only 8-bit samples", src, "kept.jpg", {"depth": 16}),
        (TypeError, r"unexpected keyword argument 'jobs'", src, "kept.png", {"jobs": 2}),
        (ValueError, r"two file names", "-", "kept.png", {}),
        (OSError, r"broken.png: it is not a PNG", str(tmp_path / "broken.png"), "kept.png", {}),
        (OSError, r"missing.png: cannot open", str(tmp_path / "missing.png"), "kept.png", {}),
        (OSError, r"refusing to write over the input file", src, src, {}),
        (OSError, r"nowhere", src, str(tmp_path / "nowhere" / "out.png"), {}),
    ]
    before = sorted(os.listdir(tmp_path))
    for error, message, source, dst, options in cases:
        target = dst if os.path.isabs(dst) else str(tmp_path / dst)
        with pytest.raises(error, match=message):
            orvanel.process_file(source, target, **options)
        assert sorted(os.listdir(tmp_path)) == before, message
    assert (tmp_path / "kept.png").read_bytes() == b"precious"
    # no_clobber keeps what is there; False leaves the option out.
    orvanel.process_file(src, tmp_path / "kept.png", no_clobber=True)
    assert (tmp_path / "kept.png").read_bytes() == b"precious"
    orvanel.process_file(src, tmp_path / "kept.png", no_clobber=False)
    assert (tmp_path / "kept.png").read_bytes()[:4] == b"\x89PNG"


# What process_file returns says what it did: True when it wrote, False
# when no_clobber found an output (the main one or a side one) and kept it.
# (options, the files there before, returned)
RETURNS = [
    ({}, [], True),
    ({}, ["out.png"], True),
    ({"no_clobber": True}, [], True),
    ({"no_clobber": True}, ["out.png"], False),
    ({"no_clobber": True, "specular": "sp.png"}, ["sp.png"], False),
    ({"no_clobber": True, "specular": "sp.png"}, [], True),
    ({"no_clobber": False}, ["out.png"], True),
]


@pytest.mark.parametrize("options,there,returned", RETURNS)
def test_the_return_value_says_whether_it_wrote_or_skipped(tmp_path, options, there, returned):
    inputs(str(tmp_path))
    for name in there:
        (tmp_path / name).write_bytes(b"precious")
    options = {k: (str(tmp_path / v) if isinstance(v, str) else v) for k, v in options.items()}
    result = orvanel.process_file(tmp_path / "in8.png", tmp_path / "out.png", **options)
    assert result is returned
    for name in there:
        assert ((tmp_path / name).read_bytes() == b"precious") == (not returned), name
    assert (tmp_path / "out.png").exists() == (returned or "out.png" in there)


# Counts the process's threads while a removal asked for 64 of them runs,
# bound to one CPU: more than that CPU can run only wait for one another,
# so both remove_highlights and process_file cap the count at the CPUs the
# process may use. Its own process: the affinity is not undone.
CAPPED = r'''
import os, sys, threading, numpy, orvanel
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
image = numpy.random.default_rng(1).random((400, 600, 3), dtype=numpy.float32) * 255
src, dst = sys.argv[1], sys.argv[2]
numpy.save(src + ".npy", image)
baseline = len(os.listdir("/proc/self/task")) + 1  # and the watcher
most, done = [0], threading.Event()
def watch():
    while not done.is_set():
        most[0] = max(most[0], len(os.listdir("/proc/self/task")))
watcher = threading.Thread(target=watch)
watcher.start()
for _ in range(3):
    orvanel.remove_highlights(image, threads=64)
    orvanel.process_file(src, dst, threads=64)
done.set()
watcher.join()
print(most[0] - baseline)
'''


def test_threads_are_capped_at_the_cpus_the_process_may_use(tmp_path):
    src = tmp_path / "in.png"
    write_png(str(src), as_uint8(highlight_image(400, 600, seed=4)))
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CAPPED, str(src), str(tmp_path / "out.png")],
                          capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    # The engine's threads beyond the caller's, at most: one CPU, one thread.
    assert int(done.stdout) <= 1, done.stdout


def test_names_are_taken_as_open_takes_them(tmp_path):
    # A name that is not UTF-8, as os.listdir gives it (surrogate
    # escapes), as bytes and as a path object; the outputs too.
    inputs(str(tmp_path))
    raw = b"caf\xe9.png"
    os.rename(os.fsencode(tmp_path / "in8.png"), os.path.join(os.fsencode(tmp_path), raw))
    [name] = [n for n in os.listdir(tmp_path) if n.startswith("caf")]
    src = os.path.join(str(tmp_path), name)
    orvanel.process_file(src, tmp_path / "a.png")
    orvanel.process_file(os.fsencode(src), os.fsencode(str(tmp_path / "b\xff.png")),
                         specular=tmp_path / "s\udcff.png")
    orvanel.process_file(pathlib.Path(src), str(tmp_path / "c.png"))
    a = (tmp_path / "a.png").read_bytes()
    assert a[:4] == b"\x89PNG"
    assert os.path.exists(os.path.join(os.fsencode(tmp_path), "b\xff.png".encode()))
    assert os.path.exists(os.path.join(os.fsencode(tmp_path), b"s\xff.png"))
    assert (tmp_path / "c.png").read_bytes() == a
    # A failure names such a file as os.fsdecode gives it.
    with pytest.raises(OSError, match="caf\udce9-missing.png: cannot open"):
        orvanel.process_file(os.path.join(str(tmp_path), "caf\udce9-missing.png"), tmp_path / "e.png")
    # A name with a NUL in it would be cut there: refused, naming the
    # argument, and nothing is written.
    before = sorted(os.listdir(tmp_path))
    for args, options, which in [((src + "\0.png", tmp_path / "d.png"), {}, "src"),
                                 ((src, str(tmp_path / "d.png\0x")), {}, "dst"),
                                 ((os.fsencode(src), str(tmp_path / "d.png")), {"specular_free": b"sf\0.png"},
                                  "specular_free")]:
        with pytest.raises(ValueError, match="^%s .*NUL" % which):
            orvanel.process_file(*args, **options)
    assert sorted(os.listdir(tmp_path)) == before
    for bad in (3, None, ["a.png"]):
        with pytest.raises(TypeError, match="src"):
            orvanel.process_file(bad, tmp_path / "d.png")


# ---- FIFOs and pipes as the source ----

FIFO_CHILD = r"""
import sys, orvanel
try:
    orvanel.process_file(sys.argv[1], sys.argv[2])
except OSError as e:
    print(e)
"""


def test_a_fifo_nobody_writes_to_is_refused_at_once_and_leaves_nothing(tmp_path):
    # Opening it used to wait for a writer for ever, with Ctrl-C ignored and
    # the output's temporary file already made; a child process, ended by
    # the timeout if it hangs, keeps such a fault from hanging the tests.
    fifo = tmp_path / "in.png"
    os.mkfifo(fifo)
    done = subprocess.run([sys.executable, "-c", FIFO_CHILD, str(fifo), str(tmp_path / "o2.png")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "in.png: it is a FIFO, and nothing was written to it" in done.stdout, done.stdout + done.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.png"]


def test_a_pipe_is_read_as_the_tool_reads_it(tmp_path):
    inputs(str(tmp_path))
    orvanel.process_file(str(tmp_path / "in8.png"), str(tmp_path / "ref.png"))
    data = (tmp_path / "in8.png").read_bytes()
    read_end, write_end = os.pipe()

    def feed():
        with os.fdopen(write_end, "wb") as w:
            w.write(data)

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        orvanel.process_file("/dev/fd/%d" % read_end, str(tmp_path / "piped.png"))
    finally:
        os.close(read_end)  # a reader that stopped early must not leave the writer waiting
        writer.join()
    assert (tmp_path / "piped.png").read_bytes() == (tmp_path / "ref.png").read_bytes()
