"""Specular highlight removal from colour photographs held in NumPy arrays.

    import numpy, orvanel
    diffuse = orvanel.remove_highlights(rgb_image)                        # float32, 0-255
    as_read = orvanel.remove_highlights(rgb_image, out_dtype=numpy.uint8)   # as the tool's PNG
    on_0_1 = orvanel.remove_highlights(float_image, value_range=1)         # float32, 0-1

``orvanel.process_file(src, dst)`` does what ``orvanel SRC DST`` does, to
the byte, and ``orvanel.dask.process_files`` runs it on many files through
Dask. ``orvanel.to_uint8`` and ``orvanel.to_uint16`` round 0-255 values as
the tool's 8-bit and 16-bit files do (halves up, not numpy.rint's halves to
even).

The two array functions take an (H, W, 3) or (H, W, 4) array, or anything
``numpy.asarray`` makes one of (a PIL image, nested lists), of dtype uint8,
uint16, float32 or float64, and return a new float32 (H, W, 3) array on a
0-255 scale, the same values the ``orvanel`` command-line tool writes to a
PFM file (with ``--float-range 255``) for the same image.
``remove_highlights`` also takes float images on 0-1 (``value_range=1``)
and gives uint8 or uint16 results (``out_dtype``).

What to expect of the result (docs/method.md has pictures and figures):

- It is darker than the image: white and near-white are taken for
  highlight, and most of their brightness is removed.
- The first row and the first column never change.
- Clipped highlights (pure white) and grey pixels, r = g = b, are never
  changed: a saturated highlight keeps its white core.
- Values are expected on 0-255: on a 0-1 scale every pixel is dark (all
  three channels below 10), nothing is removed, and a DarkImageWarning
  says so; pass such an image with ``value_range=1``.
"""

from __future__ import annotations

import os as _os
import warnings as _warnings
from typing import TYPE_CHECKING, Optional, Union

import numpy as _numpy

if TYPE_CHECKING:
    import os
    import numpy.typing

from . import _orvanel

__version__ = _orvanel.__version__

__all__ = ["DarkImageWarning", "__version__", "process_file", "remove_highlights", "specular_free", "to_uint16",
           "to_uint8"]

_DTYPES = "uint8, uint16, float32 or float64"


class DarkImageWarning(UserWarning):
    """Every pixel of the image was dark, so the result is the image itself.

    Its usual cause is a float image on a 0-1 scale (what
    ``skimage.img_as_float`` and most float image readers give); the
    removal works on 0-255. Turn it off with
    ``warnings.simplefilter("ignore", orvanel.DarkImageWarning)``.
    """


def _as_array(image):
    # An ndarray is taken as it is, in any layout and byte order; anything
    # else as numpy.asarray makes it, when that gives a dtype the removal
    # takes (nested lists of Python ints become int64, which it does not).
    if isinstance(image, _numpy.ndarray):
        return image
    if isinstance(image, (str, bytes, _os.PathLike)):
        raise TypeError("image must be a numpy.ndarray of shape (H, W, 3) or (H, W, 4), or an array-like, not "
                        "a file name (%s %r); for an image file use orvanel.process_file(src, dst), or read it "
                        "into an array first" % (type(image).__qualname__, image))
    if image is None:
        raise TypeError("image must be a numpy.ndarray of shape (H, W, 3) or (H, W, 4), or an array-like, "
                        "not NoneType")
    try:
        array = _numpy.asarray(image)
    except Exception as e:
        raise TypeError("image must be a numpy.ndarray of shape (H, W, 3) or (H, W, 4), or an array-like; "
                        "numpy.asarray cannot make an array of this %s: %s" % (type(image).__qualname__, e)) from e
    if array.dtype.kind not in "uf" or array.dtype not in (_numpy.uint8, _numpy.uint16, _numpy.float32,
                                                             _numpy.float64):
        raise TypeError("image must have dtype %s; numpy.asarray makes this %s an array of dtype %s "
                        "(give it a dtype: numpy.asarray(image, dtype=numpy.uint8) for 0-255 integers, "
                        "numpy.float32 for 0-255 floats)" % (_DTYPES, type(image).__qualname__, array.dtype))
    return array


