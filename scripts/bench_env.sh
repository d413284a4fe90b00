#!/usr/bin/env bash
# Sets up .venv-bench, the isolated environment of the comparison benchmark:
# the peer boosting libraries from PyPI (bench/requirements.txt) and
# fen-quill itself, built from this checkout. Kept apart from .venv so that no
# peer ever becomes a dependency of fen-quill or of its tests. Safe to run
# again: packages are installed only when bench/requirements.txt changed, and
# fen-quill is rebuilt incrementally in build/py-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=.venv-bench

if [ ! -x "$venv/bin/python" ]; then
  echo "bench_env: creating $venv"
  python3 -m venv "$venv"
fi
stamp=$venv/.fq-bench-requirements
if ! cmp -s bench/requirements.txt "$stamp"; then
  echo "bench_env: installing the benchmark packages into $venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r bench/requirements.txt
  cp bench/requirements.txt "$stamp"
fi

# Its own build directory: build/py belongs to the .venv build, and one CMake
# cache cannot serve two interpreters.
echo "bench_env: building fen-quill into $venv"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
PATH="$(pwd)/$venv/bin:$PATH" "$venv/bin/python" -m pip install -q --no-build-isolation --no-deps \
  -C build-dir=build/py-bench .
