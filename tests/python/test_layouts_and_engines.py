"""One image gives one result, however its array is laid out in memory,
whichever engine and thread count removes it; and a call leaves nothing
behind (no file, no output)."""

import os

import numpy as np
import pytest

import orvanel
from conftest import as_uint8, as_uint16, highlight_image, same_bits, with_alpha

BASE = {
    "uint8": as_uint8(highlight_image(37, 53, seed=11)),
    "uint16": as_uint16(highlight_image(37, 53, seed=12)),
    "float32": highlight_image(37, 53, seed=13).astype(np.float32),
    "float64": highlight_image(37, 53, seed=14).astype(np.float32).astype(np.float64),
}


def embedded(img):
    """The image as a strided view into a larger array: every second row,
    every third column, channels two apart."""
    rows, cols, _ = img.shape
    big = np.zeros((2 * rows, 3 * cols, 6), dtype=img.dtype)
    big[::2, ::3, ::2] = img
    return big[::2, ::3, ::2]


def reversed_view(img):
    # Negative strides on every axis; reversed twice over, the same image.
    flipped = np.ascontiguousarray(img[::-1, ::-1, ::-1])
    return flipped[::-1, ::-1, ::-1]


def channels_first(img):
    # Stored as planes (3, H, W), viewed as (H, W, 3): the layout of an
    # image taken from a deep-learning framework.
    return np.moveaxis(np.ascontiguousarray(np.moveaxis(img, 2, 0)), 0, 2)


def byte_swapped(img):
    # The same values stored in the other byte order.
    return img.astype(img.dtype.newbyteorder())


def unaligned(img):
    # Samples at odd addresses (a packed record array's field does this).
    buf = np.zeros(img.nbytes + 1, dtype=np.uint8)
    view = np.frombuffer(buf.data, dtype=img.dtype, count=img.size, offset=1).reshape(img.shape)
    view[...] = img
    return view


def record_field(img):
    # A field of a packed record array: strides that are not a whole number
    # of samples (3 bytes apart for uint16).
    records = np.zeros(img.shape, dtype=[("pad", np.uint8), ("value", img.dtype)])
    records["value"] = img
    return records["value"]


def read_only(img):
    view = img.copy()
    view.flags.writeable = False
    return view


LAYOUTS = {
    "fortran": np.asfortranarray,
    "embedded_strided": embedded,
    "reversed": reversed_view,
    "channels_first": channels_first,
    "byte_swapped": byte_swapped,
    "unaligned": unaligned,
    "record_field": record_field,
    "read_only": read_only,
    "alpha_channel": with_alpha,
}


@pytest.mark.parametrize("dtype", BASE)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_every_layout_gives_the_c_order_result(dtype, layout):
    image = BASE[dtype]
    view = LAYOUTS[layout](image)
    assert np.array_equal(view[..., :3], image)
    for function in (orvanel.remove_highlights, orvanel.specular_free):
        expected = function(image)
        result = function(view)
        assert same_bits(result, expected), (function.__name__, layout)
        assert result.flags.c_contiguous and result.flags.owndata


def test_float64_is_rounded_to_the_nearest_float32():
    # Doubles that no float holds: the core sees them narrowed, as a
    # float32 array of the same values would be.
    rng = np.random.default_rng(21)
    image = highlight_image(29, 31, seed=15) + rng.uniform(-1e-4, 1e-4, (29, 31, 3))
    narrowed = image.astype(np.float32)
    assert not np.array_equal(narrowed.astype(np.float64), image)
    assert same_bits(orvanel.remove_highlights(image), orvanel.remove_highlights(narrowed))
    assert same_bits(orvanel.specular_free(image), orvanel.specular_free(narrowed))


def single_row(values):
    # A one-row image has no inner pixels to label, so the removal hands
    # back the samples exactly as they reached the core.
    return np.repeat(values.reshape(1, -1, 1), 3, axis=2)


def test_samples_reach_the_core_as_the_tool_converts_them():
    cases = [
        (np.arange(256, dtype=np.uint8), lambda v: v.astype(np.float32)),
        (np.arange(65536, dtype=np.uint16), lambda v: v.astype(np.float32) / np.float32(257)),
        (np.array([0.1, 254.99999999, 1e-3, 3.0e38, -0.0, 1e300], dtype=np.float64), lambda v: v.astype(np.float32)),
    ]
    for values, convert in cases:
        with np.errstate(over="ignore"):  # 1e300 becomes infinity, as in C++
            expected = single_row(convert(values)).astype(np.float32)
        result = orvanel.remove_highlights(single_row(values))
        assert same_bits(result, expected), values.dtype


@pytest.mark.parametrize("engine,threads", [("reference", 0), ("fast", 1), ("fast", 3), (None, 8)])
def test_every_engine_and_thread_count_gives_the_default_result(engine, threads):
    image = as_uint8(highlight_image(64, 90, seed=16))
    default = orvanel.remove_highlights(image)
    assert same_bits(orvanel.remove_highlights(image, engine=engine, threads=threads), default)


@pytest.mark.parametrize("shape", [(1, 1, 3), (1, 9, 3), (9, 1, 4), (2, 2, 3)])
def test_tiny_images(shape):
    # No inner pixels to label: the result is the input, and the
    # specular-free image has the input's shape.
    image = (np.arange(np.prod(shape)).reshape(shape) * 7 + 20).astype(np.uint8)
    assert same_bits(orvanel.remove_highlights(image), image[..., :3].astype(np.float32))
    assert orvanel.specular_free(image).shape == shape[:2] + (3,)


def test_a_call_writes_no_file_and_prints_nothing(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)
    image = as_uint8(highlight_image(30, 40, seed=17))
    for engine in ("fast", "reference"):
        orvanel.remove_highlights(image, engine=engine)
    orvanel.specular_free(image)
    assert os.listdir(tmp_path) == []
    out, err = capfd.readouterr()
    assert out == "" and err == ""
