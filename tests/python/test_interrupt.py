"""Ctrl-C stops a removal: a SIGINT that arrives while remove_highlights
or process_file runs ends the call soon after with the exception the signal
handler raised (KeyboardInterrupt by default), and the module works as
before afterwards. A stopped process_file leaves no output and no temporary
file, and an earlier output as it was.

Each case runs in a child interpreter of its own, so that the signals and
handlers never touch pytest's process. The child prints a line when it is
about to call, and the parent sends the real signal half a second later,
well inside a call that takes several seconds in all. The bound on how
soon the call must end is deliberately loose: it tells a call that stops
between sweeps from one that runs to its end, and is no measure of speed."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Time from the signal to the child's report of the call's end: a call that
# stops at its next check is far inside it; one that ignored the signal
# would take seconds more (the interrupted calls below take 5 s or longer
# in full).
SOON = 2.5

CHILD = r"""
import json, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
case = json.loads(sys.argv[2])
import numpy as np
import orvanel
from conftest import as_uint8, highlight_image, write_png

def report(**fields):
    print(json.dumps(fields), flush=True)

def same(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))

rows, cols = case["size"]
if case.get("dark"):
    # Every pixel dark: the removal has next to nothing to do, and the
    # writing of the large PNG takes most of the call.
    big = (np.random.default_rng(19).random((rows, cols, 3)) * 9.5).astype(np.uint8)
else:
    big = highlight_image(rows, cols, seed=17)
    if case.get("noise"):
        # Strong noise gives the removal many more candidates per sweep.
        big = np.clip(big + np.random.default_rng(19).normal(0.0, case["noise"], big.shape), 0.0, 255.0)
    big = as_uint8(big)
small = as_uint8(highlight_image(30, 40, seed=18))
small_before = orvanel.remove_highlights(small)
# The files of process_file, in a folder of their own. dst holds an earlier
# result, which a stopped call must leave as it was.
folder = case.get("folder")
if folder:
    src, dst = os.path.join(folder, "big.ppm"), os.path.join(folder, "out.png")
    with open(src, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (cols, rows) + big.tobytes())
    write_png(os.path.join(folder, "small.png"), small)
    with open(dst, "wb") as f:
        f.write(b"an earlier result")
    orvanel.process_file(os.path.join(folder, "small.png"), os.path.join(folder, "small_before.png"))
    before = sorted(os.listdir(folder))
    options = {k: os.path.join(folder, v) for k, v in case.get("side_outputs", {}).items()}

def files_left():
    # What the call changed in the folder: names added or gone, and
    # whether the earlier result is still there as it was.
    now = sorted(os.listdir(folder))
    with open(dst, "rb") as f:
        kept = f.read() == b"an earlier result"
    return {"added": sorted(set(now) - set(before)), "gone": sorted(set(before) - set(now)), "kept": kept}

# On every core: the result does not depend on the thread count.
expected = None
if case.get("compare"):
    if folder:
        orvanel.process_file(src, os.path.join(folder, "expected.png"))
        with open(os.path.join(folder, "expected.png"), "rb") as f:
            expected = f.read()
        before = sorted(os.listdir(folder))
    else:
        expected = orvanel.remove_highlights(big)

def same_result(result):
    if folder:
        with open(dst, "rb") as f:
            return f.read() == expected
    return result is not None and same(result, expected)

class HandlerError(Exception):
    pass

raised_by_handler = []
handled_during_call = []

def raising_handler(signum, frame):
    e = HandlerError("raised by the SIGINT handler", signum)
    raised_by_handler.append(e)
    raise e

def quiet_handler(signum, frame):
    handled_during_call.append(time.monotonic() - start)

if case["handler"] == "raise":
    signal.signal(signal.SIGINT, raising_handler)
elif case["handler"] == "quiet":
    signal.signal(signal.SIGINT, quiet_handler)

def call():
    if folder:
        return orvanel.process_file(src, dst, engine=case["engine"], threads=case["threads"], **options)
    return orvanel.remove_highlights(big, engine=case["engine"], threads=case["threads"])

