"""Many image files through Dask: one task per file, run anywhere a Dask
worker can import orvanel.

    from distributed import Client
    import orvanel.dask
    report = orvanel.dask.process_files(files, "cleaned/", client=Client("tcp://scheduler:8786"))
    print(report)

or from the shell (a local cluster when no scheduler is given):

    python3 -m orvanel.dask --scheduler tcp://scheduler:8786 -o cleaned/ photos/*.jpg

Each task is ``orvanel.process_file(src, dst, **options)``: the tool's own
readers, removal and writers, so every output is the bytes ``orvanel SRC
DST`` writes. An output appears under its name only once complete (it is
written beside it and renamed), so an output that exists is complete: a
second run skips it, which makes a stopped run resumable. A task whose
worker died is run again on another (Dask's own rescheduling), and one
that raised is retried ``retries`` times before it counts as failed.

This module needs Dask (Debian: python3-dask, python3-distributed); the
rest of orvanel does not.
"""

from __future__ import annotations

import argparse
import os
import sys
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional

try:
    import distributed
except ImportError as e:  # pragma: no cover - the message is the point
    raise ImportError("orvanel.dask needs Dask's distributed scheduler (Debian: apt-get install python3-dask "
                      "python3-distributed; pip: pip install 'dask[distributed]')") from e

import orvanel

__all__ = ["Report", "output_path", "process_files", "main"]

_FORMATS = ("png", "jpg", "jpeg", "tif", "tiff", "ppm", "pfm")


@dataclass
class Report:
    """What a run did: the sources written, those skipped because their
    output was there already, and those that failed, each with its message
    (the tool's "FILE: reason")."""

    done: List[str] = field(default_factory=list)
    skipped: List[str] = field(default_factory=list)
    failed: Dict[str, str] = field(default_factory=dict)

    @property
    def ok(self) -> bool:
        return not self.failed

    def __str__(self) -> str:
        lines = ["orvanel: error: %s" % message for message in self.failed.values()]
        lines.append("orvanel: %d done, %d failed, %d skipped" % (len(self.done), len(self.failed), len(self.skipped)))
        return "\n".join(lines)


def output_path(src: str, out_dir: str, format: str = "png") -> str:
    """The output of ``src`` in ``out_dir``: its stem with the format's
    extension, the name the tool's ``-o DIR`` gives it."""
    base = os.path.basename(os.fspath(src))
    dot = base.rfind(".")
    stem = base if dot <= 0 else base[:dot]
    return os.path.join(os.fspath(out_dir), stem + "." + format)


def _process(src: str, dst: str, options: dict) -> str:
    # The task run on a worker: what a worker needs is orvanel itself.
    orvanel.process_file(src, dst, **options)
    return dst


def process_files(sources: Iterable[str], out_dir: str, client: Optional["distributed.Client"] = None, *,
                  format: str = "png", retries: int = 2, **options) -> Report:
    """Process every file of ``sources`` into ``out_dir`` (made when
    missing), one Dask task per file, and report what was done, skipped and
    failed. ``options`` are process_file's (engine, threads, depth, ...);
    ``format`` is the outputs' extension. Without a ``client`` a
    ``distributed.LocalCluster`` of this machine is started and closed
    again. A file that fails does not stop the others."""
    if format not in _FORMATS:
        raise ValueError("format must be one of %s, not %r" % (", ".join(_FORMATS), format))
    sources = [os.fspath(s) for s in sources]
    os.makedirs(out_dir, exist_ok=True)
    report = Report()
    jobs = []
    taken: Dict[str, str] = {}
    for src in sources:
        dst = output_path(src, out_dir, format)
        if dst in taken:
            report.failed[src] = "%s: its output %s would replace the result of %s" % (src, dst, taken[dst])
            continue
        taken[dst] = src
        if os.path.isfile(dst):
            report.skipped.append(src)
            continue
        jobs.append((src, dst))
    if not jobs:
        return report

    own = None
    if client is None:
        own = distributed.Client(distributed.LocalCluster(processes=True))
        client = own
    try:
        futures = {}
        for i, (src, dst) in enumerate(jobs):
            # pure=False: a file's contents may change between runs.
            future = client.submit(_process, src, dst, dict(options), retries=retries, pure=False,
                                   key="orvanel-%d-%s" % (i, os.path.basename(src)))
            futures[future] = src
        for future in distributed.as_completed(list(futures)):
            src = futures[future]
            if future.status == "finished":
                report.done.append(src)
                continue
            try:
                error = future.exception()
            except Exception as e:  # the future was cancelled, the scheduler lost
                error = e
            message = str(error)
            if isinstance(error, distributed.KilledWorker):
                message = "%s: the workers running it died (%s)" % (src, error)
            elif not message.startswith(src):
                message = "%s: %s" % (src, message)
            report.failed[src] = message
    finally:
        if own is not None:
            cluster = own.cluster
            own.close()
            cluster.close()
    order: Dict[str, int] = {}
    for i, s in enumerate(sources):
        order.setdefault(s, i)
    report.done.sort(key=order.get)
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
    parser.add_argument("--format", default="png", choices=_FORMATS, help="output format (default png)")
    parser.add_argument("--engine")
    parser.add_argument("--threads", type=int)
    parser.add_argument("--depth", choices=("8", "16", "float"))
    parser.add_argument("--quality", type=int)
    parser.add_argument("--float-range", type=int, choices=(1, 255))
    parser.add_argument("--retries", type=int, default=2, help="retries of a task that failed (default 2)")
    args = parser.parse_args(argv)
    options = {k: v for k, v in (("engine", args.engine), ("threads", args.threads), ("depth", args.depth),
                                 ("quality", args.quality), ("float_range", args.float_range)) if v is not None}
    client = distributed.Client(args.scheduler) if args.scheduler else None
    try:
        report = process_files(args.files, args.out_dir, client, format=args.format, retries=args.retries, **options)
    finally:
        if client is not None:
            client.close()
    print(report, file=sys.stderr)
    return 0 if report.ok else 1


if __name__ == "__main__":
    sys.exit(main())
