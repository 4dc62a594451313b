"""Builds the orvanel Python package: the array functions (orvanel._orvanel)
and process_file (orvanel._orvanel_files: the file flow the tool runs, with
its image readers and writers), both linked with the removal core, which is
compiled once into a static library of this build.

    cd python && pip install --no-build-isolation .

The source lists and the version are read from the CMake files, so that
this build cannot drift from the CMake one. All the package's metadata is
here; pyproject.toml names the build backend only.
"""

import os
import platform
import subprocess

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORE = os.path.join(ROOT, "src", "photogrammetry", "specular")
IMAGEIO = os.path.join(ROOT, "src", "imageio")
FILEFLOW = os.path.join(ROOT, "src", "fileflow")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def cmake_commands(path):
    """The command invocations of a CMake file, as (name in lower case,
    [arguments]), read by CMake's own rules for what an argument is:
    comments (# and #[[...]]), quoted and bracket arguments and nested
    parentheses are taken as CMake takes them, so that a comment or a
    parenthesis in a source list cannot cut it short. Variables are not
    expanded."""
    text = read(path)
    n = len(text)
    i = 0
    commands = []

    def bracket_end(at):
        # A bracket opening [==[ at `at`: the index after its closing ]==],
        # or None when `at` opens no bracket.
        j = at + 1
        while j < n and text[j] == "=":
            j += 1
        if j >= n or text[j] != "[":
            return None
        close = "]" + "=" * (j - at - 1) + "]"
        end = text.find(close, j + 1)
        if end < 0:
            raise RuntimeError("an unclosed bracket in " + path)
        return end + len(close)

    def skip_comment(at):
        # At a "#": the index after the comment.
        if at + 1 < n and text[at + 1] == "[":
            end = bracket_end(at + 1)
            if end is not None:
                return end
        end = text.find("\n", at)
        return n if end < 0 else end

    while i < n:
        c = text[i]
        if c == "#":
            i = skip_comment(i)
            continue
        if not (c.isalpha() or c == "_"):
            i += 1
            continue
        start = i
        while i < n and (text[i].isalnum() or text[i] == "_"):
            i += 1
        name = text[start:i]
        while i < n and text[i] in " \t":
            i += 1
        if i >= n or text[i] != "(":
            continue
        i += 1
        depth = 1
        args = []
        while depth > 0:
            if i >= n:
                raise RuntimeError("the command %s( is not closed in %s" % (name, path))
            c = text[i]
            if c.isspace():
                i += 1
            elif c == "#":
                i = skip_comment(i)
            elif c == "(":
                depth += 1
                i += 1
            elif c == ")":
                depth -= 1
                i += 1
            elif c == '"':
                j = i + 1
                while j < n and text[j] != '"':
                    j += 2 if text[j] == "\\" else 1
                args.append(text[i + 1:j])
                i = j + 1
            elif c == "[" and bracket_end(i) is not None:
                # [==[ ... ]==]: the text between, as it is.
                level = 0
                while text[i + 1 + level] == "=":
                    level += 1
                end = bracket_end(i)
                args.append(text[i + level + 2:end - level - 2])
                i = end
            else:
                j = i
                while j < n and not text[j].isspace() and text[j] not in '()#"':
                    j += 2 if text[j] == "\\" else 1
                args.append(text[i:j])
                i = j
        commands.append((name.lower(), args))
    return commands


def cmake_library_sources(folder, target):
    """The .cpp files of add_library(target ...) in folder's CMakeLists.txt:
    what CMake compiles for that library, as absolute paths (the objects
    then land inside setuptools' build folder rather than beside the
    sources)."""
    path = os.path.join(folder, "CMakeLists.txt")
    kinds = {"STATIC", "SHARED", "MODULE", "OBJECT", "INTERFACE", "EXCLUDE_FROM_ALL"}
    for name, args in cmake_commands(path):
        if name == "add_library" and args and args[0] == target:
            names = [a for a in args[1:] if a not in kinds]
            for a in names:
                if "${" in a:
                    raise RuntimeError("the %s source list in %s names a file by a variable (%s)" % (target, path, a))
            sources = [os.path.join(folder, a) for a in names if a.endswith(".cpp")]
            if not sources:
                raise RuntimeError("the %s source list in %s names no .cpp file" % (target, path))
            return sources
    raise RuntimeError("cannot find add_library(%s ...) in %s" % (target, path))


def version():
    path = os.path.join(ROOT, "CMakeLists.txt")
    for name, args in cmake_commands(path):
        if name == "project" and args and args[0] == "Orvanel" and "VERSION" in args:
            at = args.index("VERSION") + 1
            if at < len(args):
                return args[at]
    raise RuntimeError("cannot find project(Orvanel VERSION ...) in " + path)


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


def webp_libraries():
    """The same for libwebp with its mux and demux libraries, and the macro
    that builds WebP into the image readers and writers, as CMake does when
    it finds them; nothing (WebP left out) when pkg-config does not."""
    try:
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libwebp", "libwebpmux", "libwebpdemux"],
                               check=True, capture_output=True, text=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        return [], [], [], []
    return ([f[2:] for f in flags if f.startswith("-I")], [f[2:] for f in flags if f.startswith("-L")],
            [f[2:] for f in flags if f.startswith("-l")], [("ORVANEL_WITH_WEBP", None)])


# Results are compared bit for bit: every single-precision step must stay
# one rounded operation. No FMA contraction, no fast-math, no x87.
fp_flags = ["-ffp-contract=off", "-fno-fast-math"]
machine = platform.machine()
if machine == "x86" or (len(machine) == 4 and machine[0] == "i" and machine[2:] == "86"):
    fp_flags += ["-msse2", "-mfpmath=sse"]
compile_args = ["-std=c++17", "-fvisibility=hidden", "-pthread"] + fp_flags

# The core, compiled once and linked into both modules. Absolute paths: the
# objects then land inside setuptools' build folder rather than beside the
# sources.
core = ("orvanel_core", {"sources": cmake_library_sources(CORE, "orvanel_core"), "include_dirs": [CORE],
                         "cflags": compile_args})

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

# process_file: the file flow the tool runs too, from the same sources as
# the CMake targets orvanel_imageio and orvanel_fileflow, so that it writes
# the tool's bytes.
image_includes, image_library_dirs, image_libs = image_libraries()
webp_includes, webp_library_dirs, webp_libs, webp_macros = webp_libraries()
image_includes += webp_includes
image_library_dirs += webp_library_dirs
image_libs += webp_libs
files = Extension(
    "orvanel._orvanel_files",
    sources=[os.path.join(HERE, "_orvanel_files.cpp")] + cmake_library_sources(IMAGEIO, "orvanel_imageio")
    + cmake_library_sources(FILEFLOW, "orvanel_fileflow"),
    include_dirs=[FILEFLOW, IMAGEIO, CORE] + image_includes + pybind11_include(),
    library_dirs=image_library_dirs,
    libraries=image_libs,
    define_macros=webp_macros,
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
