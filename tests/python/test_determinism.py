"""Every option that changes fitting gives the same model bytes for any
thread count and in any process."""

import hashlib
import json
import os
import subprocess
import sys

import pytest

from determinism_cases import CASES, NOT_YET, fit_bytes

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def other_process():
    """The digests computed by a fresh interpreter (its own hash seed)."""
    env = dict(os.environ, PYTHONHASHSEED="12345")
    out = subprocess.run([sys.executable, os.path.join(HERE, "determinism_cases.py")], cwd=HERE, env=env,
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def skip_if_refused(options, kind):
    try:
        return fit_bytes(options, kind, 1)
    except Exception as e:
        if NOT_YET in str(e):
            pytest.skip(f"refused by this build: {e}")
        raise


@pytest.mark.parametrize("name, options, kind", CASES, ids=[c[0] for c in CASES])
def test_same_bytes_for_every_thread_count_and_process(name, options, kind, other_process):
    one = skip_if_refused(options, kind)
    for n_jobs in (2, 7):
        assert fit_bytes(options, kind, n_jobs) == one, f"n_jobs={n_jobs}"
    assert other_process[name] == hashlib.sha256(one).hexdigest()


def test_every_option_acts_on_its_data(other_process):
    # An option that left the fit as it was would make its case above prove
    # nothing: every case, the plain fits included, gives a model of its own.
    fitted = [d for d in other_process.values() if not d.startswith("refused: ")]
    assert len(fitted) == len(set(fitted))