def _warn_if_dark(all_dark, shape, value_range=255):
    if all_dark and value_range == 1:
        _warnings.warn(
            "every pixel of the %d x %d image is dark (all three channels below 10/255 on the 0-1 scale of "
            "value_range=1), so nothing was removed and the result is the image itself" % (shape[0], shape[1]),
            DarkImageWarning, stacklevel=3)
    elif all_dark:
        _warnings.warn(
            "every pixel of the %d x %d image is dark (all three channels below 10), so nothing was removed "
            "and the result is the image itself; is it on a 0-1 scale? orvanel expects 0-255 unless told "
            "otherwise: pass uint8 or uint16 as read, or a 0-1 float image with value_range=1"
            % (shape[0], shape[1]),
            DarkImageWarning, stacklevel=3)


def remove_highlights(
    image: numpy.typing.ArrayLike,
    *,
    engine: Optional[str] = None,
    threads: int = 0,
    value_range: int = 255,
    out_dtype: Optional[numpy.typing.DTypeLike] = None,
) -> numpy.typing.NDArray[Union[numpy.float32, numpy.uint8, numpy.uint16]]:
    """Remove the specular highlights from a colour image.

    What to expect (docs/method.md has pictures and figures): the result
    is darker than the image, since white and near-white are taken for
    highlight; the first row and the first column never change; clipped
    highlights (pure white) and grey pixels, r = g = b, are never changed.
    Values are expected on 0-255: on a 0-1 scale every pixel is dark (all
    three channels below 10) and nothing is removed, unless value_range=1
    says so.

    Parameters
    ----------
    image : numpy.ndarray or array-like
        An (H, W, 3) RGB or (H, W, 4) RGBA array of dtype uint8, uint16,
        float32 or float64, in any memory layout (C order, Fortran order,
        strided or reversed views), or anything ``numpy.asarray`` makes
        such an array of: a PIL image (mode "RGB" or "RGBA" gives uint8),
        nested lists of floats (float64). Nested lists of Python ints make
        int64, which is refused: give them a dtype. The alpha channel is
        ignored. Samples are brought to the 0-255 scale the removal works
        on as the orvanel command-line tool does:

        ========  ==============================================
        dtype     sample on the 0-255 scale
        ========  ==============================================
        uint8     as it is
        uint16    v / 257, divided in single precision
        float32   as given: floats must already be on 0-255
        float64   rounded to the nearest float32
        ========  ==============================================

        A float image on a 0-1 scale (as ``skimage.img_as_float`` gives)
        needs ``value_range=1``; otherwise every pixel is dark, nothing
        changes, and a DarkImageWarning says so. A file name is refused:
        ``process_file`` works on files.
    engine : str or None
        "fast" (the default, chosen by None) or "reference" (the literal
        implementation of the method). Both give the same result bit for bit.
    threads : int
        Threads for engines that use them; 0 (the default) means the number
        that pays for the image's size (1 below 120,000 pixels, 2 below
        1.5 million, 3 above). A count above the CPUs the process may use
        (its CPU affinity) is capped to them. The result does not depend
        on it.
    value_range : int
        255 (the default): float samples are on 0-255. 1: float samples
        are on 0-1; each is taken as float32(v) * 255 and each float32
        result value d given back as d / 255, both in single precision,
        as the tool reads and writes a 0-1 PFM file (``--float-range 1``).
        With value_range=1 a uint8 or uint16 image is refused.
    out_dtype : None, numpy.float32, numpy.uint8 or numpy.uint16
        The result's dtype (anything ``numpy.dtype`` takes for these).
        None (the default) and float32 give float32 on the image's scale.
        uint8 and uint16 give the 0-255 result rounded as the tool writes
        an 8-bit or 16-bit file: to the nearest, halves up (127.5 gives
        128), clamped, NaN 0; 16-bit is round(v * 257). Their scale is the
        type's own, whatever value_range is. See to_uint8 and to_uint16.

    Returns
    -------
    numpy.ndarray
        A new C-ordered (H, W, 3) array: the diffuse image. With the
        defaults, float32 on the 0-255 scale; it equals the tool's PFM
        output for the same image written with ``--float-range 255``
        (with ``value_range=1``, written with ``--float-range 1``), and
        its uint8 and uint16 forms the tool's 8-bit and 16-bit PNG.

    Warns
    -----
    DarkImageWarning
        Every pixel of the image is dark (all three channels below 10), so
        the result is the image itself: most likely a 0-1 image.

    Raises
    ------
    TypeError
        image is neither an array nor an array-like of a supported dtype,
        or is a file name; engine is not a str or None; threads or
        value_range is not an int; out_dtype is not a dtype.
    ValueError
        image is not (H, W, 3) or (H, W, 4), has no pixels or more than
        715,827,882; engine names no engine; threads is negative;
        value_range is not 1 or 255, or is 1 with a uint8 or uint16 image;
        out_dtype is another dtype.
    MemoryError
        There is not enough memory for the removal.
    KeyboardInterrupt, or what a SIGINT handler raises
        Ctrl-C (SIGINT) during the removal stops it at its next check between
        sweeps (within a fraction of a second on photos of common sizes), and
        the call raises the exception the signal handler raised:
        KeyboardInterrupt with Python's default handler, the handler's own
        exception otherwise (the very object, with its traceback). A handler
        that returns without raising lets the removal go on. Nothing of the
        stopped call is kept, and the module can be called again at once.

    Nothing is printed and no file is written. The GIL is released during the
    removal, so other Python threads keep running.

    Python runs signal handlers on the main thread only: a removal called
    from another thread is not stopped by Ctrl-C (the main thread gets the
    KeyboardInterrupt, and the removal runs to its end).
    """
    array = _as_array(image)
    diffuse, all_dark = _orvanel.remove_highlights(array, engine=engine, threads=threads, value_range=value_range,
                                                   out_dtype=out_dtype)
    _warn_if_dark(all_dark, diffuse.shape, value_range)
    return diffuse


