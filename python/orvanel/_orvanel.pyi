# The compiled part of the package; orvanel/__init__.py wraps it, and its
# functions are the ones to call.
from typing import Optional, Tuple, Union

import numpy
import numpy.typing

__version__: str

def remove_highlights(
    image: numpy.ndarray,
    *,
    engine: Optional[str] = None,
    threads: int = 0,
    value_range: int = 255,
    out_dtype: Optional[numpy.typing.DTypeLike] = None,
) -> Tuple[numpy.typing.NDArray[Union[numpy.float32, numpy.uint8, numpy.uint16]], bool]: ...
def specular_free(image: numpy.ndarray) -> Tuple[numpy.typing.NDArray[numpy.float32], bool]: ...
def to_uint8(values: numpy.ndarray) -> numpy.typing.NDArray[numpy.uint8]: ...
def to_uint16(values: numpy.ndarray) -> numpy.typing.NDArray[numpy.uint16]: ...
