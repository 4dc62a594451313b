"""The binding gives the command-line tool's results bit for bit: the same
samples reach the core on the same scale, and the same core runs."""

import os

import numpy as np
import pytest

import orvanel
from conftest import (as_uint8, as_uint16, highlight_image, run_tool, same_bits, with_alpha, write_pfm,
                      write_png)


def float_image():
    # Values a PNG cannot hold: fractions, and a few beyond 0-255 or not
    # finite (PFM floats reach the core as stored, unclamped).
    img = highlight_image(41, 57, seed=3).astype(np.float32)
    img[5, 40] = [300.25, 280.5, 262.0]
    img[30, 3] = [-1.5, 20.0, 40.0]
    img[10, 10] = [np.nan, 100.0, 100.0]
    img[20, 20] = [np.inf, 50.0, 50.0]
    img[25, 30] = [-np.inf, 1.0, 2.0]
    return img


# (name, array handed to the binding, writer of the tool's input, extension)
CASES = [
    ("png8", as_uint8(highlight_image(43, 61, seed=1)), write_png, ".png"),
    ("png8_alpha", with_alpha(as_uint8(highlight_image(43, 61, seed=1))), write_png, ".png"),
    ("png16", as_uint16(highlight_image(39, 52, seed=2)), write_png, ".png"),
    ("png16_alpha", with_alpha(as_uint16(highlight_image(39, 52, seed=2))), write_png, ".png"),
    ("pfm", float_image(), write_pfm, ".pfm"),
    # A PFM has no alpha: the tool reads the colours only, the binding is
    # given a fourth channel that it must ignore.
    ("pfm_alpha_ignored", with_alpha(float_image()), write_pfm, ".pfm"),
]


@pytest.mark.parametrize("name,image,write,ext", CASES, ids=[c[0] for c in CASES])
def test_result_and_specular_free_equal_the_tools_pfm_outputs(tmp_path, name, image, write, ext):
    path = os.path.join(tmp_path, "input" + ext)
    write(path, image)
    tool_diffuse, tool_sf = run_tool(str(tmp_path), path)

    diffuse = orvanel.remove_highlights(image)
    assert same_bits(diffuse, tool_diffuse)
    assert same_bits(orvanel.specular_free(image), tool_sf)
    # Not vacuous: the removal changed the highlights.
    colour = image[..., :3].astype(np.float32)
    if image.dtype == np.uint16:
        colour = colour / np.float32(257)
    assert np.count_nonzero(diffuse != colour) > 100


def test_reference_engine_through_the_tool(tmp_path):
    image = with_alpha(as_uint8(highlight_image(30, 44, seed=4)))
    path = os.path.join(tmp_path, "input.png")
    write_png(path, image)
    tool_diffuse, _ = run_tool(str(tmp_path), path, "--engine", "reference")
    assert same_bits(orvanel.remove_highlights(image, engine="reference"), tool_diffuse)
