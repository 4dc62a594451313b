"""What a Python user expects of the package beyond the removal itself:
array-likes as NumPy takes them, signatures that inspect can read, the
version, and a warning when every pixel is dark (a 0-1 image)."""

import inspect
import os
import re
import warnings

import numpy as np
import pytest

import orvanel
from conftest import highlight_image, as_uint8

BOTH = [orvanel.remove_highlights, orvanel.specular_free]
IMAGE = highlight_image(12, 17, seed=5)


class ArrayInterface:
    """What a PIL image is to NumPy: an object exposing its pixels through
    __array_interface__ (mode "RGB": uint8, (H, W, 3))."""

    def __init__(self, pixels):
        self._pixels = pixels
        self.__array_interface__ = pixels.__array_interface__


# (id, array-like, the ndarray it stands for)
ARRAY_LIKES = [
    ("nested_float_lists", IMAGE.tolist(), IMAGE),
    ("tuple_of_lists", tuple(IMAGE.astype(np.float32).tolist()), IMAGE.astype(np.float32).astype(np.float64)),
    ("array_interface_uint8", ArrayInterface(as_uint8(IMAGE)), as_uint8(IMAGE)),
    ("memoryview_uint16", memoryview((IMAGE * 257).astype(np.uint16)), (IMAGE * 257).astype(np.uint16)),
]


@pytest.mark.parametrize("function", BOTH, ids=lambda f: f.__name__)
@pytest.mark.parametrize("like,array", [c[1:] for c in ARRAY_LIKES], ids=[c[0] for c in ARRAY_LIKES])
def test_array_likes_give_the_arrays_result(function, like, array):
    assert np.array_equal(function(like).view(np.uint32), function(array).view(np.uint32))


def test_a_pil_image_is_taken_as_its_uint8_array():
    Image = pytest.importorskip("PIL.Image")
    pixels = as_uint8(IMAGE)
    for mode, image in (("RGB", pixels), ("RGBA", np.dstack([pixels, np.full(pixels.shape[:2], 7, np.uint8)]))):
        picture = Image.fromarray(image, mode)
        got = orvanel.remove_highlights(picture)
        assert np.array_equal(got.view(np.uint32), orvanel.remove_highlights(pixels).view(np.uint32)), mode


def test_every_public_function_has_an_inspectable_signature():
    expected = {
        "remove_highlights": "(image: 'numpy.typing.ArrayLike', *, engine: 'Optional[str]' = None, "
                             "threads: 'int' = 0, value_range: 'int' = 255, "
                             "out_dtype: 'Optional[numpy.typing.DTypeLike]' = None) "
                             "-> 'numpy.typing.NDArray[Union[numpy.float32, numpy.uint8, numpy.uint16]]'",
        "specular_free": "(image: 'numpy.typing.ArrayLike') -> 'numpy.typing.NDArray[numpy.float32]'",
        "to_uint8": "(values: 'numpy.typing.ArrayLike') -> 'numpy.typing.NDArray[numpy.uint8]'",
        "to_uint16": "(values: 'numpy.typing.ArrayLike') -> 'numpy.typing.NDArray[numpy.uint16]'",
        "process_file": "(src: 'Union[str, bytes, os.PathLike]', dst: 'Union[str, bytes, os.PathLike]', **options) -> 'bool'",
    }
    public = {n for n in orvanel.__all__ if callable(getattr(orvanel, n)) and not inspect.isclass(getattr(orvanel, n))}
    assert public == set(expected)
    for name, text in expected.items():
        assert str(inspect.signature(getattr(orvanel, name))) == text
        # Named arguments bind as the signature says.
        named = {"image": IMAGE}
        if name == "process_file":
            named = {"src": "in.png", "dst": "out.png", "depth": "16"}
        elif name.startswith("to_uint"):
            named = {"values": IMAGE}
        inspect.signature(getattr(orvanel, name)).bind(**named)
    assert orvanel.remove_highlights(image=IMAGE, threads=1, engine="fast").shape == IMAGE.shape


def test_version_is_the_cmake_project_version():
    top = os.path.join(os.environ["ORVANEL_SOURCE_DIR"], "CMakeLists.txt")
    with open(top, encoding="utf-8") as f:
        version = re.search(r"project\(\s*Orvanel\s+VERSION\s+([0-9.]+)", f.read()).group(1)
    assert orvanel.__version__ == version
    assert "__version__" in orvanel.__all__


# (id, image, whether every pixel is dark)
DARK_CASES = [
    ("float_0_1", IMAGE / 255.0, True),
    ("float32_0_1", (IMAGE / 255.0).astype(np.float32), True),
    ("uint8_below_10", np.arange(12 * 17 * 3).reshape(12, 17, 3).astype(np.uint8) % 10, True),
    ("one_channel_at_10", np.where(np.arange(12 * 17 * 3).reshape(12, 17, 3) == 100, 10,
                                   np.arange(12 * 17 * 3).reshape(12, 17, 3) % 10).astype(np.uint8), False),
    ("photo", IMAGE, False),
]


@pytest.mark.parametrize("function", BOTH, ids=lambda f: f.__name__)
@pytest.mark.parametrize("image,dark", [c[1:] for c in DARK_CASES], ids=[c[0] for c in DARK_CASES])
def test_an_all_dark_image_warns_at_the_callers_line(function, image, dark):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = function(image)
    found = [w for w in caught if issubclass(w.category, orvanel.DarkImageWarning)]
    if not dark:
        assert found == []
        return
    assert len(found) == 1
    message = str(found[0].message)
    assert "0-1 scale" in message and "0-255" in message and "12 x 17" in message
    # Pointed at the call here, not at the package's own code.
    assert found[0].filename == __file__
    assert np.array_equal(result.view(np.uint32), image.astype(np.float32).view(np.uint32))


def test_the_warning_can_be_made_an_error_or_silenced():
    with warnings.catch_warnings():
        warnings.simplefilter("error", orvanel.DarkImageWarning)
        with pytest.raises(orvanel.DarkImageWarning):
            orvanel.remove_highlights(IMAGE / 255.0)
        warnings.simplefilter("ignore", orvanel.DarkImageWarning)
        orvanel.remove_highlights(IMAGE / 255.0)
    assert issubclass(orvanel.DarkImageWarning, UserWarning)
