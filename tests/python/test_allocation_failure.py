"""Allocation failure at many points of a fit, an explanation and its rating
tables: a memory limit is lowered step by step in a child interpreter, each
call either succeeds or raises a clean error, and afterwards the interpreter
and a model made before still work."""

import json
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import ctypes, json, resource, sys
    import numpy as np
    from fen_quill._fen_quill import FenQuillError, _Booster

    rng = np.random.default_rng(0)
    x = rng.normal(size=(200_000, 6)).astype(np.float32)
    y = (x[:, 0] + (x[:, 1] > 0) * x[:, 2] + x[:, 3] * x[:, 4] * x[:, 5] + rng.normal(0, 0.3, len(x))).astype(np.float32)
    survivor = _Booster(n_trees=10, max_bin=32).fit(x[:2000], y[:2000])
    before = survivor.predict_raw(x[:2000]).tobytes()
    # Everything made before the limit is smaller than what the calls need:
    # they cannot run in memory that earlier work freed.
    big = _Booster(n_trees=400, learning_rate=0.1, max_bin=254, n_jobs=2).fit(x[:20_000], y[:20_000])
    wide = dict(max_table_cells=20_000_000, max_bank_cells=200_000_000)

    calls = {
        "fit": lambda: _Booster(n_trees=5, max_bin=254, n_jobs=2).fit(x, y),
        "explain": lambda: big.explain_with_budget(x[:5000], **wide),
        "tables": lambda: big.tables_with_budget(x[:5000], **wide),
    }
    trim = ctypes.CDLL("libc.so.6").malloc_trim

    def mapped():
        trim(0)
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * resource.getpagesize()

    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    outcomes = {}
    for name, call in calls.items():
        seen = outcomes.setdefault(name, [])
        # At least a megabyte is left: a thread started with no memory at all
        # cannot get the C++ runtime's thread-local block, and glibc ends the
        # process there, before any code of ours runs.
        for margin_mb in (1, 4, 16, 64, 256, 1024, 4096):
            limit = mapped() + (margin_mb << 20)
            resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
            try:
                call()
                seen.append("ok")
            except FenQuillError as e:
                seen.append(type(e).__name__ + ": " + str(e))
            except MemoryError:
                seen.append("MemoryError")
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    # The interpreter goes on: the model made before scores as before, and a
    # new fit runs.
    assert survivor.predict_raw(x[:2000]).tobytes() == before
    assert len(_Booster(n_trees=5).fit(x[:500], y[:500]).predict(x[:500])) == 500
    json.dump(outcomes, sys.stdout)
    """
)


@pytest.fixture(scope="module")
def outcomes():
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=900)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout)


@pytest.mark.parametrize("call", ["fit", "explain", "tables"])
def test_a_failed_allocation_is_a_clean_error_and_the_limit_is_crossed(outcomes, call):
    seen = outcomes[call]
    # The sweep starts below what the call needs and ends above it.
    assert seen[0] != "ok" and seen[-1] == "ok", seen
    for outcome in seen:
        assert outcome == "ok" or outcome == "MemoryError" or outcome.startswith(("InternalError: ", "FenQuillError: ")), outcome
