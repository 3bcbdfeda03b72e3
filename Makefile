# make demo  - set up .venv, build and install the package, run the demonstration
# make test  - the same set-up, then the C++ tests (CTest) and the Python tests (pytest)
# make bench - benchmarks (ratios against a peer or a floor measured in the same run)

PY := .venv/bin/python
PYBIND11_DIR = $(shell $(PY) -m pybind11 --cmakedir)
JOBS ?= 2

.PHONY: setup install demo test test-cpp test-python bench clean

setup:
	bash tools/setup.sh

install: setup
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation .

demo: install
	$(PY) examples/demo.py

build/tests/CMakeCache.txt: | setup
	cmake -S . -B build/tests -DCMAKE_BUILD_TYPE=Release -DQUANDREL_BUILD_MODULE=OFF \
	    -DQUANDREL_BUILD_TESTS=ON -DQUANDREL_WERROR=ON

test-cpp: setup build/tests/CMakeCache.txt
	cmake --build build/tests -j $(JOBS)
	ctest --test-dir build/tests --output-on-failure -j $(JOBS)

test-python: install
	$(PY) -m pytest -q

test: test-cpp test-python

bench: install
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQUANDREL_BUILD_MODULE=OFF -DQUANDREL_BUILD_BENCHMARKS=ON
	cmake --build build/bench -j $(JOBS)
	for b in build/bench/bench_*; do [ -x "$$b" ] && "$$b"; done
	for b in benchmarks/bench_*.py; do $(PY) "$$b"; done

clean:
	rm -rf build _skbuild dist
