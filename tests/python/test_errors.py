"""Bad calls raise TypeError or ValueError naming what was expected and
what was given, before any work; running out of memory raises
MemoryError."""

import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import orvanel

GOOD = np.full((4, 5, 3), 100, dtype=np.uint8)
BOTH = [orvanel.remove_highlights, orvanel.specular_free]

# (id, image, exception, pattern the message must match)
BAD_IMAGES = [
    # Array-likes are taken when numpy.asarray gives a supported dtype;
    # Python ints give int64, which the refusal explains.
    ("list_of_ints", [[[1, 2, 3]]], TypeError, r"dtype uint8, uint16, float32 or float64; numpy\.asarray makes "
     r"this list an array of dtype int64 \(give it a dtype"),
    ("ragged_list", [[[1.0, 2.0, 3.0]], [[1.0, 2.0]]], TypeError, r"numpy\.asarray cannot make an array of this list"),
    # A file name is not an image: the message points to process_file.
    ("str", "image.png", TypeError, r"not a file name \(str 'image\.png'\); for an image file use "
     r"orvanel\.process_file\(src, dst\)"),
    ("bytes", b"image.png", TypeError, r"not a file name \(bytes b'image\.png'\).*process_file"),
    ("path", pathlib.PurePosixPath("photos/image.png"), TypeError, r"not a file name \(PurePosixPath.*process_file"),
    ("list_of_floats_2d", [[1.0, 2.0, 3.0]], ValueError, r"\(H, W, 3\) or \(H, W, 4\), not \(1, 3\)"),
    ("none", None, TypeError, r"numpy\.ndarray.*not NoneType"),
    ("int32", GOOD.astype(np.int32), TypeError, r"uint8, uint16, float32 or float64, not int32"),
    ("int8", GOOD.astype(np.int8), TypeError, r"not int8"),
    ("bool", GOOD > 0, TypeError, r"not bool"),
    ("float16", GOOD.astype(np.float16), TypeError, r"not float16"),
    ("complex64", GOOD.astype(np.complex64), TypeError, r"not complex64"),
    ("object", GOOD.astype(object), TypeError, r"not object"),
    ("two_dims", GOOD[..., 0], ValueError, r"\(H, W, 3\) or \(H, W, 4\), not \(4, 5\)"),
    ("one_dim", GOOD.ravel(), ValueError, r"not \(60,\)"),
    ("two_channels", GOOD[..., :2], ValueError, r"not \(4, 5, 2\)"),
    ("five_channels", np.zeros((4, 5, 5), np.uint8), ValueError, r"not \(4, 5, 5\)"),
    ("four_dims", GOOD[..., None], ValueError, r"not \(4, 5, 3, 1\)"),
    ("no_rows", GOOD[:0], ValueError, r"at least one pixel, not shape \(0, 5, 3\)"),
    ("no_columns", GOOD[:, :0], ValueError, r"at least one pixel, not shape \(4, 0, 3\)"),
    # Views with zero strides: the size is refused before anything is
    # allocated or read.
    ("one_pixel_too_many", np.broadcast_to(GOOD[:1, :1], (1, 715827883, 3)), ValueError,
     r"too large \(1 x 715827883 pixels\): at most 715827882"),
    ("too_many_rows", np.broadcast_to(GOOD[:1, :1], (2**31, 1, 3)), ValueError, r"too large"),
    # Each side fits an int, their product does not.
    ("sides_fit_product_does_not", np.broadcast_to(GOOD[:1, :1], (2**30, 2**30, 3)), ValueError,
     r"too large \(1073741824 x 1073741824 pixels\)"),
]


@pytest.mark.parametrize("function", BOTH, ids=lambda f: f.__name__)
@pytest.mark.parametrize("image,error,pattern", [c[1:] for c in BAD_IMAGES], ids=[c[0] for c in BAD_IMAGES])
def test_bad_image(function, image, error, pattern):
    with pytest.raises(error, match=pattern):
        function(image)


