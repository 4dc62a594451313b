"""orvanel.dask on a cluster as a user with several machines runs it: a
`dask scheduler` on the loopback and `dask worker --nthreads 1` processes,
each started as a process of its own in a working folder of its own (so a
relative path on the client means nothing on a worker), ended by their pids.
Where a test needs a worker that does not share the client's disk, that
worker runs in its own mount and UTS namespace (unshare, as root) with a
private tmpfs over the output folder and a host name of its own.

The killed writer is made certain by the writer's fault hook
(ORVANEL_TEST_KILL_AFTER_BYTES: the process kills itself after the first
bytes of its temporary file), not by timing. No timing is asserted; every
wait is bounded."""

import fcntl
import glob
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import as_uint8, highlight_image, tool_path, write_png

distributed = pytest.importorskip("distributed", reason="Dask's distributed is not installed (python3-distributed)")
import orvanel  # noqa: E402
import orvanel.dask  # noqa: E402  (after the skip: it needs distributed)

WAIT = 120  # seconds: the bound on any wait, never reached by a working run


class Cluster:
    """A scheduler and its workers as separate processes, each in a folder
    of its own under `root`, ended by their pids."""

    def __init__(self, root):
        self.root = root
        self.procs = []
        os.makedirs(root, exist_ok=True)
        folder = self._folder("scheduler")
        file = os.path.join(folder, "scheduler.json")
        self._start([sys.executable, "-m", "dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                     "--no-dashboard", "--dashboard-address", "127.0.0.1:0", "--scheduler-file", file], folder)
        deadline = time.monotonic() + WAIT
        while not os.path.exists(file):
            self._alive(self.procs[0], "the scheduler")
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.05)
        time.sleep(0.1)  # the file is written in one go, but let it be closed
        with open(file) as f:
            self.address = json.load(f)["address"]
        self.client = distributed.Client(self.address, timeout=WAIT)

    def _folder(self, name):
        folder = os.path.join(self.root, name)
        os.makedirs(folder, exist_ok=True)
        return folder

    def _start(self, cmd, cwd, env=None):
        log = open(os.path.join(cwd, "log"), "ab")
        proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                env=env, start_new_session=True)
        log.close()
        proc.folder = cwd
        self.procs.append(proc)
        return proc

    def _alive(self, proc, what):
        if proc.poll() is not None:
            with open(os.path.join(proc.folder, "log"), errors="replace") as f:
                pytest.fail("%s ended (%s):\n%s" % (what, proc.returncode, f.read()[-3000:]))

    def worker(self, name, env=None, wrap=(), wait=True):
        """A `dask worker --nthreads 1 --no-nanny` in the folder `name`
        (--no-nanny: a worker that dies stays dead, and its pid is the
        worker's). `wrap` goes before the command (unshare ...)."""
        folder = self._folder(name)
        before = len(self.client.scheduler_info()["workers"])
        cmd = list(wrap) + [sys.executable, "-m", "dask", "worker", self.address, "--nthreads", "1", "--no-nanny",
                            "--host", "127.0.0.1", "--no-dashboard", "--name", name, "--memory-limit", "0",
                            "--local-directory", folder]
        proc = self._start(cmd, folder, env=dict(os.environ, **(env or {})))
        if wait:
            deadline = time.monotonic() + WAIT
            while len(self.client.scheduler_info()["workers"]) <= before:
                self._alive(proc, "the worker " + name)
                assert time.monotonic() < deadline, "the worker %s did not join" % name
                time.sleep(0.05)
        return proc

    def close(self):
        self.client.close()
        for proc in reversed(self.procs):
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGTERM)
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(timeout=30)

    def logs(self):
        text = ""
        for proc in self.procs:
            with open(os.path.join(proc.folder, "log"), errors="replace") as f:
                text += f.read()
        return text


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    c = Cluster(str(tmp_path_factory.mktemp("cluster")))
    try:
        for i in range(3):
            c.worker("worker%d" % i)
        yield c
    finally:
        c.close()


