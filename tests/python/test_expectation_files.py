"""The stored expectation files are what their scripts produce.

Each file under tests/data names the script that produced it from an
independent computation; a file edited by hand, or a script changed without
rewriting its file, fails here.
"""

import subprocess
import sys
from pathlib import Path

import pytest

DATA = Path(__file__).resolve().parents[1] / "data"


@pytest.mark.parametrize("script", ["make_grids.py", "make_rng.py"])
def test_file_is_what_its_script_writes(script):
    done = subprocess.run([sys.executable, str(DATA / script), "--check"], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
