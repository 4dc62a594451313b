"""The values in and out of remove_highlights, held to the command-line
tool's files: value_range=1 against its 0-1 PFM path (--float-range 1),
out_dtype and the rounding helpers against its 8-bit and 16-bit PNG
outputs on a crop of a real photo whose result holds hundreds of exact
halves (where numpy.rint, rounding halves to even, differs)."""

import os
import subprocess
import warnings

import numpy as np
import pytest

import orvanel
from conftest import highlight_image, read_pfm, read_png, same_bits, tool_path, with_alpha, write_pfm, write_png

PHOTO = os.path.join(os.environ.get("ORVANEL_SOURCE_DIR", ""), "bench", "photos", "ihc.png")


def tool(folder, *arguments):
    subprocess.run([tool_path(), "-q", *arguments], check=True, cwd=folder)


def unit_image():
    """A 0-1 float32 image with values beyond 0-1 and not finite, which
    the tool's PFM reader takes as stored."""
    img = (highlight_image(37, 45, seed=8) / 255.0).astype(np.float32)
    img[4, 9] = [1.25, 0.5, 0.75]
    img[7, 3] = [-0.01, 0.2, 0.3]
    img[12, 20] = [np.nan, 0.4, 0.4]
    img[15, 25, 1] = np.inf
    return img


# (id, the image handed to the binding)
UNIT_CASES = [
    ("float32", unit_image()),
    ("float64", unit_image().astype(np.float64)),
    ("float32_alpha", with_alpha(unit_image())),
    ("fortran_order", np.asfortranarray(unit_image())),
]


@pytest.mark.parametrize("image", [c[1] for c in UNIT_CASES], ids=[c[0] for c in UNIT_CASES])
def test_value_range_1_is_the_tools_0_1_pfm_path(tmp_path, image):
    write_pfm(str(tmp_path / "in.pfm"), image)
    tool(str(tmp_path), "in.pfm", "out.pfm")  # --float-range 1 is the tool's default
    tool(str(tmp_path), "--depth", "8", "in.pfm", "out.png")
    diffuse = orvanel.remove_highlights(image, value_range=1)
    assert same_bits(diffuse, read_pfm(str(tmp_path / "out.pfm")))
    # An integer result is the 0-255 result rounded, as the tool's PNG of
    # the same 0-1 file.
    as_bytes = orvanel.remove_highlights(image, value_range=1, out_dtype=np.uint8)
    assert np.array_equal(as_bytes, read_png(str(tmp_path / "out.png")))
    # The same as the 0-255 call on float32(v) * 255, divided by 255 in
    # single precision; and the removal changed it.
    on_255 = orvanel.remove_highlights(image[..., :3].astype(np.float32) * np.float32(255))
    assert same_bits(diffuse, on_255 / np.float32(255))
    assert np.count_nonzero(diffuse != image[..., :3].astype(np.float32)) > 100


def test_value_range_1_on_a_thin_image_shows_the_two_conversions_alone():
    # No inner pixel: nothing changes, so the result is float32(v) * 255 /
    # 255, which is not float32(v) for about one value in 250.
    values = np.random.default_rng(4).random((2, 400, 3)).astype(np.float32)
    expected = (values * np.float32(255)) / np.float32(255)
    assert np.count_nonzero(expected != values) > 0
    assert same_bits(orvanel.remove_highlights(values, value_range=1), expected)
    with pytest.warns(orvanel.DarkImageWarning):
        assert same_bits(orvanel.remove_highlights(values, value_range=255), values)


@pytest.fixture(scope="module")
def photo_crop(tmp_path_factory):
    """A crop of a real photo, 8-bit and 16-bit, with the tool's outputs:
    (crop8, crop16, folder)."""
    folder = tmp_path_factory.mktemp("photo")
    crop8 = read_png(PHOTO)[256:384, 0:128]
    # 16-bit values that are not multiples of 257 in the top half; the
    # bottom half (the 8-bit values widened) keeps the exact halves there.
    crop16 = crop8.astype(np.uint16) * 257
    crop16[:64] += (np.arange(64 * 128 * 3).reshape(64, 128, 3) % 257).astype(np.uint16)
    write_png(str(folder / "crop8.png"), crop8)
    write_png(str(folder / "crop16.png"), crop16)
    for name in ("crop8", "crop16"):
        tool(str(folder), "--float-range", "255", name + ".png", name + ".pfm")
        tool(str(folder), "--depth", "8", name + ".png", name + "_8.png")
        tool(str(folder), "--depth", "16", name + ".png", name + "_16.png")
    return crop8, crop16, folder


