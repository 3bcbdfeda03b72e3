# make demo  - set up .venv, build and install the package, run the demonstration
# make test  - the same set-up, then the C++ tests (CTest) and the Python tests (pytest)
# make bench - benchmarks (ratios against a peer or a floor measured in the same run)

PY := .venv/bin/python
PYBIND11_DIR = $(shell $(PY) -m pybind11 --cmakedir)
JOBS ?= 2

.PHONY: setup install demo test test-cpp test-python test-sanitize test-sanitize-cpp test-sanitize-python \
        test-sanitize-quick test-tsan test-blas bench clean

setup:
	bash tools/setup.sh

install: setup
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation .

demo: install
	mkdir -p build && .venv/bin/quandrel demo --plot build/demo.png

build/tests/CMakeCache.txt: | setup
	cmake -S . -B build/tests -DCMAKE_BUILD_TYPE=Release -DQUANDREL_BUILD_MODULE=OFF \
	    -DQUANDREL_BUILD_TESTS=ON -DQUANDREL_WERROR=ON

test-cpp: setup build/tests/CMakeCache.txt
	cmake --build build/tests -j $(JOBS)
	ctest --test-dir build/tests --output-on-failure -j $(JOBS)

test-python: install
	$(PY) -m pytest -q

test: test-cpp test-python test-blas test-sanitize-quick

# The package's tests whose numbers pass through NumPy's and SciPy's BLAS (the fits,
# their command line and figures) again under two OpenBLAS kernels other than this
# processor's (tools/blas_kernels.py picks them), so that no tolerance holds on one
# processor only. `make test-blas BLAS_TESTS=tests/python` runs every test that way.
BLAS_TESTS ?= tests/python/test_package_fit.py tests/python/test_package_many.py \
              tests/python/test_package_cli.py tests/python/test_package_plot.py
test-blas: install
	@kernels="$$($(PY) tools/blas_kernels.py)"; for k in $$kernels; do \
	    echo "tests with OPENBLAS_CORETYPE=$$k"; \
	    OPENBLAS_CORETYPE=$$k $(PY) -m pytest -q -p no:cacheprovider $(BLAS_TESTS) || exit 1; \
	done

# Sanitizer runs: ASan + UBSan (+ float-cast-overflow, _GLIBCXX_ASSERTIONS) over the C++
# tests with LeakSanitizer, the extension under ASan with the runtime preloaded into
# the interpreter (leak detection off: CPython itself keeps memory until exit; the
# leak test in tests/python/test_properties_memory.py checks the extension's own
# allocations), and ThreadSanitizer over the parallel evaluator.
# The interpreter is not linked against the sanitizer runtimes, so they are preloaded:
# libasan must come first, libubsan is the extension's other runtime, and libstdc++
# lets ASan's exception interceptor find the real __cxa_throw at start-up.
SAN_CMAKE = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUANDREL_WERROR=ON -Dpybind11_DIR=$(PYBIND11_DIR) \
            -DPython_EXECUTABLE=$(abspath $(PY))
ASAN_DIR ?= build/asan
TSAN_DIR ?= build/tsan
ASAN_RUNTIME = $(shell $(CXX) -print-file-name=libasan.so)
UBSAN_RUNTIME = $(shell $(CXX) -print-file-name=libubsan.so)
STDCXX_RUNTIME = $(shell $(CXX) -print-file-name=libstdc++.so)
SANITIZE_PYTEST ?=

$(ASAN_DIR)/CMakeCache.txt: | setup
	cmake -S . -B $(ASAN_DIR) $(SAN_CMAKE) -DQUANDREL_SANITIZE=address -DQUANDREL_BUILD_TESTS=ON

test-sanitize-cpp: setup $(ASAN_DIR)/CMakeCache.txt
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

test-sanitize-python: setup $(ASAN_DIR)/CMakeCache.txt
	cmake --build $(ASAN_DIR) -j $(JOBS) --target _quandrel _engine quandrel_python
	QUANDREL_SANITIZED=1 PYTHONPATH=$(abspath $(ASAN_DIR)) \
	    LD_PRELOAD="$(ASAN_RUNTIME) $(UBSAN_RUNTIME) $(STDCXX_RUNTIME)" \
	    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=0 UBSAN_OPTIONS=print_stacktrace=1 \
	    $(PY) -m pytest -q -p no:cacheprovider $(SANITIZE_PYTEST)

test-tsan: setup
	cmake -S . -B $(TSAN_DIR) $(SAN_CMAKE) -DQUANDREL_SANITIZE=thread -DQUANDREL_BUILD_MODULE=OFF \
	    -DQUANDREL_BUILD_TESTS=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target quandrel_tests
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_DIR)/quandrel_tests --gtest_filter='*Parallel*:*Discrete*'

test-sanitize: test-sanitize-cpp test-sanitize-python test-tsan

# The representative subset: every C++ test under ASan/UBSan/LSan, the property and
# memory tests of the extension under ASan/UBSan, and the parallel evaluator under TSan.
test-sanitize-quick: SANITIZE_PYTEST = tests/python/test_properties.py tests/python/test_properties_memory.py \
                                      tests/python/test_properties_engine.py \
                                      tests/python/test_properties_fit.py \
                                      tests/python/test_distribution_properties.py \
                                      tests/python/test_properties_extreme_values.py \
                                      tests/python/test_long_decay.py
test-sanitize-quick: test-sanitize-cpp test-sanitize-python test-tsan

bench: install
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQUANDREL_BUILD_MODULE=OFF -DQUANDREL_BUILD_BENCHMARKS=ON
	cmake --build build/bench -j $(JOBS)
	for b in build/bench/bench_*; do [ -x "$$b" ] && "$$b"; done
	for b in benchmarks/bench_*.py; do $(PY) "$$b"; done

clean:
	rm -rf build _skbuild dist