for attempt in range(case.get("attempts", 1)):
    if case.get("loop"):
        # Call after call on a small file, each over in milliseconds, until
        # the signal comes: the call it came in must end without its output.
        report(event="calling")
        i = 0
        try:
            while True:
                out = os.path.join(folder, "loop%d-%d.png" % (attempt, i))
                orvanel.process_file(src, out)
                i += 1
        except KeyboardInterrupt as e:
            frames = [f.name for f in __import__("traceback").extract_tb(e.__traceback__)]
            report(event="loop-interrupted", calls=i, in_call="process_file" in frames, written=os.path.exists(out),
                   files=files_left())
        continue
    if case.get("in_thread"):
        # The removal runs in a thread of its own; the main thread waits on
        # an event (Thread.join itself, interrupted, can lose track of the
        # thread on some Python versions).
        result = [None]
        done = threading.Event()

        def work():
            try:
                result[0] = call()
            finally:
                done.set()

        worker = threading.Thread(target=work)
        report(event="calling")
        start = time.monotonic()
        worker.start()
        try:
            while not done.wait(0.05):
                pass
            report(event="waited", took=time.monotonic() - start)
        except KeyboardInterrupt:
            report(event="main-interrupted", still_running=not done.is_set())
            done.wait()
        worker.join()
        report(event="thread-done", same=same_result(result[0]))
        break
    report(event="calling")
    start = time.monotonic()
    try:
        out = call()
    except BaseException as e:
        report(event="raised", type=type(e).__name__, after=time.monotonic() - start,
               identical=bool(raised_by_handler) and e is raised_by_handler[-1],
               args=[str(a) for a in e.args],
               handler_in_traceback="raising_handler" in repr([f.name for f in __import__("traceback").extract_tb(e.__traceback__)]),
               files=files_left() if folder else None)
    else:
        report(event="returned", after=time.monotonic() - start,
               same=expected is not None and same_result(out), handled_during_call=handled_during_call)

# Whatever happened, the module goes on working: no exception left set on
# the interpreter, nothing stale in the next call.
works = same(orvanel.remove_highlights(small), small_before)
if folder:
    orvanel.process_file(os.path.join(folder, "small.png"), os.path.join(folder, "small_after.png"))
    with open(os.path.join(folder, "small_before.png"), "rb") as a, open(os.path.join(folder, "small_after.png"), "rb") as b:
        works = works and a.read() == b.read()
