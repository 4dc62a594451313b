# The compiled part of the package; orvanel/__init__.py wraps it, and its
# functions are the ones to call.
from typing import Optional, Tuple

import numpy
import numpy.typing

__version__: str

def remove_highlights(
    image: numpy.ndarray,
    *,
    engine: Optional[str] = None,
    threads: int = 0,
) -> Tuple[numpy.typing.NDArray[numpy.float32], bool]: ...
def specular_free(image: numpy.ndarray) -> Tuple[numpy.typing.NDArray[numpy.float32], bool]: ...
