"""Many image files through Dask: one task per file, on a cluster of
machines or on this one.

    from distributed import Client
    import orvanel.dask
    report = orvanel.dask.process_files(files, "cleaned/", client=Client("tcp://scheduler:8786"))
    print(report)

or from the shell (a local cluster of this machine when no scheduler is
given):

    python3 -m orvanel.dask --scheduler tcp://scheduler:8786 -o cleaned/ photos/*.jpg

Each task runs ``orvanel.process_file``: the tool's own readers, removal and
writers, so every output is the bytes ``orvanel SRC DST`` writes.

- Paths are made absolute on the client, and the task keys hold no file
  name ("orvanel-<run>-<index>"), so any name a file system allows can go.
- With shared storage (the default) every task first checks that its worker
  sees the client's folders: it reads a check file that the client wrote
  into each output folder for this run, and compares the input's size with
  the client's. A worker that does not share them fails each of its tasks,
  naming its address and host name, instead of writing where the client
  never looks. ``ship=True`` (``--ship``) is for clusters without shared
  storage: the input's bytes go with the task, the worker runs process_file
  in a private folder of its own, and the client writes the output bytes
  it gets back (a temporary file in the output folder, then a rename).
- Every task refuses a worker whose orvanel version is not the client's.
- An output that exists is complete (outputs appear only by a rename once
  written) and is skipped, so a stopped run is resumed by running it again.
  The temporary files that a killed writer left beside an output are found
  and removed, on the task's retry and on the resume, and reported; one
  whose writer is still alive (it holds the file's lock) is left alone.
- A file that cannot succeed (missing, unreadable, unsupported, corrupt:
  any failure process_file reports) fails at once, with one line; only a
  worker's death is run again (Dask's rescheduling) and an unexpected error
  ``retries`` times.

This module needs Dask (Debian: python3-dask, python3-distributed); the
rest of orvanel does not.
"""

from __future__ import annotations

import argparse
import errno
import fcntl
import os
import secrets
import shutil
import socket
import stat
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Tuple

try:
    import distributed
except ImportError as e:  # pragma: no cover - the message is the point
    raise ImportError("orvanel.dask needs Dask's distributed scheduler (Debian: apt-get install python3-dask "
                      "python3-distributed; pip: pip install 'dask[distributed]')") from e

import orvanel

__all__ = ["Report", "output_path", "process_files", "main"]

_FORMATS = ("png", "jpg", "jpeg", "tif", "tiff", "ppm", "pfm")
_SIDES = ("specular_free", "specular")  # process_file's side outputs

# A live writer, the tool's or this module's, holds a lock (flock) on its
# temporary file from its creation to its rename, so a temporary file that
# nobody holds was left by a writer that died. A run's check file is
# locked by its client too, but is taken for a dead client's only once it
# is also this old, in case the storage does not pass locks between hosts.
STALE_AFTER = 3600.0

# The check file a client keeps in each output folder while its run goes
# on (and holds locked); the rest of its name is the run's.
_CHECK = ".orvanel-dask-check-"


@dataclass
class Report:
    """What a run did: the sources written, those skipped because their
    output was there already, those that failed, each with its message
    ("FILE: reason"), and the leftover temporary files of earlier writers
    removed, or kept with the reason."""

    done: List[str] = field(default_factory=list)
    skipped: List[str] = field(default_factory=list)
    failed: Dict[str, str] = field(default_factory=dict)
    removed: List[str] = field(default_factory=list)
    kept: Dict[str, str] = field(default_factory=dict)
    seconds: float = 0.0

    @property
    def ok(self) -> bool:
        return not self.failed

    def leftover_lines(self) -> List[str]:
        lines = ["orvanel: removed the leftover temporary file %s (its writer is gone)" % _escaped(p)
                 for p in self.removed]
        lines += ["orvanel: warning: kept the temporary file %s: %s" % (_escaped(p), _escaped(why))
                  for p, why in self.kept.items()]
        return lines

    def summary(self) -> str:
        return "orvanel: %d done, %d failed, %d skipped, %.1f s in all" % (
            len(self.done), len(self.failed), len(self.skipped), self.seconds)

    def __str__(self) -> str:
        lines = ["orvanel: error: %s" % _escaped(message) for message in self.failed.values()]
        return "\n".join(lines + self.leftover_lines() + [self.summary()])