@pytest.mark.parametrize("name", ["crop8", "crop16"])
def test_integer_results_are_the_tools_png_files(photo_crop, name):
    crop8, crop16, folder = photo_crop
    image = crop8 if name == "crop8" else crop16
    result = read_pfm(str(folder / (name + ".pfm")))
    png8 = read_png(str(folder / (name + "_8.png")))
    png16 = read_png(str(folder / (name + "_16.png")))
    halves8 = np.count_nonzero(result % 1 == 0.5)
    halves16 = np.count_nonzero((result.astype(np.float64) * 257) % 1 == 0.5)
    assert halves8 > 100 and halves16 > 100, (halves8, halves16)

    assert same_bits(orvanel.remove_highlights(image), result)
    # (out_dtype, the tool's file)
    for out_dtype, expected in ((np.uint8, png8), ("uint8", png8), (np.dtype("=u1"), png8), (np.uint16, png16),
                                ("uint16", png16)):
        got = orvanel.remove_highlights(image, out_dtype=out_dtype)
        assert got.dtype == expected.dtype and got.flags.c_contiguous, out_dtype
        assert np.array_equal(got, expected), out_dtype
    for out_dtype in (None, np.float32, "float32"):
        assert same_bits(orvanel.remove_highlights(image, out_dtype=out_dtype), result), out_dtype
    assert np.array_equal(orvanel.to_uint8(result), png8)
    assert np.array_equal(orvanel.to_uint16(result), png16)
    # What the helpers are for: numpy.rint rounds the halves to even.
    rint8 = np.clip(np.rint(result), 0, 255).astype(np.uint8)
    assert np.array_equal(rint8 != png8, (result % 1 == 0.5) & (np.floor(result) % 2 == 0))


INF, NAN = np.inf, np.nan
# (value, its byte, its 16-bit word)
ROUNDING = [
    (0.0, 0, 0), (-0.0, 0, 0), (0.49999997, 0, 128), (0.5, 1, 129), (1.5, 2, 386), (2.5, 3, 643),
    (127.5, 128, 32768), (126.5, 127, 32511), (254.5, 255, 65407), (254.99, 255, 65532), (255.0, 255, 65535),
    (300.0, 255, 65535), (-3.0, 0, 0), (1e-30, 0, 0), (0.001946, 0, 1), (INF, 0, 0), (-INF, 0, 0), (NAN, 0, 0),
]


def test_the_helpers_round_halves_up_and_clamp():
    values = np.array([v for v, _, _ in ROUNDING], dtype=np.float32)
    assert orvanel.to_uint8(values).tolist() == [b for _, b, _ in ROUNDING]
    assert orvanel.to_uint16(values).tolist() == [w for _, _, w in ROUNDING]
    # float64 is rounded to float32 first: this one becomes 127.5.
    assert orvanel.to_uint8(np.float64(127.49999999)).item() == 128
    assert orvanel.to_uint8([0.5, 1.5]).tolist() == [1, 2]


# (id, array) of shapes and layouts: the result has the shape, C order.
LAYOUTS = [
    ("scalar", np.float32(2.5)),
    ("one_dim", np.linspace(0, 255, 11, dtype=np.float32)),
    ("four_dims", np.linspace(-10, 300, 2 * 3 * 4 * 5).reshape(2, 3, 4, 5)),
    ("reversed_view", np.linspace(0, 255, 40, dtype=np.float32).reshape(5, 8)[::-1, ::2]),
    ("big_endian", np.linspace(0, 255, 9).astype(">f4")),
    ("empty", np.zeros((0, 3), np.float32)),
]


@pytest.mark.parametrize("values", [c[1] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
def test_the_helpers_keep_the_shape(values):
    native = np.asarray(values, dtype=np.float32)
    for helper, dtype in ((orvanel.to_uint8, np.uint8), (orvanel.to_uint16, np.uint16)):
        got = helper(values)
        assert got.dtype == dtype and got.shape == native.shape and got.flags.c_contiguous
        one_by_one = [helper(np.array([v], np.float32))[0] for v in native.ravel()]
        assert got.ravel().tolist() == one_by_one


# (id, argument, pattern of the TypeError)
BAD_VALUES = [
    ("int64", np.arange(3), r"to_uint8: values must have dtype float32 or float64, not int64"),
    ("uint8", np.arange(3, dtype=np.uint8), r"not uint8"),
    ("float16", np.zeros(3, np.float16), r"not float16"),
    ("complex", np.zeros(3, np.complex64), r"not complex64"),
    ("list_of_ints", [1, 2], r"not int64"),
    ("str", "1.5", r"values must be a numpy\.ndarray or an array-like of floats, not str"),
    ("none", None, r"not NoneType"),
]


@pytest.mark.parametrize("values,pattern", [c[1:] for c in BAD_VALUES], ids=[c[0] for c in BAD_VALUES])
def test_the_helpers_refuse_what_is_not_floats(values, pattern):
    with pytest.raises(TypeError, match=pattern):
        orvanel.to_uint8(values)
    with pytest.raises(TypeError, match=pattern.replace("to_uint8", "to_uint16")):
        orvanel.to_uint16(values)


# (id, image, value_range, whether it warns)
DARK_CASES = [
    ("unit_with_range_1", unit_image(), 1, False),
    ("dark_unit_with_range_1", (np.arange(12 * 17 * 3).reshape(12, 17, 3) % 10 / 255.0).astype(np.float32), 1, True),
]


@pytest.mark.parametrize("image,value_range,dark", [c[1:] for c in DARK_CASES], ids=[c[0] for c in DARK_CASES])
def test_the_dark_warning_knows_the_range(image, value_range, dark):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        orvanel.remove_highlights(image, value_range=value_range)
    found = [str(w.message) for w in caught if issubclass(w.category, orvanel.DarkImageWarning)]
    if dark:
        assert len(found) == 1 and "10/255" in found[0] and "value_range=1" in found[0], found
    else:
        assert found == []
