"""orvanel.dask on a real distributed.LocalCluster with two worker
processes: the outputs are the tool's bytes, a bad file is reported while
the good ones are done, a second run skips what is there, and a worker
killed in the middle of a run leaves every output complete and identical.
No timing is asserted; the timeouts only keep a broken run from hanging."""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import as_uint8, highlight_image, tool_path, write_png

distributed = pytest.importorskip("distributed", reason="Dask's distributed is not installed (python3-distributed)")
import orvanel.dask  # noqa: E402  (after the skip: it needs distributed)


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def make_inputs(folder, count, rows, cols):
    os.makedirs(folder, exist_ok=True)
    names = []
    for i in range(count):
        name = os.path.join(folder, "img%02d.png" % i)
        write_png(name, as_uint8(highlight_image(rows + i, cols + 2 * i, seed=i)))
        names.append(name)
    return names


def tool_outputs(folder, sources, *options):
    done = subprocess.run([tool_path(), "-q", *options, "-o", folder, *sources], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return {name: open(os.path.join(folder, name), "rb").read() for name in os.listdir(folder)}


def outputs(folder):
    # Hidden names are temporary files, which a killed worker may leave.
    return {name: open(os.path.join(folder, name), "rb").read() for name in os.listdir(folder)
            if not name.startswith(".")}


def test_the_tools_bytes_a_bad_file_reported_and_a_second_run_skipping(tmp_path, client):
    sources = make_inputs(str(tmp_path / "in"), 6, 24, 30)
    broken = str(tmp_path / "in" / "broken.png")
    with open(broken, "wb") as f:
        f.write(b"not a png")
    expected = tool_outputs(str(tmp_path / "tool"), sources)

    report = orvanel.dask.process_files(sources + [broken], str(tmp_path / "out"), client=client)
    assert report.done == sources
    assert report.skipped == []
    assert list(report.failed) == [broken]
    assert report.failed[broken].startswith(broken + ": it is not a PNG"), report.failed[broken]
    assert outputs(str(tmp_path / "out")) == expected
    assert "1 failed" in str(report) and not report.ok

    # From the shell, against the same scheduler: everything is there.
    again = subprocess.run([sys.executable, "-m", "orvanel.dask", "--scheduler", client.scheduler.address,
                            "-o", str(tmp_path / "out"), *sources], capture_output=True, text=True, timeout=300)
    assert again.returncode == 0, again.stderr
    assert "orvanel: 0 done, 0 failed, 6 skipped" in again.stderr
    assert outputs(str(tmp_path / "out")) == expected

    # Options reach the workers; two sources with one output name are refused.
    other = make_inputs(str(tmp_path / "other"), 1, 5, 5)[0]  # also img00
    tif = orvanel.dask.process_files(sources[:2] + [other], str(tmp_path / "tif"), client=client,
                                     format="tif", depth="16", engine="reference")
    assert tif.done == sources[:2]
    assert tif.failed[other].endswith("would replace the result of " + sources[0]), tif.failed
    assert outputs(str(tmp_path / "tif")) == tool_outputs(str(tmp_path / "tool_tif"), sources[:2], "--format", "tif",
                                                          "--depth", "16", "--engine", "reference")


def test_a_worker_killed_mid_run_leaves_every_output_complete(tmp_path, client):
    # The literal engine keeps each task busy long enough to be caught.
    sources = make_inputs(str(tmp_path / "in"), 10, 120, 150)
    expected = tool_outputs(str(tmp_path / "tool"), sources)
    out = str(tmp_path / "out")
    result = {}

    def run():
        result["report"] = orvanel.dask.process_files(sources, out, client=client, engine="reference")

    runner = threading.Thread(target=run)
    runner.start()
    deadline = time.monotonic() + 300
    while not outputs(out) if os.path.isdir(out) else True:
        assert time.monotonic() < deadline, "no output appeared"
        time.sleep(0.02)
    pids = client.run(os.getpid)
    victim = sorted(pids.values())[0]
    os.kill(victim, signal.SIGKILL)
    runner.join(600)
    assert not runner.is_alive(), "the run did not end"
    report = result["report"]
    assert report.failed == {}
    assert sorted(report.done) == sorted(sources)
    assert outputs(out) == expected
    client.wait_for_workers(2, timeout=120)  # the nanny has started a new one