def output_path(src: str, out_dir: str, format: str = "png") -> str:
    """The output of ``src`` in ``out_dir``: its stem with the format's
    extension, the name the tool's ``-o DIR`` gives it."""
    base = os.path.basename(os.fspath(src))
    dot = base.rfind(".")
    stem = base if dot <= 0 else base[:dot]
    return os.path.join(os.fspath(out_dir), stem + "." + format)


def _escaped(text: str) -> str:
    # Names come from file systems: bytes that are not UTF-8 (held as
    # surrogates) and control characters are shown as escapes, never sent
    # to the terminal as they are.
    out = []
    for ch in text:
        code = ord(ch)
        if 0xDC80 <= code <= 0xDCFF:
            out.append("\\x%02x" % (code - 0xDC00))
        elif code < 0x20 or code == 0x7F or 0xD800 <= code <= 0xDFFF:
            out.append("\\x%02x" % code if code < 0x100 else "\\u%04x" % code)
        elif ch == "\\":
            out.append("\\\\")
        else:
            out.append(ch)
    return "".join(out)


# --- Temporary files -------------------------------------------------------

_MARK = ".orvanel-"
_TAG_LENGTH = 6
_NAME_LIMIT = 255


def _temporary_prefix(name: str) -> str:
    """The start of every temporary file's name of the output NAME (a name
    in its folder): ".NAME.orvanel-", followed by six letters or digits.

    This mirrors the C++ writer's zTemporaryPrefix (zFileReplacement.h),
    the one place there that knows the pattern: a NAME too long for the
    16 bytes added is cut after its first 222 bytes (at a UTF-8 character
    boundary) and followed by "~" and the 16 hexadecimal digits of the
    64-bit FNV-1a digest of the whole NAME. It is the one place here."""
    base = os.fsencode(name)
    if 1 + len(base) + len(_MARK) + _TAG_LENGTH > _NAME_LIMIT:
        h = 14695981039346656037
        for byte in base:
            h = ((h ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
        keep = _NAME_LIMIT - 1 - 1 - 16 - len(_MARK) - _TAG_LENGTH
        while keep > 0 and (base[keep] & 0xC0) == 0x80:
            keep -= 1
        base = base[:keep] + b"~" + b"%016x" % h
    return os.fsdecode(b"." + base + _MARK.encode())


def _is_temporary(entry: str, prefix: str) -> bool:
    # Whether ``entry`` is a temporary file's name of the output whose
    # prefix is ``prefix``.
    tag = entry[len(prefix):]
    return (entry.startswith(prefix) and len(tag) == _TAG_LENGTH and
            all(c.isascii() and c.isalnum() for c in tag))


def _new_temporary(folder: str, name: str) -> Tuple[str, int]:
    # A fresh temporary file for the output NAME, in the writer's form.
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    for _ in range(100):
        entry = _temporary_prefix(name) + "".join(secrets.choice(alphabet) for _ in range(_TAG_LENGTH))
        path = os.path.join(folder, entry)
        try:
            return path, os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "cannot make a temporary file name", os.path.join(folder, name))


def _sweep(outputs: Iterable[str], stale_after: float, checks: bool = False) -> Tuple[List[str], Dict[str, str]]:
    """Removes the temporary files of ``outputs`` (absolute paths) whose
    writer is gone, and with ``checks`` the check files of clients that are
    gone from the outputs' folders; returns those removed and those kept
    with the reason.

    A writer that is alive holds a lock (flock) on its temporary file, so a
    file we can lock has no live writer. A check file is removed only when
    it is unlocked and also ``stale_after`` seconds old."""
    wanted: Dict[str, Dict[str, str]] = {}  # folder -> temporary prefix -> output
    for path in outputs:
        folder, name = os.path.split(path)
        wanted.setdefault(folder, {})[_temporary_prefix(name)] = path
    removed: List[str] = []
    kept: Dict[str, str] = {}
    now = time.time()
    for folder, names in wanted.items():
        try:
            entries = os.listdir(folder)
        except OSError:
            continue
        for entry in entries:
            check = checks and entry.startswith(_CHECK)
            if not check and not (entry[:-_TAG_LENGTH] in names and _is_temporary(entry, entry[:-_TAG_LENGTH])):
                continue
            path = os.path.join(folder, entry)
            try:
                fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
            except OSError:
                continue  # gone meanwhile (renamed into place), or not a file of ours
            try:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    if not check:  # a check file locked is a run going on
                        kept[path] = "its writer is still at work (it holds the file's lock)"
                    continue
                st = os.fstat(fd)
                age = now - st.st_mtime
                if not stat.S_ISREG(st.st_mode):
                    continue
                if check and age < stale_after:
                    continue  # a run's check file, on storage that may not pass locks on: left alone
                try:
                    now_st = os.lstat(path)
                except OSError:
                    continue
                if (now_st.st_dev, now_st.st_ino) != (st.st_dev, st.st_ino):
                    continue  # another file took the name meanwhile
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    continue
                removed.append(path)
            finally:
                os.close(fd)
    return removed, kept


def _write_output(dst: str, data: bytes, no_clobber: bool) -> bool:
    """Writes ``data`` to ``dst`` as the tool's writer does: a temporary file
    in its folder (locked while it is written), then a rename; an existing
    ``dst`` is replaced only by a complete file, and with ``no_clobber`` not
    at all (False is returned). A symbolic link is written through."""
    target = os.path.realpath(dst) if os.path.islink(dst) else dst
    folder, name = os.path.split(target)
    path, fd = _new_temporary(folder or ".", name)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            os.fchmod(fd, stat.S_IMODE(os.stat(target).st_mode))
        except FileNotFoundError:
            pass
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
        if no_clobber:
            try:
                os.link(path, target)  # fails when the name exists: nothing is replaced
                return True
            except FileExistsError:
                return False
            except OSError as e:
                if e.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOSYS, errno.EMLINK):
                    raise
                if os.path.lexists(target):  # no hard links here: the plain check
                    return False
        os.rename(path, target)
        path = None
        return True
    finally:
        os.close(fd)
        if path is not None:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass


