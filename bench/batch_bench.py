#!/usr/bin/env python3
"""Images per second on a batch of real photos: the tool's -j and Dask, as
ratios to one image at a time on one thread.

    python3 bench/batch_bench.py [--tool build/src/cli/orvanel] [--copies 6] [--no-dask]
    python3 bench/batch_bench.py --pinned 3 --copies 12     # -j 0 against a real cluster on 3 cores

The photos of bench/photos (or --photos DIR) are copied --copies times
each into a scratch folder, and each configuration processes the whole
set into a fresh output folder (PPM outputs, which every photo can take):

  one thread        -j 1 --threads 1: one image at a time on one thread (the base)
  one image, all    -j 1 --threads N: all the threads on one image at a time
  -j auto           -j 0: the tool's automatic choice
  dask, 2 workers   orvanel.dask.process_files on LocalCluster(n_workers=2), threads=0

each on 2 cores (taskset) and on all the cores this process may use. The
target for -j auto is 0.8 x cores x the one-thread rate.

With --pinned N everything runs on the first N cores this process may use
(taskset): the tool's -j 0, and a cluster as one of several hosts would run
it, a `dask scheduler` and N `dask worker --nthreads 1` processes, each a
process of its own, with the client on the same cores: process_files on
shared storage, process_files shipping the bytes (ship=True), and the
module command (python3 -m orvanel.dask --scheduler ..., the whole command
timed, its start included), each --repeat times in turn, the best time of
each kept. The target for each is 0.9 x the rate of -j 0.

Every output is compared with the base's, byte for byte. Figures on a
shared machine vary: run it on a quiet one.
"""

import argparse
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run_tool(tool, cpus, out, files, *options):
    cmd = [tool, "-q", "--format", "ppm", *options, "-o", out, *files]
    if cpus is not None:
        cmd = ["taskset", "-c", cpus] + cmd
    start = time.perf_counter()
    subprocess.run(cmd, check=True)
    return time.perf_counter() - start


def run_dask(cpus, out, files, python_path):
    # In a child process pinned to the cores, so that the workers are too.
    code = (
        "import sys, time, distributed, orvanel.dask\n"
        "if __name__ == '__main__':\n"
        "    files = sys.argv[2:]\n"
        "    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,\n"
        "                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:\n"
        "        c.submit(sum, [1]).result()  # the workers are up\n"
        "        t = time.perf_counter()\n"
        "        r = orvanel.dask.process_files(files, sys.argv[1], client=c, format='ppm', threads=0)\n"
        "        assert r.ok, str(r)\n"
        "        print(time.perf_counter() - t)\n")
    env = dict(os.environ, PYTHONPATH=python_path)
    cmd = [sys.executable, "-c", code, out, *files]
    if cpus is not None:
        cmd = ["taskset", "-c", cpus] + cmd
    done = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
    return float(done.stdout.strip().splitlines()[-1])


def run_pinned_cluster(cpus, count, scratch, outs, files, python_path):
    """A scheduler and `count` single-threaded workers, all pinned to
    `cpus`; returns {configuration: seconds} for process_files (shared and
    shipped) and the module command, each into its own folder of `outs`."""
    env = dict(os.environ, PYTHONPATH=python_path)
    pin = ["taskset", "-c", cpus]
    procs = []
    folder = os.path.join(scratch, "cluster")
    os.makedirs(folder, exist_ok=True)
    address_file = os.path.join(folder, "scheduler.json")
    log = open(os.path.join(folder, "log"), "wb")
    try:
        procs.append(subprocess.Popen(pin + [sys.executable, "-m", "dask", "scheduler", "--host", "127.0.0.1",
                                             "--port", "0", "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
                                             "--scheduler-file", address_file],
                                      cwd=folder, env=env, stdout=log, stderr=log))
        deadline = time.monotonic() + 120
        while not os.path.exists(address_file):
            if time.monotonic() > deadline or procs[0].poll() is not None:
                raise RuntimeError("the scheduler did not start")
            time.sleep(0.1)
        time.sleep(0.2)
        with open(address_file) as f:
            address = json.load(f)["address"]
        for i in range(count):
            wd = os.path.join(folder, "worker%d" % i)
            os.makedirs(wd)
            procs.append(subprocess.Popen(pin + [sys.executable, "-m", "dask", "worker", address, "--nthreads", "1",
                                                 "--no-nanny", "--host", "127.0.0.1", "--no-dashboard",
                                                 "--memory-limit", "0", "--local-directory", wd],
                                          cwd=wd, env=env, stdout=log, stderr=log))
        code = (
            "import sys, time, distributed, orvanel.dask\n"
            "c = distributed.Client(sys.argv[1])\n"
            "c.wait_for_workers(%d, timeout=120)\n"
            "for ship, out in ((False, sys.argv[2]), (True, sys.argv[3])):\n"
            "    t = time.perf_counter()\n"
            "    r = orvanel.dask.process_files(sys.argv[4:], out, client=c, format='ppm', ship=ship)\n"
            "    assert r.ok and len(r.done) == len(sys.argv) - 4, str(r)\n"
            "    print(time.perf_counter() - t)\n" % count)
        done = subprocess.run(pin + [sys.executable, "-c", code, address, outs[0], outs[1], *files], check=True,
                              capture_output=True, text=True, env=env)
        shared, shipped = (float(x) for x in done.stdout.split()[-2:])
        start = time.perf_counter()
        subprocess.run(pin + [sys.executable, "-m", "orvanel.dask", "--scheduler", address, "--format", "ppm",
                              "-o", outs[2], *files], check=True, env=env, stderr=subprocess.DEVNULL)
        command = time.perf_counter() - start
        return {"process_files": shared, "process_files, ship=True": shipped,
                "python3 -m orvanel.dask --scheduler": command}
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                os.kill(p.pid, signal.SIGTERM)
        for p in reversed(procs):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait()
        log.close()


