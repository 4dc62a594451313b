"""Builds the orvanel Python package: the array functions (orvanel._orvanel)
and process_file (orvanel._orvanel_files: the tool's one-file flow with its
image readers and writers), both linked with the removal core, which is
compiled once into a static library of this build.

    cd python && pip install --no-build-isolation .

The source lists and the version are read from the CMake files, so that
this build cannot drift from the CMake one. All the package's metadata is
here; pyproject.toml names the build backend only.
"""

import os
import platform
import re
import subprocess

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORE = os.path.join(ROOT, "src", "photogrammetry", "specular")
IMAGEIO = os.path.join(ROOT, "src", "imageio")
CLI = os.path.join(ROOT, "src", "cli")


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


def cmake_library_sources(folder, target):
    """The .cpp files of `add_library(target ...)` in folder's CMakeLists.txt:
    what CMake compiles for that library. Comments and the library's kind
    (STATIC, SHARED, ...) are left out."""
    path = os.path.join(folder, "CMakeLists.txt")
    listing = re.sub(r"#[^\n]*", "", read(path))
    match = re.search(r"add_library\(\s*%s\s([^)]*)\)" % re.escape(target), listing)
    if match is None:
        raise RuntimeError("cannot find the %s source list in %s" % (target, path))
    names = [n for n in match.group(1).split() if n.endswith(".cpp")]
    if not names:
        raise RuntimeError("the %s source list in %s names no .cpp file" % (target, path))
    return [os.path.join(folder, n) for n in names]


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


def image_libraries():
    """Include folders, library folders and libraries of libpng, libjpeg,
    libtiff and zlib, which the image readers and writers use: from
    pkg-config where it knows them, else the plain names."""
    try:
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libpng", "libjpeg", "libtiff-4", "zlib"],
                               check=True, capture_output=True, text=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        return [], [], ["png", "jpeg", "tiff", "z"]
    return ([f[2:] for f in flags if f.startswith("-I")], [f[2:] for f in flags if f.startswith("-L")],
            [f[2:] for f in flags if f.startswith("-l")])


# Results are compared bit for bit: every single-precision step must stay
# one rounded operation. No FMA contraction, no fast-math, no x87.
fp_flags = ["-ffp-contract=off", "-fno-fast-math"]
if re.fullmatch(r"i.86|x86", platform.machine()):
    fp_flags += ["-msse2", "-mfpmath=sse"]
compile_args = ["-std=c++17", "-fvisibility=hidden", "-pthread"] + fp_flags

# The core, compiled once and linked into both modules. Absolute paths: the
# objects then land inside setuptools' build folder rather than beside the
# sources.
core = ("orvanel_core", {"sources": core_sources(), "include_dirs": [CORE], "cflags": compile_args})

arrays = Extension(
    "orvanel._orvanel",
    sources=[os.path.join(HERE, "_orvanel.cpp")],
    include_dirs=[CORE] + pybind11_include(),
    language="c++",
    # orvanel.__version__, the same number as the package's.
    define_macros=[("ORVANEL_VERSION", '"%s"' % version())],
    extra_compile_args=compile_args,
    extra_link_args=["-pthread"],
)

# process_file: the tool's own flow, from the same sources as the CMake
# targets orvanel_imageio and orvanel_cli_support, so that it writes the
# tool's bytes.
image_includes, image_library_dirs, image_libs = image_libraries()
files = Extension(
    "orvanel._orvanel_files",
    sources=[os.path.join(HERE, "_orvanel_files.cpp")] + cmake_library_sources(IMAGEIO, "orvanel_imageio")
    + cmake_library_sources(CLI, "orvanel_cli_support"),
    include_dirs=[CLI, IMAGEIO, CORE] + image_includes + pybind11_include(),
    library_dirs=image_library_dirs,
    libraries=image_libs,
    language="c++",
    extra_compile_args=compile_args,
    extra_link_args=["-pthread"],
)

setup(
    name="orvanel",
    version=version(),
    description="Removes the specular highlights from a colour photograph: NumPy arrays and image files",
    long_description=read(os.path.join(HERE, "README.md")),
    long_description_content_type="text/markdown",
    license="MIT",
    license_files=["../LICENSE"],
    classifiers=[
        "Development Status :: 3 - Alpha",
        "Intended Audience :: Developers",
        "Intended Audience :: Science/Research",
        "License :: OSI Approved :: MIT License",
        "Operating System :: POSIX :: Linux",
        "Programming Language :: C++",
        "Programming Language :: Python :: 3",
        "Programming Language :: Python :: 3 :: Only",
        "Programming Language :: Python :: 3.11",
        "Programming Language :: Python :: Implementation :: CPython",
        "Topic :: Multimedia :: Graphics",
        "Topic :: Scientific/Engineering :: Image Processing",
        "Typing :: Typed",
    ],
    packages=["orvanel"],
    package_data={"orvanel": ["_orvanel.pyi", "py.typed"]},
    libraries=[core],
    ext_modules=[arrays, files],
    # The versions this is built and tested with (Debian 12). NumPy 2
    # changed the array descriptor's layout, which pybind11 before 2.12
    # (Debian 12 has 2.10) reads directly.
    install_requires=["numpy>=1.24,<2"],
    python_requires=">=3.11",
    zip_safe=False,
)