# --- The tasks -------------------------------------------------------------

def _worker() -> str:
    try:
        address = distributed.get_worker().address
    except ValueError:
        address = "(not a Dask worker)"
    return "the worker %s (host %s)" % (address, socket.gethostname())


def _utf8(name: str) -> bool:
    try:
        name.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def _failed(message: str, **extra) -> dict:
    return dict(extra, status="failed", message=message)


def _call_process_file(src: str, dst: str, options: dict, shown: Dict[str, str]) -> Tuple[Optional[str], bool]:
    """Runs process_file; returns None, or the message of a failure that a
    retry would meet again (the file's or the options' own), and whether it
    wrote (False: with no_clobber an output appeared meanwhile and was
    kept). ``shown`` maps the names used here to the client's, for the
    message."""
    try:
        return None, orvanel.process_file(src, dst, **options)
    except (OSError, ValueError, TypeError) as e:
        names = [src, dst] + [options[k] for k in _SIDES if options.get(k)]
        if isinstance(e, TypeError) and not all(_utf8(n) for n in names):
            bad = next(n for n in names if not _utf8(n))
            message = "%s: its name is not valid UTF-8, which orvanel.process_file cannot take (rename it, or " \
                      "send the bytes with ship=True, --ship)" % bad
        else:
            message = str(e)
    # The longest first: a name may hold another.
    for here in sorted(shown, key=len, reverse=True):
        message = message.replace(here, shown[here])
    first = shown.get(src, src)
    if not (message.startswith(first) or any(message.startswith(n) for n in shown.values())):
        message = "%s: %s" % (first, message)
    return message, False


def _refused(job: dict) -> Optional[str]:
    if orvanel.__version__ != job["version"]:
        return ("%s: %s has orvanel %s, the client %s: install the same version on every host"
                % (job["src"], _worker(), orvanel.__version__, job["version"]))
    return None


