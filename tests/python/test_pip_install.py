"""The package installs the standard way, as its README shows it: into a
virtual environment that sees the system's NumPy, with
`pip install --no-build-isolation .` run in python/. The installed module
gives the build tree's results bit for bit, its process_file the tool's
bytes, and it says its version and metadata as pip installed them.
`pip wheel` makes the same package.

The sources are copied first, so that the build leaves nothing in the
source tree and shows that setup.py needs nothing beyond what it names."""

import json
import os
import shutil
import subprocess
import sys
import zipfile

import numpy as np
import pytest

import orvanel
from conftest import as_uint8, as_uint16, highlight_image, same_bits, tool_path, write_png

SOURCE = os.environ.get("ORVANEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def copy_sources(to):
    # What setup.py reads: the package, its README, the core's, the image
    # library's and the file flow's sources with their CMake lists, the top
    # CMakeLists.txt (the version) and the licence.
    ignore = shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__", "*.so")
    shutil.copytree(os.path.join(SOURCE, "python"), os.path.join(to, "python"), ignore=ignore)
    for folder in ("photogrammetry", "imageio", "fileflow"):
        shutil.copytree(os.path.join(SOURCE, "src", folder), os.path.join(to, "src", folder))
    for name in ("CMakeLists.txt", "LICENSE"):
        shutil.copy(os.path.join(SOURCE, name), to)


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A virtual environment with the package pip-installed from a copy of
    the sources: (folder, its python, the environment to run it in, the
    copied tree)."""
    top = tmp_path_factory.mktemp("pip")
    tree = top / "tree"
    copy_sources(str(tree))
    # A clean environment: no PYTHONPATH leading to the build tree.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    folder = top / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(folder)], check=True, env=env)
    python = str(folder / "bin" / "python")
    install = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "."],
                             cwd=tree / "python", env=env, capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr
    return folder, python, env, tree


def run_in(venv, script, cwd):
    _, python, env, _ = venv
    run = subprocess.run([python, "-c", script], cwd=cwd, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout


def test_pip_install_in_a_venv_gives_the_build_trees_results(venv, tmp_path):
    image = as_uint16(highlight_image(33, 47, seed=41))
    np.save(tmp_path / "image.npy", image)
    script = (
        "import os, sys, numpy, orvanel\n"
        "package = os.path.dirname(orvanel.__file__)\n"
        "assert package.startswith(sys.prefix), package\n"
        "assert os.path.exists(os.path.join(package, 'py.typed'))\n"
        "assert os.path.exists(os.path.join(package, '_orvanel.pyi'))\n"
        "import importlib.metadata\n"
        "assert importlib.metadata.version('orvanel') == orvanel.__version__, orvanel.__version__\n"
        "print(orvanel.__version__)\n"
        "image = numpy.load('image.npy')\n"
        "numpy.save('diffuse.npy', orvanel.remove_highlights(image))\n"
        "numpy.save('sf.npy', orvanel.specular_free(image))\n"
    )
    out = run_in(venv, script, tmp_path)
    # setup.py gives the installed module the version pip installed it as.
    assert out.strip() == orvanel.__version__
    assert same_bits(np.load(tmp_path / "diffuse.npy"), orvanel.remove_highlights(image))
    assert same_bits(np.load(tmp_path / "sf.npy"), orvanel.specular_free(image))


def test_pip_show_and_the_metadata_say_what_was_installed(venv, tmp_path):
    _, python, env, tree = venv
    show = subprocess.run([python, "-m", "pip", "show", "orvanel"], env=env, capture_output=True, text=True)
    assert show.returncode == 0, show.stderr
    fields = dict(line.split(": ", 1) for line in show.stdout.splitlines() if ": " in line)
    assert fields["Version"] == orvanel.__version__, show.stdout
    assert fields["License"] == "MIT" and fields["Summary"], show.stdout
    assert fields["Requires"] == "numpy", show.stdout

    script = (
        "import importlib.metadata, json, os\n"
        "d = importlib.metadata.distribution('orvanel')\n"
        "m = d.metadata\n"
        "print(json.dumps({'description': m.get_payload(), 'type': m['Description-Content-Type'],\n"
        "                  'python': m['Requires-Python'], 'requires': d.requires,\n"
        "                  'classifiers': m.get_all('Classifier'),\n"
        "                  'licence': d.read_text('LICENSE')}))\n"
    )
    meta = json.loads(run_in(venv, script, tmp_path))
    # The long description is the package's own README, as Markdown.
    with open(tree / "python" / "README.md", encoding="utf-8") as f:
        assert meta["description"].strip() == f.read().strip()
    assert meta["type"] == "text/markdown"
    with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as f:
        licence = f.read()
    assert meta["licence"] == licence and licence.startswith("MIT License")
    assert "License :: OSI Approved :: MIT License" in meta["classifiers"]
    # What the package is built and tested with here, and no older.
    assert meta["python"] == ">=3.11"
    assert [r.replace(" ", "") for r in meta["requires"]] in (["numpy<2,>=1.24"], ["numpy(<2,>=1.24)"])


# (input, output, keyword options, the same as the tool's arguments): each
# of the image libraries the pip build links, reading and writing.
FILE_CASES = [
    ("in8.png", "out.png", {}, []),
    ("in8.png", "out.jpg", {"quality": 85}, ["--quality", "85"]),
    ("in16.png", "out.tif", {"depth": "16", "specular": "specular.png"}, ["--depth", "16", "--specular", "specular.png"]),
    ("out.jpg", "again.ppm", {"engine": "reference"}, ["--engine", "reference"]),
    ("out.tif", "again.pfm", {"specular_free": "sf.tif"}, ["--specular-free", "sf.tif"]),
]


def test_the_installed_process_file_writes_the_tools_bytes(venv, tmp_path):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    for folder in (ours, theirs):
        folder.mkdir()
        write_png(str(folder / "in8.png"), as_uint8(highlight_image(29, 41, seed=43)))
        write_png(str(folder / "in16.png"), as_uint16(highlight_image(26, 35, seed=44)))
    # The cases run in order: later ones read what earlier ones wrote.
    for src, dst, _, args in FILE_CASES:
        done = subprocess.run([tool_path(), "-q", *args, src, dst], cwd=theirs, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
    script = (
        "import json, sys, orvanel\n"
        "for src, dst, options, _ in json.loads(sys.argv[1]):\n"
        "    orvanel.process_file(src, dst, **options)\n"
        "try:\n"
        "    orvanel.process_file('missing.png', 'never.png')\n"
        "except OSError as e:\n"
        "    print(e)\n"
    )
    _, python, env, _ = venv
    run = subprocess.run([python, "-c", script, json.dumps(FILE_CASES)], cwd=ours, env=env, capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert sorted(os.listdir(ours)) == sorted(os.listdir(theirs))
    for name in os.listdir(theirs):
        assert (ours / name).read_bytes() == (theirs / name).read_bytes(), name
    # A failure is raised with the tool's "FILE: reason".
    refused = subprocess.run([tool_path(), "-q", "missing.png", "never.png"], cwd=theirs, capture_output=True,
                             text=True)
    assert refused.stderr.strip() == "orvanel: error: " + run.stdout.strip()


def test_the_installed_orvanel_dask_runs_on_worker_processes(venv, tmp_path):
    pytest.importorskip("distributed", reason="Dask's distributed is not installed (python3-distributed)")
    sources = []
    for i in range(2):
        name = str(tmp_path / ("img%d.png" % i))
        write_png(name, as_uint8(highlight_image(21 + i, 30, seed=50 + i)))
        sources.append(name)
    done = subprocess.run([tool_path(), "-q", "-o", str(tmp_path / "tool"), *sources], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    # The workers are processes of the venv's Python: they import the
    # installed package, not the build tree's.
    script = (
        "import sys, distributed, orvanel.dask\n"
        "if __name__ == '__main__':\n"
        "    cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,\n"
        "                                       dashboard_address=None)\n"
        "    client = distributed.Client(cluster)\n"
        "    where = client.run(lambda: __import__('orvanel').__file__)\n"
        "    assert all(path.startswith(sys.prefix) for path in where.values()), where\n"
        "    report = orvanel.dask.process_files(sys.argv[1:], 'dask', client=client)\n"
        "    client.close()\n"
        "    cluster.close()\n"
        "    assert report.ok and len(report.done) == 2, str(report)\n"
    )
    _, python, env, _ = venv
    with open(tmp_path / "run_dask.py", "w") as f:
        f.write(script)
    run = subprocess.run([python, "run_dask.py", *sources], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    for name in os.listdir(tmp_path / "tool"):
        assert (tmp_path / "dask" / name).read_bytes() == (tmp_path / "tool" / name).read_bytes(), name


def test_pip_wheel_makes_the_same_package(venv, tmp_path):
    _, python, env, tree = venv
    wheel = subprocess.run([python, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps", "-w",
                            str(tmp_path), "."], cwd=tree / "python", env=env, capture_output=True, text=True)
    assert wheel.returncode == 0, wheel.stdout + wheel.stderr
    (built,) = [name for name in os.listdir(tmp_path) if name.endswith(".whl")]
    assert built.startswith("orvanel-%s-" % orvanel.__version__), built
    with zipfile.ZipFile(tmp_path / built) as z:
        in_wheel = {n for n in z.namelist() if n.startswith("orvanel/")}
    # The files pip install put in place: the wheel holds the same.
    package = run_in(venv, "import os, orvanel; print(os.path.dirname(orvanel.__file__))", tmp_path).strip()
    assert in_wheel == {"orvanel/" + n for n in os.listdir(package) if n != "__pycache__"}
    # Both compiled modules, the stubs and the marker that there are some.
    for stem in ("orvanel/_orvanel.", "orvanel/_orvanel_files."):
        assert any(n.startswith(stem) and n.endswith(".so") for n in in_wheel), in_wheel
    assert {"orvanel/py.typed", "orvanel/_orvanel.pyi", "orvanel/dask.py"} <= in_wheel
