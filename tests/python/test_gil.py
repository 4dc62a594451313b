"""The removal, and process_file's whole flow, run without the GIL: another
Python thread makes progress while they work.

The switch interval is raised so far that the interpreter never takes the
GIL away from a thread: a thread then gives it up only when it blocks or
calls code that releases it. The counting thread yields it on every step
(time.sleep(0) releases the GIL), so it can count only while the calling
thread is inside such code. Progress is counted, not timed."""

import sys
import threading
import time

import numpy as np
import pytest

import orvanel
from conftest import as_uint8, highlight_image, write_png


def progress_during(work):
    """How many steps a second thread made while `work()` ran."""
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0)

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        helper = threading.Thread(target=count)
        helper.start()
        while counter[0] == 0:  # running, and holding the GIL in turns
            time.sleep(0)
        before = counter[0]
        work()
        after = counter[0]
    finally:
        stop.set()
        helper.join()
        sys.setswitchinterval(previous)
    return after - before


@pytest.fixture(scope="module")
def image():
    return as_uint8(highlight_image(240, 320, seed=31))


def test_method_sees_a_held_gil():
    # The control: pure C work that keeps the GIL lets the helper do nothing.
    assert progress_during(lambda: sum(range(3_000_000))) == 0


# The fast engine is over in tens of milliseconds; a few calls in a row give
# the scheduler of a busy machine time to run the counting thread at all.
@pytest.mark.parametrize("engine, calls", [("fast", 8), ("reference", 1)])
def test_other_threads_run_during_a_removal(image, engine, calls):
    def work():
        for _ in range(calls):
            orvanel.remove_highlights(image, engine=engine, threads=1)

    assert progress_during(work) > 0


def test_other_threads_run_during_the_specular_free_image(image):
    big = np.repeat(np.repeat(image, 4, axis=0), 4, axis=1)
    assert progress_during(lambda: [orvanel.specular_free(big) for _ in range(5)]) > 0


def test_two_removals_in_parallel_threads_agree(image):
    # Without the GIL, two calls can run at the same time; each must get
    # the result of a call on its own.
    expected = orvanel.remove_highlights(image)
    results = [None, None]

    def run(i):
        results[i] = orvanel.remove_highlights(image, threads=2)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert np.array_equal(r.view(np.uint32), expected.view(np.uint32))


def test_other_threads_run_during_process_file(image, tmp_path):
    src = str(tmp_path / "in.png")
    write_png(src, image)
    assert progress_during(lambda: [orvanel.process_file(src, tmp_path / ("out%d.png" % i)) for i in range(3)]) > 0


def test_process_files_in_parallel_threads_write_what_each_writes_alone(tmp_path):
    # The tool's flow keeps its state per call: files processed at once
    # come out as they do one at a time.
    jobs = []
    for i in range(4):
        src = str(tmp_path / ("in%d.png" % i))
        write_png(src, as_uint8(highlight_image(120 + 7 * i, 160, seed=60 + i)))
        alone = tmp_path / ("alone%d.tif" % i)
        orvanel.process_file(src, alone, specular_free=tmp_path / ("alone_sf%d.png" % i))
        jobs.append((src, alone, tmp_path / ("alone_sf%d.png" % i)))
    failures = []

    def run(i):
        try:
            orvanel.process_file(jobs[i][0], tmp_path / ("together%d.tif" % i),
                                 specular_free=tmp_path / ("together_sf%d.png" % i))
        except BaseException as e:  # reported below, on the test's thread
            failures.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
    for i, (_, alone, alone_sf) in enumerate(jobs):
        assert (tmp_path / ("together%d.tif" % i)).read_bytes() == alone.read_bytes()
        assert (tmp_path / ("together_sf%d.png" % i)).read_bytes() == alone_sf.read_bytes()