# (id, keyword arguments, exception, pattern)
BAD_OPTIONS = [
    ("unknown_engine", {"engine": "slow"}, ValueError, r'unknown engine "slow" \(available: fast, reference\)'),
    ("empty_engine", {"engine": ""}, ValueError, r'unknown engine ""'),
    ("engine_in_other_case", {"engine": "Fast"}, ValueError, r'unknown engine "Fast"'),
    ("engine_not_str", {"engine": 1}, TypeError, r"engine must be a str .*fast, reference.* or None, not int"),
    ("engine_bytes", {"engine": b"fast"}, TypeError, r"not bytes"),
    ("negative_threads", {"threads": -1}, ValueError, r"threads must be at least 0.*not -1"),
    ("hugely_negative_threads", {"threads": -(2**70)}, ValueError, r"at least 0"),
    ("too_many_threads", {"threads": 2**31}, ValueError, r"at most 2147483647, not 2147483648"),
    ("threads_float", {"threads": 2.0}, TypeError, r"threads must be an int.*not float"),
    ("threads_str", {"threads": "2"}, TypeError, r"not str"),
    ("threads_bool", {"threads": True}, TypeError, r"not bool"),
    ("threads_none", {"threads": None}, TypeError, r"not NoneType"),
    ("unknown_keyword", {"engines": "fast"}, TypeError, r""),
    ("value_range_2", {"value_range": 2}, ValueError, r"value_range must be 1 \(float samples on 0-1\) or 255 "
     r"\(on 0-255\), not 2"),
    ("value_range_0", {"value_range": 0}, ValueError, r"not 0"),
    ("value_range_huge", {"value_range": 2**70}, ValueError, r"not 1180591620717411303424"),
    ("value_range_float", {"value_range": 1.0}, TypeError, r"value_range must be an int, 1 or 255, not float"),
    ("value_range_bool", {"value_range": True}, TypeError, r"not bool"),
    ("value_range_str", {"value_range": "255"}, TypeError, r"not str"),
    ("value_range_none", {"value_range": None}, TypeError, r"not NoneType"),
    ("out_dtype_float64", {"out_dtype": np.float64}, ValueError, r"out_dtype must be None, numpy\.float32, "
     r"numpy\.uint8 or numpy\.uint16, not float64"),
    ("out_dtype_int16", {"out_dtype": "int16"}, ValueError, r"not int16"),
    ("out_dtype_bool", {"out_dtype": bool}, ValueError, r"not bool"),
    ("out_dtype_swapped", {"out_dtype": ">u2" if np.little_endian else "<u2"}, ValueError,
     r"not this machine's byte order"),
    ("out_dtype_nonsense", {"out_dtype": "uint9"}, TypeError, r"not 'uint9'"),
    ("out_dtype_number", {"out_dtype": 8}, TypeError, r"not 8"),
]


@pytest.mark.parametrize("kwargs,error,pattern", [c[1:] for c in BAD_OPTIONS], ids=[c[0] for c in BAD_OPTIONS])
def test_bad_option(kwargs, error, pattern):
    with pytest.raises(error, match=pattern):
        orvanel.remove_highlights(GOOD, **kwargs)


# (id, integer image): with value_range=1 each is refused, as the scale is
# its own.
INTEGER_IMAGES = [
    ("uint8", GOOD, r"value_range=1 is for a float image on a 0-1 scale; a uint8 image is on 0-255 "
     r"\(leave value_range at 255\)"),
    ("uint16", GOOD.astype(np.uint16) * 257, r"a uint16 image is on 0-65535"),
    ("uint8_rgba", np.dstack([GOOD, GOOD[..., :1]]), r"a uint8 image"),
]


@pytest.mark.parametrize("image,pattern", [c[1:] for c in INTEGER_IMAGES], ids=[c[0] for c in INTEGER_IMAGES])
def test_an_integer_image_with_value_range_1_is_refused(image, pattern):
    with pytest.raises(ValueError, match=pattern):
        orvanel.remove_highlights(image, value_range=1)
    # The same image on its own scale is taken.
    assert orvanel.remove_highlights(image, value_range=255).shape == (4, 5, 3)


def test_options_are_keyword_only():
    with pytest.raises(TypeError):
        orvanel.remove_highlights(GOOD, "fast")
    with pytest.raises(TypeError):
        orvanel.specular_free(GOOD, engine="fast")


def test_numpy_integer_threads_are_accepted():
    # An int subclass from NumPy is a count like any other.
    assert orvanel.remove_highlights(GOOD, threads=np.int64(2)).shape == (4, 5, 3)


def test_out_of_memory_raises_memory_error():
    # In a child with its address space capped 1 GiB above what it uses:
    # the core's grids for these images need 8 GiB and more (the input
    # views take no memory). The largest size allowed is refused for
    # memory, one pixel more for its size.
    script = textwrap.dedent(
        """
        import resource
        import numpy as np
        import orvanel

        with open("/proc/self/status") as f:
            used = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        cap = used + (1 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

        pixel = np.full((1, 1, 3), 200, dtype=np.uint8)
        cases = [
            ((20000, 20000, 3), orvanel.remove_highlights, MemoryError),
            ((20000, 20000, 3), orvanel.specular_free, MemoryError),
            ((2, 357913941, 3), orvanel.remove_highlights, MemoryError),
            ((1, 715827883, 3), orvanel.remove_highlights, ValueError),
        ]
        for shape, function, expected in cases:
            try:
                function(np.broadcast_to(pixel, shape))
            except expected as e:
                print(expected.__name__, e)
            else:
                raise SystemExit("no %s for %s" % (expected.__name__, shape))
        # Memory is still usable afterwards: nothing was left half-done.
        image = np.full((50, 60, 3), 120, dtype=np.uint8)
        print("after", orvanel.remove_highlights(image).shape)
        """
    )
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ.copy())
    assert child.returncode == 0, child.stdout + child.stderr
    lines = child.stdout.splitlines()
    assert lines[0] == "MemoryError not enough memory to process a 20000 x 20000 image"
    assert lines[1] == "MemoryError not enough memory to process a 20000 x 20000 image"
    assert lines[2] == "MemoryError not enough memory to process a 2 x 357913941 image"
    assert lines[3].startswith("ValueError image is too large (1 x 715827883 pixels)")
    assert lines[4] == "after (50, 60, 3)"
