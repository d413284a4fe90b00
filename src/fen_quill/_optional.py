"""Optional dependencies, imported by the function that needs them."""

from __future__ import annotations

import importlib
from types import ModuleType

# The distribution to install for each importable name, where they differ.
_PIP_NAMES = {"sklearn": "scikit-learn", "yaml": "pyyaml"}


def import_optional(name: str, purpose: str) -> ModuleType:
    """`name` imported, or an ImportError that says what it is needed for and
    how to install it."""
    try:
        return importlib.import_module(name)
    except ImportError:
        pip_name = _PIP_NAMES.get(name.split(".")[0], name.split(".")[0])
        raise ImportError(f"{purpose} needs the optional package {pip_name!r}: pip install {pip_name}") from None
