"""Shared helpers for the Python binding's tests: test images, minimal PNG
and PFM writers, a PFM reader, and a runner for the command-line tool.

The tests run against the module built into the build tree (PYTHONPATH)
and the built `orvanel` tool (ORVANEL_TOOL), both set by CTest.
"""

import os
import struct
import subprocess
import zlib

import numpy as np
import pytest


def highlight_image(rows, cols, seed):
    """A photo-like float64 image on the 0-255 scale: coloured matte
    regions under smooth shading, white highlights (some clipped at 255),
    sensor noise and a dark corner. Fractional values throughout."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    # Four matte colours in tiles, shaded from the top left.
    palette = np.array([[180, 60, 40], [50, 150, 70], [60, 80, 190], [170, 140, 40]], dtype=np.float64)
    tile = ((y // max(rows // 3, 1)).astype(int) + (x // max(cols // 4, 1)).astype(int)) % 4
    shade = 0.45 + 0.55 * (1.0 - (y / rows + x / cols) / 2.0)
    img = palette[tile] * shade[..., None]
    # Two white highlight lobes, the first strong enough to clip.
    for cy, cx, radius, strength in ((0.35, 0.3, 0.12, 260.0), (0.7, 0.7, 0.08, 120.0)):
        d2 = ((y / rows - cy) ** 2 + (x / cols - cx) ** 2) / radius**2
        img = img + (strength * np.exp(-d2))[..., None]
    img = img + rng.normal(0.0, 2.0, img.shape)
    img[: rows // 6, : cols // 6] *= 0.04  # dark: every channel below 10
    return np.clip(img, 0.0, 255.0)


def as_uint8(img):
    return np.rint(img).astype(np.uint8)


def as_uint16(img):
    # Full 16-bit resolution: most values are not multiples of 257, so
    # the v / 257 conversion is exercised rather than undone.
    return np.rint(img * 257.0).astype(np.uint16)


def with_alpha(img, seed=7):
    """The image with an alpha channel of the same dtype, not constant, so
    that reading it as a colour would show."""
    rng = np.random.default_rng(seed)
    top = np.iinfo(img.dtype).max if img.dtype.kind == "u" else 255.0
    alpha = (rng.random(img.shape[:2]) * top).astype(img.dtype)
    return np.concatenate([img, alpha[..., None]], axis=2)


def write_png(path, img):
    """An RGB or RGBA PNG, 8- or 16-bit after the array's dtype, unfiltered."""
    rows, cols, channels = img.shape
    depth = 16 if img.dtype == np.uint16 else 8
    colour_type = {3: 2, 4: 6}[channels]
    samples = img.astype(">u2") if depth == 16 else img.astype(np.uint8)
    raw = b"".join(b"\x00" + samples[r].tobytes() for r in range(rows))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", cols, rows, depth, colour_type, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def read_png(path):
    """An 8- or 16-bit RGB or RGBA PNG (not interlaced, as the tool writes
    them and bench/photos holds them) as a uint8 or uint16 (H, W, C)
    array, every row filter undone."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    cols, rows, depth, colour_type, _, _, interlace = header
    assert depth in (8, 16) and colour_type in (2, 6) and interlace == 0, header
    channels = 3 if colour_type == 2 else 4
    step = channels * depth // 8  # bytes per pixel: the filters' left neighbour
    stride = cols * step
    raw = zlib.decompress(idat)
    out = np.zeros((rows, stride), dtype=np.int64)
    prior = np.zeros(stride, dtype=np.int64)
    for r in range(rows):
        kind = raw[r * (stride + 1)]
        line = np.frombuffer(raw, np.uint8, stride, r * (stride + 1) + 1).astype(np.int64)
        if kind == 2:
            line = (line + prior) & 0xFF
        elif kind in (1, 3, 4):
            # Each byte depends on the one just decoded to its left.
            line = line.tolist()
            up = prior.tolist()
            for i in range(stride):
                left = line[i - step] if i >= step else 0
                corner = up[i - step] if i >= step else 0
                if kind == 1:
                    guess = left
                elif kind == 3:
                    guess = (left + up[i]) // 2
                else:
                    p = left + up[i] - corner
                    pa, pb, pc = abs(p - left), abs(p - up[i]), abs(p - corner)
                    guess = left if pa <= pb and pa <= pc else (up[i] if pb <= pc else corner)
                line[i] = (line[i] + guess) & 0xFF
            line = np.array(line, dtype=np.int64)
        else:
            assert kind == 0, kind
        out[r] = line
        prior = line
    samples = out.astype(np.uint8)
    if depth == 16:
        return samples.view(">u2").astype(np.uint16).reshape(rows, cols, channels)
    return samples.reshape(rows, cols, channels)


def write_pfm(path, img):
    """A colour PFM, little-endian, rows bottom to top."""
    rows, cols, _ = img.shape
    with open(path, "wb") as f:
        f.write(b"PF\n%d %d\n-1.0\n" % (cols, rows))
        f.write(np.ascontiguousarray(img[::-1, :, :3], dtype="<f4").tobytes())


def read_pfm(path):
    """A colour PFM as a float32 (H, W, 3) array, top row first."""
    with open(path, "rb") as f:
        data = f.read()
    # The tool writes the header as three lines; the samples follow the
    # third newline (splitting on any whitespace could eat sample bytes).
    magic, size, scale, pixels = data.split(b"\n", 3)
    assert magic == b"PF", magic
    cols, rows = (int(v) for v in size.split())
    pixels = np.frombuffer(pixels, dtype="<f4" if float(scale) < 0 else ">f4", count=rows * cols * 3)
    return pixels.reshape(rows, cols, 3)[::-1].astype(np.float32)


def tool_path():
    path = os.environ.get("ORVANEL_TOOL")
    if not path:
        pytest.fail("ORVANEL_TOOL is not set: run these tests through CTest")
    return path


_stored_values = []


def stored_values_options():
    """The tool's options for PFM values as stored (the binding's 0-255
    scale): --float-range 255 where the tool has it (it reads and writes PFM
    on the 0-1 scale otherwise); a tool without the option keeps them as
    stored anyway."""
    if not _stored_values:
        help_text = subprocess.run([tool_path(), "--help"], capture_output=True, text=True).stdout
        _stored_values.append(["--float-range", "255"] if "--float-range" in help_text else [])
    return _stored_values[0]


def run_tool(folder, input_path, *options):
    """Runs the tool on one input; returns (diffuse, specular_free) as read
    back from its PFM outputs, PFM values as stored."""
    out = os.path.join(folder, "tool_diffuse.pfm")
    sf = os.path.join(folder, "tool_sf.pfm")
    subprocess.run([tool_path(), "-q", *stored_values_options(), *options, "--specular-free", sf, input_path, out],
                   check=True, cwd=folder)
    return read_pfm(out), read_pfm(sf)


def same_bits(a, b):
    """Equal bit for bit (NaN included), same shape and dtype."""
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a.view(np.uint32), b.view(np.uint32))