def make_inputs(folder, count, rows=20, cols=26, prefix="img"):
    os.makedirs(folder, exist_ok=True)
    names = []
    for i in range(count):
        name = os.path.join(folder, "%s%02d.png" % (prefix, i))
        write_png(name, as_uint8(highlight_image(rows + i, cols + 2 * i, seed=i)))
        names.append(name)
    return names


def tool_bytes(folder, sources, *options):
    os.makedirs(folder, exist_ok=True)
    done = subprocess.run([tool_path(), "-q", *options, "-o", folder, *sources], capture_output=True)
    assert done.returncode == 0, done.stderr
    return listing(folder)


def listing(folder, hidden=False):
    return {name: open(os.path.join(folder, name), "rb").read() for name in os.listdir(folder)
            if hidden or not name.startswith(".")}


def module(*args, cwd):
    return subprocess.run([sys.executable, "-m", "orvanel.dask", *args], cwd=cwd, capture_output=True, text=True,
                          errors="replace", timeout=WAIT * 2)


def test_relative_paths_reach_workers_in_other_folders_and_a_resume_skips(tmp_path, cluster):
    client_dir = tmp_path / "client"
    sources = make_inputs(str(client_dir / "batch"), 5)
    expected = tool_bytes(str(tmp_path / "tool"), sources)
    relative = [os.path.relpath(s, client_dir) for s in sources]
    first = module("--scheduler", cluster.address, "-o", "rel_out", *relative, cwd=client_dir)
    assert first.returncode == 0, first.stderr
    assert "orvanel: 5 done, 0 failed, 0 skipped" in first.stderr, first.stderr
    assert listing(str(client_dir / "rel_out"), hidden=True) == expected  # the check file is gone too
    again = module("--scheduler", cluster.address, "-o", "rel_out", *relative, cwd=client_dir)
    assert again.returncode == 0 and "orvanel: 0 done, 0 failed, 5 skipped" in again.stderr, again.stderr
    for proc in cluster.procs[1:]:
        assert os.listdir(proc.folder) != [] and not glob.glob(os.path.join(proc.folder, "rel_out*"))


def test_files_that_cannot_succeed_fail_once_each_and_the_others_are_done(tmp_path, cluster):
    folder = tmp_path / "in"
    good = make_inputs(str(folder), 3)
    bad = {
        "gone.png": "cannot open",
        "folder.png": "it is a directory",
        "broken.png": "the file is corrupt",
        "anim.gif": "unsupported file type",
    }
    (folder / "folder.png").mkdir()
    (folder / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)
    (folder / "anim.gif").write_bytes(b"GIF89a" + b"\0" * 40)
    odd = os.fsdecode(b"odd\xff\x1b[31m.png")  # not UTF-8, and an escape sequence
    shutil.copy(good[0], os.path.join(str(folder), odd))
    names = good + [str(folder / n) for n in bad] + [os.path.join(str(folder), odd)]
    logs_before = len(cluster.logs())
    done = module("--scheduler", cluster.address, "-o", str(tmp_path / "out"), *names, cwd=tmp_path)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    errors = [line for line in lines if line.startswith("orvanel: error: ")]
    assert len(errors) == len(bad) + 1 or len(errors) == len(bad), done.stderr  # the odd name may be taken
    for name, words in bad.items():
        mine = [line for line in errors if (str(folder / name) + ": ") in line]
        assert len(mine) == 1 and words in mine[0], (name, done.stderr)
    odd_shown = str(folder) + "/odd\\xff\\x1b[31m.png"
    odd_lines = [line for line in errors if odd_shown in line]
    if odd_lines:  # process_file cannot take the name: it fails alone, shown escaped
        assert "not valid UTF-8" in odd_lines[0]
    assert "\x1b" not in done.stderr and "\udcff" not in done.stderr
    assert "orvanel: %d done, %d failed, 0 skipped" % (len(names) - len(errors), len(errors)) in done.stderr
    out = listing(str(tmp_path / "out"))
    assert sorted(out) == sorted(os.path.basename(g) for g in good) + ([] if odd_lines else [odd])
    # A failure of the file's own is not retried: no task raised on a worker.
    assert "Compute Failed" not in cluster.logs()[logs_before:]

    # A worker of another orvanel version refuses every task, naming itself.
    version = orvanel.__version__
    orvanel.__version__ = version + "-other"
    try:
        report = orvanel.dask.process_files(good, str(tmp_path / "other"), client=cluster.client)
    finally:
        orvanel.__version__ = version
    assert report.done == [] and list(report.failed) == good
    for message in report.failed.values():
        assert "has orvanel %s, the client %s-other" % (version, version) in message
        assert "tcp://127.0.0.1:" in message and "(host " in message
    assert listing(str(tmp_path / "other"), hidden=True) == {}


