"""Arrays NumPy calls valid that a reader of raw buffers could get wrong."""

import numpy as np


def misaligned(a):
    """A C-contiguous, writable copy of `a` one byte off its dtype's alignment."""
    out = np.frombuffer(bytearray(a.nbytes + 1), dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    out[...] = a
    assert out.flags.c_contiguous and out.flags.writeable and not out.flags.aligned
    return out
