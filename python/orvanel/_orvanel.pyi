from typing import Optional

import numpy
import numpy.typing

def remove_highlights(
    image: numpy.typing.NDArray[numpy.uint8 | numpy.uint16 | numpy.float32 | numpy.float64],
    *,
    engine: Optional[str] = None,
    threads: int = 0,
) -> numpy.typing.NDArray[numpy.float32]:
    """Remove the specular highlights from a colour image.

    ``image`` is (H, W, 3) or (H, W, 4) (alpha ignored), of dtype uint8
    (used as is), uint16 (v / 257), float32 (as given) or float64 (rounded
    to float32), in any memory layout. ``engine`` is "fast" (None, the
    default) or "reference"; both give the same bits. ``threads``: 0 means
    one per core, fewer for small images.

    Returns a new float32 (H, W, 3) array, the diffuse image on the 0-255
    scale. Raises TypeError or ValueError for a bad argument, MemoryError
    when memory runs out. Prints nothing, writes no file, releases the GIL.

    Ctrl-C (SIGINT) stops the removal between two sweeps, usually within
    a fraction of a second; the call then raises what the signal handler raised (KeyboardInterrupt by
    default). Only on the main thread: Python runs signal handlers there
    alone, so a removal in another thread runs to its end.
    """

def specular_free(
    image: numpy.typing.NDArray[numpy.uint8 | numpy.uint16 | numpy.float32 | numpy.float64],
) -> numpy.typing.NDArray[numpy.float32]:
    """The specular-free image of ``image``: each pixel that is not dark
    with an equal amount removed from its channels so that its maximum
    chromaticity becomes 0.6, clamped to 0-255 (what the command-line
    tool's --specular-free writes).

    Same input conventions, result type and errors as remove_highlights.
    """