def test_shipped_bytes_give_the_tools_outputs_side_outputs_included(tmp_path, cluster):
    sources = make_inputs(str(tmp_path / "in"), 4)
    odd = os.path.join(str(tmp_path / "in"), os.fsdecode(b"odd\xff.png"))
    shutil.copy(sources[1], odd)
    options = ["--format", "tif", "--depth", "16"]
    expected = tool_bytes(str(tmp_path / "tool"), sources, *options)
    sides = {}
    for src in sources:
        stem = os.path.splitext(os.path.basename(src))[0]
        for side in ("sf", "sp"):
            os.makedirs(str(tmp_path / ("tool_" + side)), exist_ok=True)
        subprocess.run([tool_path(), "-q", "--depth", "16", "--specular-free", str(tmp_path / "tool_sf" / (stem + ".tif")),
                        "--specular", str(tmp_path / "tool_sp" / (stem + ".tif")), src, str(tmp_path / "x.tif")],
                       check=True)
    sides = {"sf": listing(str(tmp_path / "tool_sf")), "sp": listing(str(tmp_path / "tool_sp"))}
    report = orvanel.dask.process_files(sources + [odd], str(tmp_path / "out"), client=cluster.client, ship=True,
                                        format="tif", depth="16", specular_free=str(tmp_path / "sf"),
                                        specular=str(tmp_path / "sp"))
    assert report.ok, str(report)
    assert report.done == sources + [odd]
    expected[os.path.basename(odd)[:-4] + ".tif"] = expected["img01.tif"]
    assert listing(str(tmp_path / "out"), hidden=True) == expected
    for side in ("sf", "sp"):
        got = listing(str(tmp_path / side), hidden=True)
        assert got.pop(os.path.basename(odd)[:-4] + ".tif") == sides[side]["img01.tif"]
        assert got == sides[side]

    # An output that exists is kept (skipped); without no_clobber the
    # client's writer replaces a file only by a complete one, keeping its mode.
    again = orvanel.dask.process_files(sources, str(tmp_path / "out"), client=cluster.client, ship=True,
                                       format="tif", depth="16")
    assert again.skipped == sources and again.done == []
    target = str(tmp_path / "out" / "img00.tif")
    os.chmod(target, 0o640)
    assert orvanel.dask._write_output(target, b"new", no_clobber=True) is False
    assert open(target, "rb").read() == expected["img00.tif"]
    assert orvanel.dask._write_output(target, b"new", no_clobber=False) is True
    assert open(target, "rb").read() == b"new" and os.stat(target).st_mode & 0o777 == 0o640
    assert not [n for n in os.listdir(str(tmp_path / "out")) if n.startswith(".")]


