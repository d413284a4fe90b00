# The two commands a new user needs:
#   make demo   set everything up and run the example
#   make test   set everything up and run every test (C++ and Python)
VENV    := .venv
PY      := $(VENV)/bin/python
CMAKE   := $(VENV)/bin/cmake
CTEST   := $(VENV)/bin/ctest
BUILD   := build/core
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: demo test setup browser core python test-core test-python test-tsan clang-env sanitize-build test-sanitize fuzz bench bench-env bench-compare clean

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

# AddressSanitizer and UndefinedBehaviorSanitizer, with clang 19: one build
# tree for the C++ tests, the extension and the fuzz targets of the readers.
SAN_BUILD   := build/sanitize
SAN_CXX     := clang++-19
SAN_RUNTIME  = $(shell $(SAN_CXX) -print-file-name=libclang_rt.asan-x86_64.so)
SAN_PKG     := $(SAN_BUILD)/pkg

clang-env:
	@bash scripts/clang_env.sh

sanitize-build: setup clang-env
	$(CMAKE) -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=$(SAN_CXX) -DFQ_SANITIZE=address,undefined \
	  -DFQ_BUILD_PYTHON=ON -DFQ_BUILD_TESTS=ON -DFQ_BUILD_BENCH=OFF -DFQ_BUILD_FUZZ=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja
	$(CMAKE) --build $(SAN_BUILD) -j $(JOBS)
	rm -rf $(SAN_PKG) && mkdir -p $(SAN_PKG) && cp -r src/fen_quill $(SAN_PKG)/ && \
	  cp $(SAN_BUILD)/_fen_quill*.so $(SAN_PKG)/fen_quill/

# The C++ tests, then the Python tests on the sanitized extension. Python
# itself is not built with ASan: its runtime is preloaded, and leak checking
# is off for the interpreter (it keeps its own allocations to the end).
# SAN_PYTEST selects Python tests (default: all of them).
SAN_PYTEST ?= tests/python
test-sanitize: sanitize-build
	@rc=0; \
	ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
	  $(CTEST) --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) || rc=1; \
	LD_PRELOAD=$(SAN_RUNTIME) ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
	  PYTHONPATH=$(abspath $(SAN_PKG)) $(PY) -m pytest -q -p no:cacheprovider $(SAN_PYTEST) || rc=1; \
	if [ $$rc -ne 0 ]; then echo "make test-sanitize: FAILED"; fi; \
	exit $$rc

# Each reader's fuzzer for FUZZ_SECONDS from its seeds (fuzz/corpus, made by
# fuzz/make_seeds.py) and what earlier runs found; the growing corpus and any
# crash inputs stay under $(SAN_BUILD)/fuzz. A crash input, once fixed, goes
# to fuzz/regressions/<reader>/, which the C++ tests replay.
FUZZ_SECONDS ?= 120
FUZZ_READERS := model_binary model_json multiclass_binary multiclass_json rating_basis cat_labels
fuzz: sanitize-build
	@rc=0; for r in $(FUZZ_READERS); do \
	  mkdir -p $(SAN_BUILD)/fuzz/corpus/$$r $(SAN_BUILD)/fuzz/crashes/$$r; \
	  echo "== fuzz $$r ($(FUZZ_SECONDS) s)"; \
	  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
	  $(SAN_BUILD)/fuzz_$$r -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	    -artifact_prefix=$(SAN_BUILD)/fuzz/crashes/$$r/ \
	    $(SAN_BUILD)/fuzz/corpus/$$r fuzz/corpus/$$r $$( [ -d fuzz/regressions/$$r ] && echo fuzz/regressions/$$r ) \
	    > $(SAN_BUILD)/fuzz/$$r.log 2>&1 || rc=1; \
	  grep -E "^#[0-9]+ +DONE|stat::number_of_executed_units|ERROR|SUMMARY" $(SAN_BUILD)/fuzz/$$r.log; \
	done; exit $$rc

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