def _run_shared(job: dict) -> dict:
    """The task on storage the client and the workers share."""
    src, dst = job["src"], job["dst"]
    refused = _refused(job)
    if refused:
        return _failed(refused, kind="worker")
    for folder, entry, token in job["checks"]:
        try:
            with open(os.path.join(folder, entry), "rb") as f:
                seen = f.read(256)
        except OSError as e:
            seen = None
            why = "the client's check file %s is not there (%s)" % (entry, e.strerror)
        if seen != token and seen is not None:
            why = "its check file %s is another run's" % entry
        if seen != token:
            return _failed("%s: %s does not see the client's folder %s: %s; the workers need the client's folders "
                           "at the same paths (shared storage), or the bytes sent with the tasks (ship=True, --ship)"
                           % (src, _worker(), folder, why), kind="storage")
    if job["size"] is not None:
        try:
            size = os.stat(src).st_size
        except FileNotFoundError:
            size = None
        except OSError:
            size = job["size"]  # the file is there: process_file says what is wrong with it
        if size != job["size"]:
            what = "does not see the input" if size is None else \
                "sees another file (%d bytes, %d on the client) at" % (size, job["size"])
            return _failed("%s: %s %s %s; the workers need the client's folders at the same paths (shared storage), "
                           "or the bytes sent with the tasks (ship=True, --ship)" % (src, _worker(), what, src),
                           kind="storage")
    options = dict(job["options"])
    outputs = [dst] + [options[k] for k in _SIDES if options.get(k)]
    removed, kept = _sweep(outputs, job["stale_after"])
    if job["no_clobber"]:
        if any(os.path.lexists(p) for p in outputs):
            return dict(status="skipped", removed=removed, kept=kept)
        options["no_clobber"] = True  # and the writer's own check, later
    message, wrote = _call_process_file(src, dst, options, {})
    if message is not None:
        return _failed(message, kind="file", removed=removed, kept=kept)
    return dict(status="done" if wrote else "skipped", removed=removed, kept=kept)


def _run_shipped(job: dict) -> dict:
    """The task for workers that do not share the client's storage: the
    input's bytes came with the task, and the outputs' bytes go back."""
    refused = _refused(job)
    if refused:
        return _failed(refused, kind="worker")
    try:
        parent = distributed.get_worker().local_directory  # Dask clears a dead worker's
    except (ValueError, AttributeError):
        parent = None
    folder = tempfile.mkdtemp(prefix="orvanel-", dir=parent)
    try:
        src = os.path.join(folder, "input" + job["extension"])
        with open(src, "wb") as f:
            f.write(job["data"])
        dst = os.path.join(folder, "output." + job["format"])
        options = dict(job["options"])
        shown = {src: job["src"], dst: job["dst"]}
        names = {"main": dst}
        for k in _SIDES:
            if options.get(k):
                here = os.path.join(folder, k + os.path.splitext(options[k])[1])
                shown[here] = options[k]
                options[k] = names[k] = here
        message, _ = _call_process_file(src, dst, options, shown)
        if message is not None:
            return _failed(message, kind="file")
        data = {}
        for k, path in names.items():
            with open(path, "rb") as f:
                data[k] = f.read()
        return dict(status="done", data=data)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# --- Progress --------------------------------------------------------------

class _Progress:
    """The client's bar on standard error, in the tool's style: redrawn in
    place at each file's end and five times a second, blanked at the end;
    lines said meanwhile go above it."""

    def __init__(self, total: int, report: Report, show: bool, stream=None):
        self.total, self.report, self.show = total, report, show
        self.stream = stream or sys.stderr
        self.start = self.rate_start = time.monotonic()
        self.drawn = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.clock = None
        if show:
            self.draw()
            self.clock = threading.Thread(target=self._tick, daemon=True)
            self.clock.start()

    def _tick(self):
        while not self.stopping.wait(0.2):
            self.draw()

    def line(self) -> str:
        r = self.report
        seconds = time.monotonic() - self.start
        ended = len(r.done) + len(r.failed) + len(r.skipped)
        since = time.monotonic() - self.rate_start  # from the first task sent, not the cluster's start
        rate = len(r.done) / since if since > 0 else 0.0
        tail = " %d/%d  %d done, %d failed, %d skipped  %.2f images/s  %.1f s" % (
            ended, self.total, len(r.done), len(r.failed), len(r.skipped), rate, seconds)
        columns = shutil.get_terminal_size((80, 24)).columns
        room = max(columns - 1, 0)
        width = min(30, room - len(tail) - 3)
        if width < 6:
            return tail.strip()[:room]
        filled = ended * width // self.total if self.total else width
        return ("[" + "#" * filled + "." * (width - filled) + "]" + tail)[:room]

    def draw(self):
        if not self.show:
            return
        with self.lock:
            text = self.line()
            pad = max(self.drawn - len(text), 0)
            self.stream.write("\r" + text + " " * pad)
            self.stream.flush()
            self.drawn = max(self.drawn, len(text))

    def say(self, text: str):
        with self.lock:
            if self.show and self.drawn:
                self.stream.write("\r" + " " * self.drawn + "\r")
                self.drawn = 0
            self.stream.write(text + "\n")
            self.stream.flush()
        self.draw()

    def finish(self):
        if not self.show:
            return
        self.stopping.set()
        if self.clock is not None:
            self.clock.join()
        with self.lock:
            if self.drawn:
                self.stream.write("\r" + " " * self.drawn + "\r")
                self.stream.flush()
            self.drawn = 0
            self.show = False


