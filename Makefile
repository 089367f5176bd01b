# make demo  - set up, build and run the example analysis
# make test  - set up, build and run every test (C++ and Python), then again
#              against an ASan/UBSan build (make sanitize-test)
# make docs  - build the documentation site into docs/_build/html (run by make test)
# make sanitize-test - only the sanitizer run
# make fuzz-long     - the property-based fuzz suite with a large example budget
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)

.PHONY: setup build cpp-test py-test test demo docs bench bench-dask bench-app clean sanitize-build sanitize-test fuzz-long

setup:
	@VENV=$(VENV) scripts/setup.sh

# A regular (non-editable) install into the venv; the package lives under src/,
# so Python started from the project root imports the installed copy.
build: setup
	$(PY) -m pip install -q --no-build-isolation --no-deps .

cpp-test: setup
	cmake -S . -B build/cpp -DORVIK_BUILD_PYTHON=OFF -DORVIK_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/cpp -j$(JOBS)
	ctest --test-dir build/cpp --output-on-failure

# pytest exits with 5 when it collects no test; that is not a failure here.
# One pytest worker per core, each taking whole files (a file's browser, server
# or cluster fixture is started once); the slow files (the wheel's install, the
# Dask cluster, mypy) then run beside the rest instead of after it.
PYTEST := $(PY) -m pytest -q -p no:cacheprovider -n $(JOBS) --dist loadfile
py-test: build
	$(PYTEST) tests/python; rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 5 ]

# The sanitizer run repeats both suites on an ASan/UBSan build (a few minutes
# from scratch, well inside the CI budget).
test: cpp-test py-test docs sanitize-test

# The documentation site, from scratch: every page's code runs, warnings and
# unresolved references are errors, and check_build.py confirms the pages and
# the API reference are there and that no page refers outside the site. The
# venv's bin comes first on PATH so that the pages' shell cells run its
# pyliborvik and python.
DOCS_OUT := docs/_build/html
docs: build
	rm -rf docs/_build docs/gallery
	PATH="$(abspath $(VENV))/bin:$$PATH" $(PY) -m sphinx -q -E -W --keep-going -n -j $(JOBS) -b html \
	  -d docs/_build/doctrees docs $(DOCS_OUT)
	$(PY) docs/check_build.py $(DOCS_OUT)
	@echo "docs: open $(DOCS_OUT)/index.html"

# The command line on the shipped example data, into a fresh out/demo.
demo: build
	$(VENV)/bin/pyliborvik fit src/pyliborvik/data/design_teams.csv \
	  --units Condition,Speaker --conversation Team,Activity \
	  --codes Data,Technical.Constraints,Performance.Parameters,Client.Requests,Design.Reasoning,Collaboration,Planning,Reflection \
	  --groups Condition:Mentored:Control --out out/demo --force

# The engine against NumPy, then the whole command (pyliborvik fit on 2 and 10
# million lines as CSV, CSV.gz and Parquet) against pyarrow's reading and the
# extension calls; its tables are generated once into build/bench-cli.
bench: build
	$(PY) bench/bench.py
	$(PY) bench/bench_cli.py

# Accumulation on a local Dask cluster (1 and 2 workers) against the in-memory
# path; the generated Parquet corpus stays in build/bench-dask.
bench-dask: build
	$(PY) bench/bench_dask.py

# The page of pyliborvik serve in headless Chromium against pyliborvik fit (1 M lines).
bench-app: build
	$(PY) bench/bench_app.py

