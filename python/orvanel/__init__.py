"""Specular highlight removal from colour photographs held in NumPy arrays.

    import numpy, orvanel
    diffuse = orvanel.remove_highlights(numpy.asarray(rgb_image))

Both functions take an (H, W, 3) or (H, W, 4) array of uint8, uint16,
float32 or float64 and return a new float32 (H, W, 3) array on a 0-255
scale, the same values the ``orvanel`` command-line tool writes to a PFM
file for the same image.
"""

from ._orvanel import remove_highlights, specular_free

__all__ = ["remove_highlights", "specular_free"]
