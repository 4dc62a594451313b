"""The removal runs without the GIL: another Python thread makes progress
while it works.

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
from conftest import as_uint8, highlight_image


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
