# make demo  - set up, build and run the example analysis
# make test  - set up, build and run every test (C++ and Python)
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)

.PHONY: setup build cpp-test py-test test demo bench clean

setup:
	@VENV=$(VENV) scripts/setup.sh

build: setup
	$(PY) -m pip install -q --no-build-isolation --no-deps .

cpp-test: setup
	cmake -S . -B build/cpp -DORVIK_BUILD_PYTHON=OFF -DORVIK_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/cpp -j$(JOBS)
	ctest --test-dir build/cpp --output-on-failure

# pytest exits with 5 when it collects no test; that is not a failure here.
py-test: build
	$(PY) -P -m pytest -q -p no:cacheprovider tests/python; rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 5 ]

test: cpp-test py-test

# The command line on the shipped example data, into a fresh out/demo.
demo: build
	$(PY) -P -m pyliborvik fit pyliborvik/data/design_teams.csv \
	  --units Condition,Speaker --conversation Team,Activity \
	  --codes Data,Technical.Constraints,Performance.Parameters,Client.Requests,Design.Reasoning,Collaboration,Planning,Reflection \
	  --groups Condition:Mentored:Control --out out/demo --force

bench: build
	$(PY) -P bench/bench.py

clean:
	rm -rf build