def specular_free(image: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float32]:
    """The specular-free image: every pixel that is not dark (all channels
    below 10) with an equal amount removed from its three channels so that
    its maximum chromaticity becomes 0.6, clamped to 0-255. It is the
    reference the removal compares against, and what the command-line tool's
    --specular-free option writes.

    Parameters
    ----------
    image : numpy.ndarray or array-like
        As for remove_highlights: (H, W, 3) or (H, W, 4) of uint8, uint16,
        float32 or float64 (or an array-like of those), any memory layout,
        brought to 0-255 by the same rules; alpha is ignored.

    Returns
    -------
    numpy.ndarray
        A new C-ordered float32 (H, W, 3) array on the 0-255 scale.

    Warns
    -----
    DarkImageWarning
        As for remove_highlights.

    Raises
    ------
    TypeError, ValueError, MemoryError
        As for remove_highlights.

    Nothing is printed and no file is written. The GIL is released while
    the image is computed. The image is made in one quick pass, which Ctrl-C
    does not stop: a SIGINT is handled once it has been made.
    """
    array = _as_array(image)
    result, all_dark = _orvanel.specular_free(array)
    _warn_if_dark(all_dark, result.shape)
    return result


def _as_values(values, function):
    # As _as_array, for the rounding helpers: an ndarray as it is, else
    # what numpy.asarray makes (a float, nested lists of floats).
    if isinstance(values, _numpy.ndarray):
        return values
    if isinstance(values, (str, bytes)) or values is None:
        raise TypeError("%s: values must be a numpy.ndarray or an array-like of floats, not %s"
                        % (function, type(values).__qualname__))
    return _numpy.asarray(values)


def to_uint8(values: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.uint8]:
    """Values on the 0-255 scale as the orvanel tool writes them to an
    8-bit file (PNG, TIFF, PPM, JPEG and WebP samples): rounded to the
    nearest, halves up (127.5 gives 128, where ``numpy.rint`` gives the
    even 127), clamped to 0-255, NaN and infinities 0.

    ``values`` is a float32 or float64 array of any shape (or anything
    ``numpy.asarray`` makes one of); float64 is first rounded to float32,
    as the removal takes it. Returns a new C-ordered uint8 array of the
    same shape. ``to_uint8(remove_highlights(image))`` is
    ``remove_highlights(image, out_dtype=numpy.uint8)``.

    Raises TypeError for another dtype (an integer array is already
    rounded).
    """
    return _orvanel.to_uint8(_as_values(values, "to_uint8"))