# --- Sanitizer build -----------------------------------------------------------
# The extension and the C++ tests built with AddressSanitizer and UBSan in
# build/asan; the package's files and the sanitized module are staged in
# build/asan/stage so that pytest imports them instead of the installed package
# (the fuzz suite's conftest refuses to run a sanitizer session otherwise).
# Python itself is not instrumented: the ASan runtime is preloaded and leak
# detection is off for the interpreter (the C++ tests run with it on). Requests
# above 4 GB fail as allocation errors instead of exhausting the machine.
# If a fuzzed call brings the process down, the call is left in
# build/asan/fuzz-last-call.txt and printed. A larger budget:
#   ORVIK_FUZZ_PROFILE=long ORVIK_FUZZ_EXAMPLES=500 make sanitize-test
ASAN_DIR := build/asan
ASAN_STAGE := $(ASAN_DIR)/stage
ASAN_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
SAN_COMMON := abort_on_error=1:allocator_may_return_null=1:max_allocation_size_mb=4096:detect_stack_use_after_return=0
UBSAN_ENV := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$(abspath tests/ubsan.supp)
ASAN_TRACE := $(abspath $(ASAN_DIR))/fuzz-last-call.txt
# Tests that drive a browser, a web server, a wheel build, mypy or the Dask
# cluster run the same native kernels as the rest of the suite (or none): the
# normal run covers them, and leaving them out keeps the CI run within budget.
# The model-file table loads crafted files under an address-space cap, which
# the sanitizer's shadow memory cannot live under; it runs in the normal pass.
SAN_SKIP := $(foreach f,test_interactive_browser test_app test_app_browser test_wheel test_typing test_progress test_cluster test_model_files,--ignore=tests/python/$(f).py)
# pytest captures file descriptor 2, so the Python run writes its sanitizer
# reports to files (one per process) that are printed when the run fails.
SAN_LOG := $(abspath $(ASAN_DIR))/sanitizer-report

sanitize-build: build
	cmake -S . -B $(ASAN_DIR) -DORVIK_SANITIZE=ON -DORVIK_STUBS=OFF -DORVIK_BUILD_PYTHON=ON -DORVIK_BUILD_TESTS=ON \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" \
	  -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	cmake --build $(ASAN_DIR) -j$(JOBS)
	rm -rf $(ASAN_STAGE) && mkdir -p $(ASAN_STAGE)
	cp -r src/pyliborvik $(ASAN_STAGE)/
	find $(ASAN_STAGE) -name __pycache__ -prune -exec rm -rf {} +
	cp $(ASAN_DIR)/_*.so $(ASAN_STAGE)/pyliborvik/
	# The stubs come from the regular build (the sanitized one does not generate
	# them), so the type checks run against the staged package too.
	cd "$$($(abspath $(PY)) -c 'import os, pyliborvik; print(os.path.dirname(pyliborvik.__file__))')" && \
	  cp -r _pyliborvik $(abspath $(ASAN_STAGE))/pyliborvik/

sanitize-test: sanitize-build
	ASAN_OPTIONS=$(SAN_COMMON):detect_leaks=1 $(UBSAN_ENV) ctest --test-dir $(ASAN_DIR) --output-on-failure
	rm -f $(ASAN_TRACE) $(SAN_LOG).*
	LD_PRELOAD="$(ASAN_PRELOAD)" ASAN_OPTIONS=$(SAN_COMMON):detect_leaks=0:log_path=$(SAN_LOG) \
	  $(UBSAN_ENV):log_path=$(SAN_LOG) \
	  ORVIK_EXPECT_MODULE_DIR=$(abspath $(ASAN_STAGE))/pyliborvik PYTHONPATH=$(abspath $(ASAN_STAGE)) \
	  ORVIK_FUZZ_TRACE=$(ASAN_TRACE) $(PYTEST) tests/python $(SAN_SKIP); rc=$$?; \
	  if [ $$rc -ne 0 ] && [ $$rc -ne 5 ]; then \
	    cat $(SAN_LOG).* 2>/dev/null; \
	    [ -f $(ASAN_TRACE) ] && { echo "last fuzzed call:"; cat $(ASAN_TRACE); }; exit $$rc; fi

# --- Long fuzzing -----------------------------------------------------------------
# CI runs the fuzz suite with a small fixed-seed budget; this target runs it with
# a large random one (FUZZ_EXAMPLES examples per function) on the normal build.
FUZZ_EXAMPLES ?= 2000
FUZZ_TRACE := $(abspath build)/fuzz-last-call.txt

fuzz-long: build
	ORVIK_FUZZ_PROFILE=long ORVIK_FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) ORVIK_FUZZ_TRACE=$(FUZZ_TRACE) \
	  $(PY) -m pytest -q -p no:cacheprovider tests/python/fuzz; rc=$$?; \
	  if [ $$rc -ne 0 ]; then [ -f $(FUZZ_TRACE) ] && { echo "last fuzzed call:"; cat $(FUZZ_TRACE); }; exit $$rc; fi

clean:
	rm -rf build docs/_build docs/gallery