# --- The client ------------------------------------------------------------

def _local_cluster():
    # One single-threaded worker per core this process may run on, as -j 0
    # runs one file per core; no memory limit, as the tool has none (Dask's
    # would restart a worker holding one large photo).
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    cluster = distributed.LocalCluster(n_workers=cores, threads_per_worker=1, processes=True, memory_limit=0,
                                       dashboard_address=":0")  # its HTTP server on a free port of its host
    return distributed.Client(cluster)


def process_files(sources: Iterable[str], out_dir: str, client: Optional["distributed.Client"] = None, *,
                  format: str = "png", retries: int = 2, ship: bool = False, no_clobber: bool = False,
                  stale_after: float = STALE_AFTER, progress: bool = False, on_failure=None,
                  **options) -> Report:
    """Process every file of ``sources`` into ``out_dir`` (made when
    missing), one Dask task per file, and report what was done, skipped and
    failed.

    ``options`` are process_file's (engine, threads, depth, quality,
    float_range); ``specular_free`` and ``specular`` name folders here, each
    file's side output going there under its output's name. ``threads``
    left out is 1 when there are more files than worker threads (as the
    tool's ``-j``), the engine's choice otherwise. ``format`` is the
    outputs' extension.

    Without a ``client`` a ``distributed.LocalCluster`` of this machine (one
    single-threaded worker per core) is started and closed again.

    ``ship``: send each input's bytes with its task and write the outputs on
    the client, for workers that do not share the client's storage.
    ``no_clobber``: an output that appears while the run goes on is kept
    (one there at the start is always skipped). ``stale_after``: seconds
    after its last change from which an unlocked check file of another run
    is taken for a dead client's. ``progress``: draw the bar on standard error.
    ``on_failure``: called with each failure's line as it comes.

    A file that fails does not stop the others."""
    started = time.monotonic()
    if format not in _FORMATS:
        raise ValueError("format must be one of %s, not %r" % (", ".join(_FORMATS), format))
    unknown = set(options) - {"engine", "threads", "depth", "quality", "float_range", "specular_free", "specular"}
    if unknown:
        raise TypeError("process_files() got unexpected keyword arguments: %s" % ", ".join(sorted(unknown)))
    # Absolute here, on the client: a worker's working folder is its own.
    sources = [os.path.abspath(os.fspath(s)) for s in sources]
    out_dir = os.path.abspath(os.fspath(out_dir))
    side_dirs = {k: os.path.abspath(os.fspath(options.pop(k))) for k in _SIDES if options.get(k)}
    for k, folder in side_dirs.items():
        if folder == out_dir or list(side_dirs.values()).count(folder) > 1:
            raise ValueError("%s must be a folder of its own, not %s (the outputs' names would meet)" % (k, folder))
    options = {k: v for k, v in options.items() if v is not None}
    for folder in [out_dir] + list(side_dirs.values()):
        try:
            os.makedirs(folder, exist_ok=True)
        except OSError as e:
            raise OSError(e.errno, "cannot make the output folder %s: %s" % (folder, e.strerror)) from e

    report = Report()
    bar = _Progress(len(sources), report, progress)

    def fail(src, message):
        report.failed[src] = message
        line = "orvanel: error: %s" % _escaped(message)
        if on_failure is not None:
            on_failure(line)
        if progress:
            bar.say(line)

    jobs = []
    taken: Dict[str, str] = {}
    swept: List[str] = []
    for src in sources:
        dst = output_path(src, out_dir, format)
        sides = {k: output_path(src, d, format) for k, d in side_dirs.items()}
        if dst in taken:
            fail(src, "%s: its output %s would replace the result of %s" % (src, dst, taken[dst]))
            continue
        taken[dst] = src
        swept += [dst] + list(sides.values())
        if os.path.isfile(dst) and all(os.path.isfile(p) for p in sides.values()):
            report.skipped.append(src)
            continue
        jobs.append((src, dst, sides))

    def leftovers(found):
        removed, kept = found
        for p in removed:
            if p not in report.removed:
                report.removed.append(p)
            report.kept.pop(p, None)
        for p, why in kept.items():
            if p not in report.removed:
                report.kept[p] = why

    # A resume first clears what killed writers left.
    leftovers(_sweep(swept, stale_after, checks=True))

    own = None
    if jobs and client is None:
        own = client = _local_cluster()
    checks = []
    held: List[int] = []
    try:
        if jobs:
            run = secrets.token_hex(4)
            # Proof of shared storage: a file of this run in each output folder.
            if not ship:
                for folder in [out_dir] + list(side_dirs.values()):
                    entry, token = _CHECK + run, secrets.token_hex(16).encode()
                    fd = os.open(os.path.join(folder, entry), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC,
                                 0o644)
                    held.append(fd)  # locked while the run goes on: a resume leaves it alone
                    fcntl.flock(fd, fcntl.LOCK_EX)
                    os.write(fd, token)
                    checks.append((folder, entry, token))
            slots = sum((client.nthreads() or {}).values())
            if "threads" not in options:
                options["threads"] = 1 if len(jobs) > slots else 0

            def size_of(path):
                try:
                    return os.stat(path).st_size
                except OSError:
                    return None

            sized = [(size_of(src), i, src, dst, sides) for i, (src, dst, sides) in enumerate(jobs)]
            # The largest first, as -j does: the batch then ends with small files.
            sized.sort(key=lambda t: (-(t[0] or 0), t[1]))
            pending = list(reversed(sized))
            futures: Dict[object, tuple] = {}
            rank = len(sized)
            # As many tasks in flight as the cluster has worker threads, as
            # -j keeps one file per job: a worker that ends takes the next
            # file, instead of one that Dask gave another worker in advance
            # waiting behind a large photo while this one idles at the end.
            # (Shipped inputs are then also read only as they go.) Workers
            # that join or leave are counted again at most once a second.
            window = [max(slots, 1), time.monotonic()]

            def refresh_window():
                if time.monotonic() - window[1] >= 1.0:
                    window[:] = [max(sum((client.nthreads() or {}).values()), 1), time.monotonic()]

            def submit_next():
                nonlocal rank
                while pending and len(futures) < window[0]:
                    size, i, src, dst, sides = pending.pop()
                    job = dict(src=src, dst=dst, version=orvanel.__version__, size=size, format=format,
                               options=dict(options, **sides), no_clobber=no_clobber, stale_after=stale_after)
                    if ship:
                        try:
                            with open(src, "rb") as f:
                                job["data"] = f.read()
                        except OSError as e:
                            fail(src, "%s: cannot open: %s" % (src, e.strerror or e))
                            continue
                        job["extension"] = os.path.splitext(src)[1]
                        task = _run_shipped
                    else:
                        job["checks"] = checks
                        task = _run_shared
                    rank -= 1
                    future = client.submit(task, job, key="orvanel-%s-%d" % (run, i), pure=False,
                                           retries=retries, priority=rank)
                    futures[future] = (src, dst, sides)

            def handle(future, src, dst, sides):
                if future.status == "finished":
                    result = future.result()
                    future.release()
                    leftovers((result.get("removed", []), result.get("kept", {})))
                    if result["status"] == "done" and ship:
                        try:
                            outputs = [(sides[k], result["data"][k]) for k in _SIDES if k in sides]
                            outputs.append((dst, result["data"]["main"]))
                            if no_clobber and any(os.path.lexists(p) for p, _ in outputs):
                                result = dict(status="skipped")
                            else:
                                # The side outputs first and the main one last, as the tool.
                                for path, data in outputs:
                                    if not _write_output(path, data, no_clobber):
                                        result = dict(status="skipped")
                        except OSError as e:
                            result = _failed("%s: cannot write: %s" % (e.filename or dst, e.strerror or e))
                    if result["status"] == "done":
                        report.done.append(src)
                    elif result["status"] == "skipped":
                        report.skipped.append(src)
                    else:
                        fail(src, result["message"])
                else:
                    try:
                        error = future.exception()
                    except Exception as e:  # the future was cancelled, the scheduler lost
                        error = e
                    if isinstance(error, distributed.KilledWorker):
                        message = "%s: the workers that ran it died, each time (the input may be too large for a " \
                                  "worker's memory; Dask's message: %s)" % (src, error)
                    else:
                        message = "%s: %s: %s" % (src, type(error).__name__, error)
                    fail(src, message)

            bar.rate_start = time.monotonic()
            submit_next()
            while futures:
                try:
                    ended = distributed.wait(list(futures), timeout=1.0, return_when="FIRST_COMPLETED").done
                except TimeoutError:  # none ended within the second: count the workers again
                    ended = ()
                ended = [(future, futures.pop(future)) for future in ended]
                refresh_window()
                submit_next()  # the next files go out before this one's outputs are written
                for future, (src, dst, sides) in ended:
                    handle(future, src, dst, sides)
                bar.draw()
    finally:
        bar.finish()
        for folder, entry, _ in checks:
            try:
                os.unlink(os.path.join(folder, entry))
            except OSError:
                pass
        for fd in held:
            os.close(fd)
        if own is not None:
            cluster = own.cluster
            own.close()
            cluster.close()
    if jobs:
        # What the run's own killed attempts left, now that none is running.
        leftovers(_sweep(swept, stale_after, checks=True))
    order: Dict[str, int] = {}
    for i, s in enumerate(sources):
        order.setdefault(s, i)
    report.done.sort(key=order.get)
    report.skipped.sort(key=order.get)
    report.failed = dict(sorted(report.failed.items(), key=lambda kv: order.get(kv[0], 0)))
    report.seconds = time.monotonic() - started
    return report


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m orvanel.dask",
        description="Remove the highlights from image files on a Dask cluster, one task per file; "
                    "outputs that exist already are skipped.")
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("-o", dest="out_dir", required=True, metavar="DIR", help="the output folder")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="the Dask scheduler (tcp://host:8786); default: a local cluster of this machine")
    parser.add_argument("--ship", action="store_true",
                        help="send the inputs' bytes with the tasks and write the outputs here (no shared storage)")
    parser.add_argument("--format", default="png", choices=_FORMATS, help="output format (default png)")
    parser.add_argument("--engine")
    parser.add_argument("--threads", type=int, help="threads per file (default: 1 when there are more files than "
                                                    "worker threads, else the engine's choice)")
    parser.add_argument("--depth", choices=("8", "16", "float"))
    parser.add_argument("--quality", type=int)
    parser.add_argument("--float-range", type=int, choices=(1, 255))
    parser.add_argument("--specular-free", metavar="DIR", help="also write each specular-free image into DIR")
    parser.add_argument("--specular", metavar="DIR", help="also write each removed component into DIR")
    parser.add_argument("--no-clobber", action="store_true", help="keep an output that appears during the run")
    parser.add_argument("--stale-after", type=float, default=STALE_AFTER, metavar="SECONDS",
                        help="an unlocked check file of another run unchanged for this long is a dead "
                             "client's and is removed (default %.0f)" % STALE_AFTER)
    parser.add_argument("--retries", type=int, default=2,
                        help="retries of a task that raised unexpectedly (default 2); a file's own failure is "
                             "not retried")
    args = parser.parse_args(argv)
    options = {k: v for k, v in (("engine", args.engine), ("threads", args.threads), ("depth", args.depth),
                                 ("quality", args.quality), ("float_range", args.float_range),
                                 ("specular_free", args.specular_free), ("specular", args.specular))
               if v is not None}
    try:
        client = distributed.Client(args.scheduler, timeout=30) if args.scheduler else None
    except (OSError, TimeoutError) as e:
        print("orvanel: error: cannot reach the scheduler %s: %s" % (_escaped(args.scheduler), e), file=sys.stderr)
        return 1

    def said(line):
        if not show:
            print(line, file=sys.stderr, flush=True)

    show = sys.stderr.isatty()
    try:
        report = process_files(args.files, args.out_dir, client, format=args.format, retries=args.retries,
                               ship=args.ship, no_clobber=args.no_clobber, stale_after=args.stale_after,
                               progress=show, on_failure=said, **options)
    except (OSError, ValueError) as e:
        message = str(e)
        if isinstance(e, OSError) and e.strerror:
            message = "%s: %s" % (e.filename, e.strerror) if e.filename else e.strerror
        print("orvanel: error: %s" % _escaped(message), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("orvanel: stopped; run the same command again to resume", file=sys.stderr)
        return 130
    finally:
        if client is not None:
            client.close()
    for line in report.leftover_lines() + [report.summary()]:
        print(line, file=sys.stderr)
    return 0 if report.ok else 1


if __name__ == "__main__":
    sys.exit(main())
