# Entry points: `make demo`, `make build`, `make test`, `make bench`. Each runs the bootstrap first (idempotent).
.PHONY: bootstrap configure module build demo test test-cpp module-asan build-asan test-asan test-tsan test-python \
	test-python-asan test-consumer test-thread-safety lint bench clean

VENV_PYTHON := $(CURDIR)/.venv/bin/python
JOBS ?= $(shell nproc)
PTH_FILE = $(shell $(VENV_PYTHON) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/pallacorde-build.pth

# The project's own builds treat warnings as errors; package builds (`pip install .`) do not. Only the builds that
# make the module are told where Python and pybind11 are (CMake warns of settings a build does not use).
configure = cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=$(2) -DPALLACORDE_WERROR=ON $(3) >/dev/null
WITH_PYTHON = -DPython_EXECUTABLE=$(VENV_PYTHON) -Dpybind11_DIR="$$($(VENV_PYTHON) -m pybind11 --cmakedir)"
WITHOUT_PYTHON = -DPALLACORDE_BUILD_PYTHON=OFF

# The last line of each stage of `make test`: when the stage passed, counted from the start of the run.
stage_passed = @echo "== $@ passed$${TEST_STARTED:+, $$(( $$(date +%s) - TEST_STARTED )) s into make test}"

# The Python tests run on several processes (pytest-xdist); each case that needs a fresh interpreter starts one.
PYTEST = $(VENV_PYTHON) -m pytest -q -n $(JOBS) --dist worksteal tests/python

# The debug builds run the self-checks that rebuild kept state and compare it as well (src/self_check.hpp).
EXPENSIVE := -DPALLACORDE_EXPENSIVE_CHECKS=ON

bootstrap:
	@./scripts/bootstrap.sh

configure: bootstrap
	$(call configure,build,RelWithDebInfo,$(WITH_PYTHON))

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
	$(stage_passed)

# One AddressSanitizer+UBSan build serves the C++ tests and the Python tests; the module comes first, so that the
# Python tests can start while the C++ tests are built.
module-asan: bootstrap
	$(call configure,build-asan,Debug,$(EXPENSIVE) -DPALLACORDE_SANITIZE=address -DPALLACORDE_BUILD_BENCH=OFF $(WITH_PYTHON))
	cmake --build build-asan -j $(JOBS) --target _pallacorde

build-asan: module-asan
	cmake --build build-asan -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir build-asan -j $(JOBS) --output-on-failure
	$(stage_passed)

test-tsan: bootstrap
	$(call configure,build-tsan,Debug,$(EXPENSIVE) -DPALLACORDE_SANITIZE=thread -DPALLACORDE_BUILD_BENCH=OFF $(WITHOUT_PYTHON))
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan -j $(JOBS) --output-on-failure
	$(stage_passed)

test-python: module
	$(PYTEST)
	$(stage_passed)

# The Python tests against the AddressSanitizer+UBSan build of the module. The interpreter is not instrumented, so
# the sanitizer runtimes are preloaded into it (and, through the environment, into the interpreters the tests start).
ASAN_PRELOAD = $(shell $(CXX) -print-file-name=libasan.so):$(shell $(CXX) -print-file-name=libubsan.so)

test-python-asan: module-asan
	LD_PRELOAD=$(ASAN_PRELOAD) PYTHONPATH=$(CURDIR)/build-asan/python \
		ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		$(PYTEST)
	$(stage_passed)

# The library as outside C++ projects take it in: installed and found by find_package, and as a subproject.
test-consumer: build
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) tests/consumer/check.sh build build-consumer
	$(stage_passed)

# The library built by clang, whose thread-safety analysis checks the lock rules written into the code; GCC stays
# the main compiler. Its compile commands serve the lint as well.
test-thread-safety: bootstrap
	$(call configure,build-clang,Debug,$(EXPENSIVE) -DCMAKE_CXX_COMPILER=clang++ -DPALLACORDE_BUILD_TESTS=OFF \
		-DPALLACORDE_BUILD_BENCH=OFF $(WITHOUT_PYTHON))
	cmake --build build-clang -j $(JOBS) --target pallacorde

# clang-tidy over the library's and the module's sources with the checks of .clang-tidy, every finding an error. The
# patterns are matched against the sources' full paths; the module's are read from the main build's compile commands.
LINT_SOURCES := '$(CURDIR)/src/'
LINT_MODULE_SOURCES := '$(CURDIR)/python/'

lint: test-thread-safety configure
	{ run-clang-tidy -p build-clang -j $(JOBS) -quiet $(LINT_SOURCES) && \
		run-clang-tidy -p build -j $(JOBS) -quiet $(LINT_MODULE_SOURCES); } >build-clang/lint.log 2>&1 || \
		{ grep -v -E '^(clang-tidy|[0-9]+ warnings? generated|Suppressed [0-9]+ warnings|Use -header-filter)' \
			build-clang/lint.log; exit 1; }
	$(stage_passed)

# Everything CI runs. The stages run at once, each in its own build tree, every one to its end (a failed stage
# fails the run); each stage's output is printed whole when it ends. The stages share the machine's cores.
STAGES := test-python-asan test-asan test-tsan lint test-cpp test-python test-consumer
STAGE_JOBS := $(shell n=$$(( $(JOBS) / 2 )); echo $$(( n > 2 ? n : 2 )))

test:
	@export TEST_STARTED=$$(date +%s); \
	$(MAKE) --no-print-directory --keep-going --output-sync=target -j $(words $(STAGES)) JOBS=$(STAGE_JOBS) \
		$(STAGES); status=$$?; \
	echo "make test: $$( [ $$status -eq 0 ] && echo passed || echo FAILED ) in $$(( $$(date +%s) - TEST_STARTED )) s"; \
	exit $$status

BENCH_TARGETS := $(basename $(notdir $(wildcard bench/bench_*.cpp)))

bench: module
	cmake --build build -j $(JOBS) --target $(BENCH_TARGETS)
	@for b in build/bench_*; do [ -x "$$b" ] && { echo "== $$(basename $$b)"; "$$b" --benchmark_min_time=0.2 || exit 1; }; done
	@for b in bench/bench_*.py; do [ -f "$$b" ] && { echo "== $$(basename $$b)"; $(VENV_PYTHON) "$$b" || exit 1; }; done; true

clean:
	rm -rf build build-*