def to_uint16(values: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.uint16]:
    """Values on the 0-255 scale as the orvanel tool writes them to a
    16-bit file (PNG, TIFF, PPM): round(v * 257) with halves up, clamped
    to 0-65535, NaN and infinities 0; the inverse of how a 16-bit sample
    is read (v / 257).

    As to_uint8 otherwise: float32 or float64 (rounded to float32 first),
    any shape, a new C-ordered uint16 array of the same shape;
    ``to_uint16(remove_highlights(image))`` is
    ``remove_highlights(image, out_dtype=numpy.uint16)``.
    """
    return _orvanel.to_uint16(_as_values(values, "to_uint16"))


def process_file(src: Union[str, bytes, os.PathLike], dst: Union[str, bytes, os.PathLike], **options) -> bool:
    """Remove the highlights from the image file ``src`` and write ``dst``,
    exactly as the command-line tool's ``orvanel SRC DST`` does.

    It runs the tool's own flow: the tool's readers (PNG, JPEG, TIFF, PPM,
    PFM by extension), the removal, and the tool's writers (the format by
    ``dst``'s extension), so the bytes written are the tool's. ``dst`` is
    written to a temporary file beside it and renamed into place once
    complete: it appears whole or not at all, and an earlier ``dst`` stays
    as it was when anything fails.

    Parameters
    ----------
    src, dst : str, bytes or os.PathLike
        The input and output file names (not ``-``), taken as ``open()``
        takes them: a str name that is not UTF-8 as ``os.listdir`` gives
        it (with surrogate escapes), bytes as they are. A name holding a
        NUL character is refused (ValueError).
    **options
        The tool's options, by the long name with ``_`` for ``-``:
        ``engine`` ("fast", "reference"), ``threads`` (0: the number that
        pays for the size; capped at the CPUs the process may use),
        ``depth`` ("8", "16", "float"), ``quality`` (1-100, JPEG),
        ``float_range`` (1 or 255), ``specular_free`` and ``specular``
        (file names for the side outputs, taken as ``src`` and ``dst``
        are), ``no_clobber`` (True: an existing output is kept and nothing
        is done). None or False leaves an option out.

    Returns
    -------
    bool
        True when the outputs were written; False when ``no_clobber`` found
        one of them existing and kept it (the file was skipped, nothing was
        read or written). Without ``no_clobber`` it is always True: every
        failure raises.

    Raises
    ------
    ValueError
        An option the tool refuses (its message as the tool words it); a
        file name holding a NUL character.
    TypeError
        A keyword that is none of the options; a file name that is not a
        str, bytes or os.PathLike.
    OSError
        The file could not be read, decoded or written; the message is
        the tool's: "FILE: reason".
    KeyboardInterrupt, or what a SIGINT handler raises
        Ctrl-C (SIGINT) during the removal stops it at its next check between
        sweeps (within a fraction of a second on photos of common sizes); one
        while the file is read or written takes effect once that is done.
        Either way no output is put in place: ``dst`` and the side outputs
        stay as they were, no temporary file is left, and the call raises
        the exception the signal handler raised, as remove_highlights does.
        A handler that returns without raising lets the call go on. From a
        thread other than the main one, Ctrl-C does not stop it.

    Nothing is printed but the tool's warnings (an all-dark image) on
    standard error. The GIL is released while the file is processed, so
    several threads can process files at once.
    """
    try:
        from . import _orvanel_files
    except ImportError as e:
        raise ImportError("orvanel.process_file needs its compiled module orvanel._orvanel_files, which this "
                          "installation lacks or cannot load (the pip build and the CMake build both make it)") from e
    for side in ("specular_free", "specular"):
        if options.get(side) not in (None, False):
            options[side] = _file_name(options[side], side)
    return _orvanel_files.process_file(_file_name(src, "src"), _file_name(dst, "dst"), **options)


def _file_name(value, what):
    # As open() takes a name: str (surrogate escapes for the bytes of a
    # name that is not UTF-8, as os.listdir gives them), bytes or a path
    # object, handed on as the file system's bytes. The system would end a
    # name at a NUL, which would write or read another file than the one
    # named: refused.
    try:
        name = _os.fsencode(value)
    except TypeError:
        raise TypeError("%s must be a file name (str, bytes or os.PathLike), not %s"
                        % (what, type(value).__qualname__)) from None
    if b"\0" in name:
        raise ValueError("%s holds a NUL character, which no file name can: %r" % (what, value))
    return name