def can_unshare():
    try:
        return subprocess.run(["unshare", "-m", "-u", "true"], capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def test_a_worker_without_the_clients_disk_fails_clearly_and_shipping_serves_it(tmp_path):
    if not can_unshare():
        pytest.skip("unshare -m -u is not permitted here (it needs root or user namespaces)")
    sources = make_inputs(str(tmp_path / "in"), 3)
    out = tmp_path / "out"
    out.mkdir()
    c = Cluster(str(tmp_path / "cluster"))
    try:
        # Its own mount namespace with a private tmpfs over the output
        # folder, and a host name of its own: as a machine that does not
        # mount the client's output folder.
        wrap = ["unshare", "-m", "-u", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs tmpfs "$0" && hostname orvanel-island && exec "$@"', str(out)]
        c.worker("island", wrap=wrap)
        for attempt in ("first", "again"):
            report = orvanel.dask.process_files(sources, str(out), client=c.client)
            assert report.done == [] and report.skipped == [] and list(report.failed) == sources, (attempt, report)
            for message in report.failed.values():
                assert "(host orvanel-island) does not see the client's folder %s" % out in message, message
                assert "tcp://127.0.0.1:" in message and "ship=True" in message
            assert os.listdir(str(out)) == []
        shipped = orvanel.dask.process_files(sources, str(out), client=c.client, ship=True)
        assert shipped.done == sources, str(shipped)
        assert listing(str(out), hidden=True) == tool_bytes(str(tmp_path / "tool"), sources)
    finally:
        c.close()


def hidden(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("."))


def wait_for_exit(proc, what):
    try:
        proc.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        pytest.fail("%s did not end" % what)


def test_a_writer_killed_mid_write_leaves_nothing_after_the_retry_and_the_resume(tmp_path):
    # Two victims, each alone in its cluster when a run starts, so that the
    # first task surely goes to it: it dies after 64 bytes of its output.
    sources = make_inputs(str(tmp_path / "in"), 4)
    out = str(tmp_path / "out")
    expected = tool_bytes(str(tmp_path / "tool"), sources)
    hook = {"ORVANEL_TEST_KILL_AFTER_BYTES": "64"}
    c = Cluster(str(tmp_path / "cluster"))
    try:
        victim = c.worker("victim1", env=hook)
        # The first run is stopped once its worker has died: a leftover of
        # 64 bytes stays beside an output that is not there.
        run = subprocess.Popen([sys.executable, "-m", "orvanel.dask", "--scheduler", c.address, "-o", out, *sources],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               cwd=str(tmp_path))
        try:
            wait_for_exit(victim, "the first victim")
            assert victim.returncode == -signal.SIGKILL
        finally:
            os.kill(run.pid, signal.SIGKILL)
            run.wait(timeout=WAIT)
        left = hidden(out)  # with the check file of the client that was stopped
        assert len(left) == 2 and left[1].startswith(".orvanel-dask-check-"), left
        assert os.path.getsize(os.path.join(out, left[0])) == 64, left
        assert listing(out) == {}

        # The resume removes it; its first task meets a second victim, whose
        # leftover the task's retry on a sound worker removes.
        victim = c.worker("victim2", env=hook)
        result = {}
        runner = threading.Thread(target=lambda: result.update(
            report=orvanel.dask.process_files(sources, out, client=c.client, stale_after=0)))
        runner.start()
        wait_for_exit(victim, "the second victim")
        second = [n for n in hidden(out) if not n.startswith(".orvanel-dask-check-")]
        assert len(second) == 1 and second[0] not in left, second
        for i in range(3):
            c.worker("worker%d" % i, wait=False)
        runner.join(WAIT * 2)
        assert not runner.is_alive(), "the run did not end"
        report = result["report"]
        assert report.ok and report.done == sources, str(report)
        assert sorted(report.removed) == sorted(os.path.join(out, n) for n in left + second), (str(report), report.kept)
        assert "removed the leftover temporary file %s/%s" % (out, left[0]) in str(report)
        assert hidden(out) == [] and listing(out) == expected
    finally:
        c.close()


def test_a_leftover_with_a_live_writer_is_kept_and_said_and_one_without_removed(tmp_path):
    # No cluster is needed: the outputs are there, and the sweep runs anyway.
    sources = make_inputs(str(tmp_path / "in"), 2)
    out = tmp_path / "out"
    tool_bytes(str(out), sources)
    locked, young, other = out / ".img00.png.orvanel-AbC123", out / ".img01.png.orvanel-XyZ789", out / ".unrelated"
    for f in (locked, young, other):
        f.write_bytes(b"partial")
    holder = open(str(locked), "rb")
    fcntl.flock(holder.fileno(), fcntl.LOCK_EX)
    try:
        # However young, a file nobody holds is a dead writer's.
        report = orvanel.dask.process_files(sources, str(out), client=None)
        assert report.skipped == sources and report.removed == [str(young)], str(report)
        assert "holds the file's lock" in report.kept[str(locked)]
    finally:
        holder.close()
    assert locked.exists() and other.exists()


def test_the_bar_is_drawn_on_a_terminal_only_and_the_summary_always(tmp_path, cluster):
    sources = make_inputs(str(tmp_path / "in"), 4)
    broken = str(tmp_path / "in" / "broken.png")
    open(broken, "wb").write(b"not a png")
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([sys.executable, "-m", "orvanel.dask", "--scheduler", cluster.address,
                                 "-o", str(tmp_path / "tty"), *sources, broken],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave, cwd=str(tmp_path))
        os.close(slave)
        slave = None
        seen = b""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1.0)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the other end closed
                    break
                if not chunk:
                    break
                seen += chunk
        wait_for_exit(proc, "the run on a terminal")
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    text = seen.decode(errors="replace").replace("\r\n", "\n")
    assert proc.returncode == 1
    assert "\r[" in text and "images/s" in text and "done, 1 failed" in text, text
    # The error line stands alone, above the bar, and the summary ends it.
    assert "\norvanel: error: %s: it is not a PNG" % broken in "\n" + text.replace("\r", "\n"), text
    assert text.rstrip().endswith("orvanel: 4 done, 1 failed, 0 skipped, %s" % text.rstrip().split(", ")[-1])

    piped = module("--scheduler", cluster.address, "-o", str(tmp_path / "pipe"), *sources, broken, cwd=tmp_path)
    assert "\r" not in piped.stderr and "images/s" not in piped.stderr
    lines = piped.stderr.splitlines()
    assert lines[0] == "orvanel: error: %s: it is not a PNG file (no PNG signature)" % broken, piped.stderr
    assert len(lines) == 2 and lines[1].startswith("orvanel: 4 done, 1 failed, 0 skipped, "), piped.stderr


def test_an_output_folder_that_cannot_be_made_is_named(tmp_path):
    src = make_inputs(str(tmp_path / "in"), 1)[0]
    (tmp_path / "file").write_bytes(b"")
    done = module("-o", str(tmp_path / "file" / "out"), src, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.splitlines() == ["orvanel: error: cannot make the output folder %s: Not a directory"
                                        % (tmp_path / "file" / "out")], done.stderr


def test_the_leftovers_of_long_output_names_are_found_as_the_writer_names_them(tmp_path):
    # The writer shortens the temporary name of an output whose name is too
    # long for the 16 bytes it adds (a digest stands for the rest); the
    # sweep must derive the same name, or such leftovers would stay for ever.
    src = make_inputs(str(tmp_path / "in"), 1)[0]
    out = tmp_path / "out"
    out.mkdir()
    for length in (200, 240, 255):
        stem = ("é" * 200)[: (length - 4) // 2] + "x" * ((length - 4) % 2)  # two bytes a letter: cuts fall inside one
        name = stem + ".png"
        assert len(os.fsencode(name)) == length
        killed = subprocess.run([tool_path(), "-q", src, str(out / name)],
                                env=dict(os.environ, ORVANEL_TEST_KILL_AFTER_BYTES="10"))
        assert killed.returncode == -signal.SIGKILL
        left = hidden(out)
        assert len(left) == 1 and left[0].startswith(orvanel.dask._temporary_prefix(name)), (left, length)
        removed, kept = orvanel.dask._sweep([str(out / name)], orvanel.dask.STALE_AFTER)
        assert removed == [str(out / left[0])] and kept == {}
        assert hidden(out) == []