def same_outputs(a, b):
    names = sorted(os.listdir(a))
    if names != sorted(os.listdir(b)):
        return False
    return all(open(os.path.join(a, n), "rb").read() == open(os.path.join(b, n), "rb").read() for n in names)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tool", default=os.path.join(HERE, "..", "build", "src", "cli", "orvanel"))
    p.add_argument("--python-path", default=os.path.join(HERE, "..", "build", "python"),
                   help="the folder holding the built orvanel package")
    p.add_argument("--photos", default=os.path.join(HERE, "photos"))
    p.add_argument("--copies", type=int, default=6)
    p.add_argument("--no-dask", action="store_true")
    p.add_argument("--pinned", type=int, metavar="N",
                   help="only -j 0 against a real cluster, everything on N cores (the first N, or --cpus)")
    p.add_argument("--repeat", type=int, default=3, help="with --pinned: runs of each configuration (the best kept)")
    p.add_argument("--cpus", metavar="LIST", help="with --pinned: the cores, as taskset -c takes them (0-2)")
    args = p.parse_args()

    cores = sorted(os.sched_getaffinity(0))
    two = ",".join(str(c) for c in cores[:2])
    photos = sorted(f for f in glob.glob(os.path.join(args.photos, "*")) if not f.endswith(".md"))
    scratch = tempfile.mkdtemp(prefix="orvanel_batch_bench_")
    try:
        files = []
        for i in range(args.copies):
            for photo in photos:
                name = os.path.join(scratch, "in", "%02d_%s" % (i, os.path.basename(photo)))
                os.makedirs(os.path.dirname(name), exist_ok=True)
                shutil.copy(photo, name)
                files.append(name)
        n = len(files)
        print("%d files (%d photos x %d), %d cores usable" % (n, len(photos), args.copies, len(cores)))

        base_out = os.path.join(scratch, "base")
        one = args.cpus.split(",")[0].split("-")[0] if args.pinned and args.cpus else str(cores[0])
        base = run_tool(args.tool, one, base_out, files, "-j", "1", "--threads", "1")
        rate = n / base
        print("%-34s %8.2f s  %6.2f images/s  1.00x" % ("one thread (-j 1 --threads 1)", base, rate))
        rows = []
        if args.pinned:
            # Each configuration --repeat times, in turn, and the best time
            # of each kept: on a shared machine the other work only adds.
            count = args.pinned
            cpus = args.cpus or ",".join(str(c) for c in cores[:count])
            best: dict = {}
            same = {}
            for r in range(args.repeat):
                out = os.path.join(scratch, "out_j0_%d" % r)
                t = run_tool(args.tool, cpus, out, files, "-j", "0")
                best.setdefault("-j 0", []).append(t)
                same["-j 0"] = same.get("-j 0", True) and same_outputs(out, base_out)
                outs = [os.path.join(scratch, "out_dask_%d_%d" % (r, i)) for i in range(3)]
                times = run_pinned_cluster(cpus, count, os.path.join(scratch, "cluster_%d" % r), outs, files,
                                           args.python_path)
                for (name, t), o in zip(times.items(), outs):
                    best.setdefault(name, []).append(t)
                    same[name] = same.get(name, True) and same_outputs(o, base_out)
                print("round %d: %s" % (r + 1, ", ".join("%s %.2f s" % (k, v[-1]) for k, v in best.items())))
            j0 = min(best["-j 0"])
            print("%d cores (%s), best of %d:" % (count, cpus, args.repeat))
            for name, ts in best.items():
                t = min(ts)
                print("  %-40s %8.2f s  %6.2f images/s  %5.2fx  %.2f of -j 0%s" % (
                    name, t, n / t, (n / t) / rate, j0 / t, "" if same[name] else "  OUTPUTS DIFFER"))
            return
        for label, cpus, count in (("2 cores", two, 2), ("all cores", None, len(cores))):
            configs = [("one image, all threads (-j 1 --threads %d)" % count, ["-j", "1", "--threads", str(count)]),
                       ("-j auto (-j 0)", ["-j", "0"])]
            for name, options in configs:
                out = os.path.join(scratch, "out_%d" % len(rows))
                t = run_tool(args.tool, cpus, out, files, *options)
                rows.append((label, count, name, t, same_outputs(out, base_out)))
            if not args.no_dask:
                out = os.path.join(scratch, "out_%d" % len(rows))
                try:
                    t = run_dask(cpus, out, files, args.python_path)
                    rows.append((label, count, "dask LocalCluster, 2 workers", t, same_outputs(out, base_out)))
                except subprocess.CalledProcessError as e:
                    print("dask: failed (%s)" % (e.stderr or e).strip().splitlines()[-1])
        for label, count, name, t, same in rows:
            ratio = (n / t) / rate
            note = ""
            if name.startswith("-j auto"):
                note = "  (target %.1fx: %s)" % (0.8 * count, "met" if ratio >= 0.8 * count else "not met")
            print("%-10s %-44s %8.2f s  %6.2f images/s  %5.2fx%s%s" % (
                label, name, t, n / t, ratio, note, "" if same else "  OUTPUTS DIFFER"))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
