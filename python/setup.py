"""Builds the orvanel Python package: the binding and the removal core,
compiled together into one extension module.

    cd python && pip install --no-build-isolation .

The core's source list and the version are read from the CMake files, so
that this build cannot drift from the CMake one.
"""

import os
import platform
import re

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORE = os.path.join(ROOT, "src", "photogrammetry", "specular")
IMAGEIO = os.path.join(ROOT, "src", "imageio")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def core_sources():
    listing = read(os.path.join(CORE, "CMakeLists.txt"))
    match = re.search(r"add_library\(\s*orvanel_core\s+(?:STATIC\s+)?([^)]*)\)", listing)
    if match is None:
        raise RuntimeError("cannot find the orvanel_core source list in " + os.path.join(CORE, "CMakeLists.txt"))
    names = [n for n in match.group(1).split() if n.endswith(".cpp")]
    # Absolute paths: the objects then land inside setuptools' build folder
    # rather than beside the sources.
    return [os.path.join(CORE, n) for n in names]


def version():
    match = re.search(r"project\(\s*Orvanel\s+VERSION\s+([0-9.]+)", read(os.path.join(ROOT, "CMakeLists.txt")))
    if match is None:
        raise RuntimeError("cannot find the project version in " + os.path.join(ROOT, "CMakeLists.txt"))
    return match.group(1)


def pybind11_include():
    # Debian's pybind11-dev puts the headers in /usr/include; a pybind11
    # installed with pip knows where its own are.
    try:
        import pybind11
    except ImportError:
        return []
    return [pybind11.get_include()]


# Results are compared bit for bit: every single-precision step must stay
# one rounded operation. No FMA contraction, no fast-math, no x87.
fp_flags = ["-ffp-contract=off", "-fno-fast-math"]
if re.fullmatch(r"i.86|x86", platform.machine()):
    fp_flags += ["-msse2", "-mfpmath=sse"]

extension = Extension(
    "orvanel._orvanel",
    sources=[os.path.join(HERE, "_orvanel.cpp")] + core_sources(),
    include_dirs=[CORE, IMAGEIO] + pybind11_include(),
    language="c++",
    # orvanel.__version__, the same number as the package's.
    define_macros=[("ORVANEL_VERSION", '"%s"' % version())],
    extra_compile_args=["-std=c++17", "-fvisibility=hidden", "-pthread"] + fp_flags,
    extra_link_args=["-pthread"],
)

setup(
    name="orvanel",
    version=version(),
    description="Specular highlight removal from colour photographs held in NumPy arrays",
    license="MIT",
    packages=["orvanel"],
    package_data={"orvanel": ["_orvanel.pyi", "py.typed"]},
    ext_modules=[extension],
    install_requires=["numpy"],
    python_requires=">=3.8",
    zip_safe=False,
)
