# Entry points: `make demo`, `make build`, `make test`, `make bench`. Each runs the bootstrap first (idempotent).
.PHONY: bootstrap configure module build demo test test-cpp test-asan test-tsan test-python test-python-asan \
	test-thread-safety lint bench clean

VENV_PYTHON := $(CURDIR)/.venv/bin/python
JOBS ?= $(shell nproc)
PTH_FILE = $(shell $(VENV_PYTHON) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/pallacorde-build.pth

# The project's own builds treat warnings as errors; package builds (`pip install .`) do not.
configure = cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=$(2) -DPython_EXECUTABLE=$(VENV_PYTHON) \
	-Dpybind11_DIR="$$($(VENV_PYTHON) -m pybind11 --cmakedir)" -DPALLACORDE_WERROR=ON $(3) >/dev/null

# The debug builds run the self-checks that rebuild kept state and compare it as well (src/self_check.hpp).
EXPENSIVE := -DPALLACORDE_EXPENSIVE_CHECKS=ON

bootstrap:
	@./scripts/bootstrap.sh

configure: bootstrap
	$(call configure,build,RelWithDebInfo,)

# The library and the module only; the module is made importable from .venv through a .pth file.
module: configure
	cmake --build build -j $(JOBS) --target _pallacorde
	@echo "$(CURDIR)/build/python" > "$(PTH_FILE)"

# Library, tests, benchmarks and the module.
build: module
	cmake --build build -j $(JOBS)

# The example a new user runs first: agent threads sharing resources through the Python module.
demo: module
	$(VENV_PYTHON) examples/agents_demo.py

test-cpp: build
	ctest --test-dir build -j $(JOBS) --output-on-failure

test-asan: bootstrap
	$(call configure,build-asan,Debug,$(EXPENSIVE) -DPALLACORDE_SANITIZE=address -DPALLACORDE_BUILD_PYTHON=OFF -DPALLACORDE_BUILD_BENCH=OFF)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir build-asan -j $(JOBS) --output-on-failure

test-tsan: bootstrap
	$(call configure,build-tsan,Debug,$(EXPENSIVE) -DPALLACORDE_SANITIZE=thread -DPALLACORDE_BUILD_PYTHON=OFF -DPALLACORDE_BUILD_BENCH=OFF)
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan -j $(JOBS) --output-on-failure

test-python: module
	$(VENV_PYTHON) -m pytest -q tests/python

# The Python tests against an AddressSanitizer+UBSan build of the module. The interpreter is not instrumented, so
# the sanitizer runtimes are preloaded into it (and, through the environment, into the interpreters the tests start).
ASAN_PRELOAD = $(shell $(CXX) -print-file-name=libasan.so):$(shell $(CXX) -print-file-name=libubsan.so)

test-python-asan: bootstrap
	$(call configure,build-asan-py,Debug,$(EXPENSIVE) -DPALLACORDE_SANITIZE=address -DPALLACORDE_BUILD_TESTS=OFF -DPALLACORDE_BUILD_BENCH=OFF)
	cmake --build build-asan-py -j $(JOBS) --target _pallacorde
	LD_PRELOAD=$(ASAN_PRELOAD) PYTHONPATH=$(CURDIR)/build-asan-py/python \
		ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		$(VENV_PYTHON) -m pytest -q tests/python

# The library built by clang, whose thread-safety analysis checks the lock rules written into the code; GCC stays
# the main compiler. Its compile commands serve the lint as well.
test-thread-safety: bootstrap
	$(call configure,build-clang,Debug,$(EXPENSIVE) -DCMAKE_CXX_COMPILER=clang++ -DPALLACORDE_BUILD_TESTS=OFF \
		-DPALLACORDE_BUILD_PYTHON=OFF -DPALLACORDE_BUILD_BENCH=OFF --no-warn-unused-cli)
	cmake --build build-clang -j $(JOBS) --target pallacorde

# clang-tidy over the library's sources with the checks of .clang-tidy, every finding an error. The pattern is
# matched against the sources' full paths.
LINT_SOURCES := '$(CURDIR)/src/'

lint: test-thread-safety
	run-clang-tidy -p build-clang -j $(JOBS) -quiet $(LINT_SOURCES) >build-clang/lint.log 2>&1 || \
		{ grep -v -E '^(clang-tidy|[0-9]+ warnings? generated|Suppressed [0-9]+ warnings|Use -header-filter)' \
			build-clang/lint.log; exit 1; }

test: lint test-cpp test-asan test-tsan test-python test-python-asan

BENCH_TARGETS := $(basename $(notdir $(wildcard bench/bench_*.cpp)))

bench: module
	cmake --build build -j $(JOBS) --target $(BENCH_TARGETS)
	@for b in build/bench_*; do [ -x "$$b" ] && { echo "== $$(basename $$b)"; "$$b" --benchmark_min_time=0.2 || exit 1; }; done
	@for b in bench/bench_*.py; do [ -f "$$b" ] && { echo "== $$(basename $$b)"; $(VENV_PYTHON) "$$b" || exit 1; }; done; true

clean:
	rm -rf build build-asan build-tsan build-asan-py build-clang