report(event="after", same=works)
"""


def run_child(case, signals=1, delay=0.5):
    """Runs the case in a child interpreter; sends SIGINT `delay` seconds
    after each "calling" line. Returns the child's reports (dicts) and, per
    signal sent, the time from the signal to the next report."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, HERE, json.dumps(case)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    reports, latencies = [], []
    try:
        sent_at = None
        for line in child.stdout:
            event = json.loads(line)
            reports.append(event)
            if sent_at is not None:
                latencies.append(time.monotonic() - sent_at)
                sent_at = None
            if event["event"] == "calling" and len(latencies) < signals:
                time.sleep(delay)
                child.send_signal(signal.SIGINT)
                sent_at = time.monotonic()
        err = child.stderr.read()
        status = child.wait(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert status == 0, f"child ended with {status}: {err}; reports: {reports}"
    return reports, latencies


def only(reports, event):
    found = [r for r in reports if r["event"] == event]
    assert found, f"no {event!r} report in {reports}"
    return found


NOTHING_CHANGED = {"added": [], "gone": [], "kept": True}


def on(function, case, tmp_path):
    """The case for remove_highlights ("array") or for process_file on a
    file of the same image ("file", in a folder of its own)."""
    if function == "file":
        folder = tmp_path / "files"
        folder.mkdir()
        case = dict(case, folder=str(folder))
    return case


# The reference engine on 800 x 800 takes about 6 s, the fast one on a
# noisy 2000 x 2000 image about 5 s on two threads: a SIGINT half a second
# in lands mid-removal. Each is interrupted twice in the same process, to
# show that an interrupted call leaves nothing behind that a later one
# trips over. The file cases also ask for both side outputs: each has a
# temporary file of its own to remove.
@pytest.mark.parametrize(
    "function, engine, size, noise, threads",
    [("array", "reference", (800, 800), 0, 1), ("array", "fast", (2000, 2000), 10, 2),
     ("file", "reference", (800, 800), 0, 1), ("file", "fast", (2000, 2000), 10, 2)],
    ids=["reference", "fast-2-threads", "process_file-reference", "process_file-fast-2-threads"],
)
def test_ctrl_c_raises_keyboard_interrupt_soon_and_leaves_the_module_working(tmp_path, function, engine, size, noise,
                                                                             threads):
    case = {"engine": engine, "size": size, "noise": noise, "threads": threads, "handler": "default", "attempts": 2,
            "side_outputs": {"specular_free": "sf.png", "specular": "specular.tif"}}
    reports, latencies = run_child(on(function, case, tmp_path), signals=2)
    raised = only(reports, "raised")
    assert [r["type"] for r in raised] == ["KeyboardInterrupt", "KeyboardInterrupt"], reports
    assert len(latencies) == 2 and max(latencies) < SOON, latencies
    if function == "file":
        assert [r["files"] for r in raised] == [NOTHING_CHANGED, NOTHING_CHANGED], reports
    assert only(reports, "after")[0]["same"], reports


def test_ctrl_c_while_process_file_writes_its_output_leaves_nothing(tmp_path):
    # A dark 3000 x 4000 image read from a PPM: reading it and the removal,
    # which has next to nothing to do, take about a second, and compressing
    # the PNG about 2.5 s more. A SIGINT 1.5 s in comes while the output is
    # made, after the removal's last check: the call must still put nothing
    # in place. (Writing is not cut short, so how soon the call ends is not
    # the point here.)
    case = {"engine": "fast", "size": (3000, 4000), "threads": 0, "handler": "default", "dark": True}
    reports, _ = run_child(on("file", case, tmp_path), delay=1.5)
    (raised,) = only(reports, "raised")
    assert raised["type"] == "KeyboardInterrupt", reports
    assert raised["files"] == NOTHING_CHANGED, reports
    assert only(reports, "after")[0]["same"], reports


def test_ctrl_c_in_a_loop_of_quick_process_files_stops_one_without_its_output(tmp_path):
    # Each call (100 x 150 pixels, about 7 ms) is over before the removal
    # would first look for a signal (at most once every 50 ms), so only the
    # last look, before the output is put in place, sees it: the
    # KeyboardInterrupt must come out of the call it came in, which leaves
    # no output, rather than after it returned with its output written. A
    # signal may also land after that look or between two calls (a few
    # microseconds of the milliseconds): of four tries, one at least must
    # show the stop inside a call.
    case = {"engine": "fast", "size": (100, 150), "threads": 0, "handler": "default", "loop": True, "attempts": 4}
    reports, _ = run_child(on("file", case, tmp_path), signals=4, delay=0.2)
    stops = only(reports, "loop-interrupted")
    assert len(stops) == 4 and all(s["calls"] > 0 for s in stops), reports
    assert any(s["in_call"] and not s["written"] for s in stops), stops
    # Only the outputs of the calls that ended: no temporary file, nothing
    # of the stopped call.
    for s in stops:
        assert not [n for n in s["files"]["added"] if n.startswith(".")], s
    assert only(reports, "after")[0]["same"], reports


@pytest.mark.parametrize("function", ["array", "file"])
def test_an_exception_raised_by_a_signal_handler_comes_out_as_it_is(tmp_path, function):
    case = {"engine": "reference", "size": (800, 800), "threads": 1, "handler": "raise"}
    reports, latencies = run_child(on(function, case, tmp_path))
    (raised,) = only(reports, "raised")
    assert raised["type"] == "HandlerError", raised
    # The very object the handler raised, with its arguments and traceback.
    assert raised["identical"], raised
    assert raised["args"] == ["raised by the SIGINT handler", str(int(signal.SIGINT))], raised
    assert raised["handler_in_traceback"], raised
    assert latencies[0] < SOON, latencies
    if function == "file":
        assert raised["files"] == NOTHING_CHANGED, raised
    assert only(reports, "after")[0]["same"], reports


@pytest.mark.parametrize("function", ["array", "file"])
def test_a_signal_handler_that_does_not_raise_lets_the_removal_finish(tmp_path, function):
    # The handler runs inside the call (it is asked between sweeps), not
    # once the call is over, returns, and the removal goes on to the result
    # it would have had anyway (process_file: the bytes of a call that no
    # signal disturbed). Sent half a second into a call of 2.5 s or more,
    # the signal is handled in the first half of it.
    case = {"engine": "fast", "size": (1400, 1400), "noise": 10, "threads": 2, "handler": "quiet", "compare": True}
    reports, _ = run_child(on(function, case, tmp_path))
    (returned,) = only(reports, "returned")
    (handled_at,) = returned["handled_during_call"]
    assert handled_at < returned["after"] / 2, returned
    assert returned["same"], returned
    assert only(reports, "after")[0]["same"], reports


@pytest.mark.parametrize("function", ["array", "file"])
def test_a_removal_in_another_thread_is_not_stopped(tmp_path, function):
    # Python runs signal handlers on the main thread only: there the
    # KeyboardInterrupt ends the wait, while the removal in the other
    # thread runs on to its full result.
    case = {"engine": "fast", "size": (1400, 1400), "noise": 10, "threads": 2, "handler": "default",
            "in_thread": True, "compare": True}
    reports, _ = run_child(on(function, case, tmp_path))
    interrupted = only(reports, "main-interrupted")
    assert interrupted[0]["still_running"], reports
    assert only(reports, "thread-done")[0]["same"], reports
    assert only(reports, "after")[0]["same"], reports
