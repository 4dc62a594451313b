"""The package installs the standard way, as the README shows it: into a
virtual environment that sees the system's NumPy, with
`pip install --no-build-isolation .` run in python/. The installed module
gives the build tree's results bit for bit.

The sources are copied first, so that the build leaves nothing in the
source tree and shows that setup.py needs nothing beyond what it names."""

import os
import shutil
import subprocess
import sys

import numpy as np

import orvanel
from conftest import as_uint16, highlight_image, same_bits

SOURCE = os.environ.get("ORVANEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def copy_sources(to):
    ignore = shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__", "*.so")
    shutil.copytree(os.path.join(SOURCE, "python"), os.path.join(to, "python"), ignore=ignore)
    shutil.copytree(os.path.join(SOURCE, "src", "photogrammetry"), os.path.join(to, "src", "photogrammetry"))
    os.makedirs(os.path.join(to, "src", "imageio"))
    shutil.copy(os.path.join(SOURCE, "src", "imageio", "image.h"), os.path.join(to, "src", "imageio"))
    shutil.copy(os.path.join(SOURCE, "CMakeLists.txt"), to)


def test_pip_install_in_a_venv_gives_the_build_trees_results(tmp_path):
    tree = tmp_path / "tree"
    copy_sources(str(tree))
    venv = tmp_path / "venv"
    # A clean environment: no PYTHONPATH leading to the build tree.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, env=env)
    python = str(venv / "bin" / "python")
    install = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "."],
                             cwd=tree / "python", env=env, capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr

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
    run = subprocess.run([python, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    # setup.py gives the installed module the version pip installed it as.
    assert run.stdout.strip() == orvanel.__version__
    assert same_bits(np.load(tmp_path / "diffuse.npy"), orvanel.remove_highlights(image))
    assert same_bits(np.load(tmp_path / "sf.npy"), orvanel.specular_free(image))
