# The two commands a new user needs:
#   make demo   set everything up and run the example
#   make test   set everything up and run every test (C++ and Python)
VENV    := .venv
PY      := $(VENV)/bin/python
CMAKE   := $(VENV)/bin/cmake
CTEST   := $(VENV)/bin/ctest
BUILD   := build/core
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: demo test setup browser core python test-core test-python test-tsan bench bench-env bench-compare clean

demo: python
	$(PY) examples/demo.py

test: core python browser
	@rc=0; \
	$(CTEST) --test-dir $(BUILD) --output-on-failure -j $(JOBS) || rc=1; \
	$(PY) -m pytest -q tests/python || rc=1; \
	if [ $$rc -ne 0 ]; then echo "make test: FAILED"; fi; \
	exit $$rc

setup:
	@bash scripts/bootstrap.sh

# Headless Chromium for the report test; the test skips without it.
browser:
	@bash scripts/browser.sh

core: setup
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DFQ_BUILD_PYTHON=OFF -DFQ_BUILD_TESTS=ON -DFQ_BUILD_BENCH=ON \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS)

python: setup
	PATH="$(abspath $(VENV))/bin:$$PATH" $(PY) -m pip install -q --no-build-isolation --no-deps .

test-core: core
	$(CTEST) --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: python browser
	$(PY) -m pytest -q tests/python

# ThreadSanitizer over the tests that run work on several threads: the
# team, binning, loss kernels, histograms, split search, tree growth, fits (bagged
# ones too) and explanations. Its own build tree; not part of `make test`.
TSAN_BUILD := build/tsan
TSAN_TESTS := ^(Parallel|OuterBag|GreedySelectFit|FitCellCorrection|BinColumns|ServeColumns|TrainColumns|ServeCategorical|Kernels|KernelLosses|AccumulateAxis|BuildHistogram|Shapes/BuildHistogram|FastKernel|Shapes/FastKernel|FindBestSplit|GrowTree|Boost|Multiclass|FitOwned|Explain|Checks|CheckPoints|ModelOnCells|RatingExport)\.

test-tsan: setup
	$(CMAKE) -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DFQ_BUILD_PYTHON=OFF -DFQ_BUILD_TESTS=ON -DFQ_BUILD_BENCH=OFF -DFQ_SANITIZE=thread \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja
	$(CMAKE) --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  $(CTEST) --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

# Benchmarks are never part of `make test` or CI. `make bench` runs the C++
# benchmarks, then the comparison with the peer libraries in .venv-bench;
# pass options to the comparison with COMPARE_ARGS="--rows 20000 --trees 50".
BENCH_PY   := .venv-bench/bin/python
BENCH_BINS := $(patsubst bench/%.cpp,$(BUILD)/%,$(wildcard bench/*.cpp))

bench: core bench-env
	@for b in $(BENCH_BINS); do echo "== $$b"; $$b || exit 1; done
	$(BENCH_PY) bench/compare.py $(COMPARE_ARGS)

bench-env: setup
	@bash scripts/bench_env.sh

bench-compare: bench-env
	$(BENCH_PY) bench/compare.py $(COMPARE_ARGS)

clean:
	rm -rf build
