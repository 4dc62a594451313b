"""python/setup.py takes its source lists and the version from the CMake
files, read as CMake reads them: a comment, a parenthesis, a quoted or a
bracket argument in a list must not cut it short or add to it."""

import os
import runpy

import pytest
import setuptools

SOURCE_DIR = os.environ["ORVANEL_SOURCE_DIR"]


@pytest.fixture(scope="module")
def setup_py():
    """setup.py's functions and what it passes to setup(), without building."""
    captured = {}
    patch = pytest.MonkeyPatch()
    patch.setattr(setuptools, "setup", lambda **kw: captured.update(kw))
    try:
        functions = runpy.run_path(os.path.join(SOURCE_DIR, "python", "setup.py"))
    finally:
        patch.undo()
    return functions, captured


def test_a_list_is_read_as_cmake_reads_it(setup_py, tmp_path):
    functions, _ = setup_py
    (tmp_path / "CMakeLists.txt").write_text(
        "# add_library(demo fake.cpp) in a comment is no command\n"
        "add_library(demo STATIC  # the sources (some of them (nested)) follow\n"
        "  a.cpp\n"
        "  #[[ b.cpp is not built (yet)\n"
        "      nor is b2.cpp ]]\n"
        '  "c d.cpp"\n'
        "  e.h\n"
        "  [=[f.cpp]=]\n"
        "  # g.cpp\n"
        "  $<$<CONFIG:Debug>:h.h>\n"
        ")\n"
        "add_library(demo_other i.cpp)\n"
        "project(Thing VERSION 9.9.9)\n",
        encoding="utf-8",
    )
    sources = functions["cmake_library_sources"](str(tmp_path), "demo")
    assert sources == [str(tmp_path / n) for n in ("a.cpp", "c d.cpp", "f.cpp")]
    assert functions["cmake_library_sources"](str(tmp_path), "demo_other") == [str(tmp_path / "i.cpp")]
    with pytest.raises(RuntimeError, match="cannot find add_library"):
        functions["cmake_library_sources"](str(tmp_path), "missing")


def test_the_trees_lists_name_files_that_exist(setup_py):
    _, setup_arguments = setup_py
    core = setup_arguments["libraries"][0][1]["sources"]
    modules = [s for e in setup_arguments["ext_modules"] for s in e.sources]
    for path in core + modules:
        assert os.path.isfile(path), path
    assert any(p.endswith("zFastRemoval.cpp") for p in core)
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        assert "project(Orvanel VERSION %s" % setup_arguments["version"] in f.read()
