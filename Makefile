# SPDX-License-Identifier: Apache-2.0
# The front door. `make` builds Release into build/, `make run` builds and runs the demo only,
# `make python` builds the Python module into build/python/, `make test` runs the test
# suite, `make bench` runs the benchmarks, prints their summary and draws their picture.
# Each target first checks for what it needs (scripts/ensure-deps.sh).

# Warnings are errors under CI=true: every preset reads NOLTCRYPT_WERROR from the environment
# (CMakePresets.json), and the configure steps that use no preset get it as a flag.
# CMAKE_FLAGS adds your own -D options to every configure step.
ifeq ($(CI),true)
export NOLTCRYPT_WERROR := ON
endif
CMAKE_FLAGS ?=
# ctest runs tests side by side, one per CPU; those that must have the machine to themselves
# say so (RUN_SERIAL, tests/CMakeLists.txt). CTEST_PARALLEL_LEVEL=1 runs one at a time.
export CTEST_PARALLEL_LEVEL ?= $(shell nproc)
PLAIN_CMAKE_FLAGS = $(CMAKE_FLAGS) $(if $(NOLTCRYPT_WERROR),-DNOLTCRYPT_WERROR=$(NOLTCRYPT_WERROR))

.PHONY: all build python test test-release test-large test-asan test-tsan fuzz run bench \
        bench-postgres bench-python bench-window clean package check-install check-shipped \
        check-package lint

all: build

build:
	@scripts/ensure-deps.sh build cli test python
	cmake --preset release $(CMAKE_FLAGS)
	cmake --build --preset release

# The Python package, laid out in build/python/noltcrypt as it installs:
#   PYTHONPATH=build/python /usr/bin/python3 -c 'import noltcrypt'
python:
	@scripts/ensure-deps.sh build python
	cmake --preset release $(CMAKE_FLAGS)
	cmake --build --preset release --target noltcrypt_python

# The release suite, then the same suite under ASan + UBSan, then the threaded tests under TSan:
# each is a workflow preset (configure, build, test: CMakePresets.json). A workflow takes no
# -D options, so CMAKE_FLAGS, when given, are set by a configure step before it.
test:
	@set -e; for suite in release asan tsan; do \
	  $(MAKE) --no-print-directory test-$$suite; \
	done

# The release suite includes the PostgreSQL extension's tests (label postgres), so it asks for
# the extension: a tree configured without PostgreSQL's headers fails here instead of leaving
# them out.
test-release test-asan test-tsan: test-%:
	@scripts/ensure-deps.sh build cli test $(if $(filter release,$*),postgres python,fuzz)
	$(if $(filter release,$*),cmake --preset release -DNOLTCRYPT_BUILD_POSTGRES=ON $(CMAKE_FLAGS) >/dev/null,$(if $(strip $(CMAKE_FLAGS)),cmake --preset $* $(CMAKE_FLAGS) >/dev/null))
	cmake --workflow --preset $*

# Each fuzz target for FUZZ_SECONDS, from a copy of its committed seed corpus. The targets are
# the ones fuzz/CMakeLists.txt lists in build-fuzz/fuzz/targets.txt.
FUZZ_SECONDS ?= 60

fuzz:
	@scripts/ensure-deps.sh build fuzz
	cmake --preset fuzz $(CMAKE_FLAGS)
	cmake --build --preset fuzz
	@# One target per CPU at a time: each fuzzer is one process on one core, so on a small
	@# machine the targets take turns and each still gets its FUZZ_SECONDS of a whole core.
	@xargs -P "$$(nproc)" -I{} scripts/fuzz-one.sh {} $(FUZZ_SECONDS) < build-fuzz/fuzz/targets.txt

# Round trips of texts past 2 GiB: about 9 GiB of memory (8.7 GiB peak measured).
test-large: build
	ctest --preset release-large

# Builds the library and the demo only, with only the packages they need, and runs the demo
# once: a build/ not configured yet is configured without the tests and the shell command
# (`make` and `make test` turn them on again). Without NOLTCRYPT_KEY it makes a throwaway
# random 32-byte key for this run only. The trailing echo ends the demo's last line, which has
# no line feed of its own.
run:
	@scripts/ensure-deps.sh build
	[ -f build/build.ninja ] || cmake --preset release -DNOLTCRYPT_BUILD_TESTS=OFF \
	  -DNOLTCRYPT_BUILD_CLI=OFF -DNOLTCRYPT_BUILD_PYTHON=OFF $(CMAKE_FLAGS)
	cmake --build --preset release --target noltcrypt-demo
	@if [ -z "$${NOLTCRYPT_KEY+set}" ]; then \
	  echo "make run: NOLTCRYPT_KEY is not set; this run uses a throwaway random 32-byte key" >&2; \
	  NOLTCRYPT_KEY=$$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n') build/noltcrypt-demo; \
	else \
	  build/noltcrypt-demo; \
	fi; echo

# Installs static and shared builds into temporary prefixes and builds examples/consumer
# against them (CMake package, pkg-config), and as an add_subdirectory/FetchContent subproject.
check-install:
	@scripts/ensure-deps.sh build cli test package
	NOLTCRYPT_CMAKE_FLAGS="$(PLAIN_CMAKE_FLAGS)" scripts/check-consumers.sh

# What check-install checks of each installed tree, on its own: static and shared builds of
# the library and the commands (no tests), installed into temporary prefixes, may hold no
# test-only code and no private header, and the shared library exports only the public header.
check-shipped:
	@scripts/ensure-deps.sh build cli
	NOLTCRYPT_CMAKE_FLAGS="$(PLAIN_CMAKE_FLAGS)" scripts/check-shipped.sh

# The Debian packages, in build-package/, built with Debian's compiler and linker flags
# (dpkg-buildflags: all hardening, no build paths in the binaries). The Python extension is
# a CMake MODULE, linked with the module flags.
DEB_FLAGS := DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package:
	@scripts/ensure-deps.sh build cli package postgres python
	cmake --preset package $(CMAKE_FLAGS) \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CXXFLAGS) $$($(DEB_FLAGS) CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" \
	  -DCMAKE_MODULE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)"
	cmake --build --preset package
	cpack --preset package

# Checks the packages with lintian, installs them on this machine, uses them, removes them:
# for CI, as root. Also checks that every source file carries its license line.
check-package: package
	scripts/check-spdx.sh
	scripts/check-package.sh build-package

lint:
	@scripts/ensure-deps.sh build cli test python lint
	cmake --preset release $(CMAKE_FLAGS) >/dev/null
	scripts/lint.sh build
	scripts/check-spdx.sh
	scripts/check-engine-room.sh

# Override BENCH_ARGS to pick benchmarks or change repetitions, e.g.
#   make bench BENCH_ARGS='--benchmark_filter=base64/ --benchmark_repetitions=3'
BENCH_JSON := build-bench/bench.json
# Repetitions are interleaved at random so that a burst of load elsewhere on the machine
# lands on both sides of a ratio rather than on one benchmark.
BENCH_ARGS ?= --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
              --benchmark_min_time=0.2 --benchmark_enable_random_interleaving=true
# Debian's python3 is the one that has python3-matplotlib, whatever python3 PATH finds first.
BENCH_PYTHON ?= $(firstword $(wildcard /usr/bin/python3) python3)
bench:
	@scripts/ensure-deps.sh build bench postgres python
	cmake --preset bench $(CMAKE_FLAGS)
	cmake --build --preset bench
	build-bench/bench/noltcrypt_bench --benchmark_out=$(BENCH_JSON) \
	  --benchmark_out_format=json $(BENCH_ARGS)
	$(BENCH_PYTHON) bench/summary.py $(BENCH_JSON) > build-bench/summary.md
	@cat build-bench/summary.md
	$(BENCH_PYTHON) bench/plot.py $(BENCH_JSON) build-bench/throughput.svg
	bench/postgres_bench.sh build-bench $(PG_BENCH_ARGS) --json build-bench/postgres.json \
	  > build-bench/postgres.md
	@cat build-bench/postgres.md
	$(MAKE) --no-print-directory bench-python

# The PostgreSQL extension's benchmark alone, e.g. make bench-postgres PG_BENCH_ARGS='--rows 100000'
# (BENCH_PG_CPUS=8-13 pins its server).
PG_BENCH_ARGS ?=
bench-postgres:
	@scripts/ensure-deps.sh build cli postgres
	cmake --preset bench $(CMAKE_FLAGS)
	cmake --build --preset bench --target noltcrypt_postgres
	bench/postgres_bench.sh build-bench $(PG_BENCH_ARGS) --json build-bench/postgres.json \
	  > build-bench/postgres.md
	@cat build-bench/postgres.md

# The Python module against pyca's AESGCM and Fernet (bench/python_bench.py), with the
# package pip-installed into a venv of Debian's python3, as a user installs it. Its rows pin
# themselves to the least busy CPUs of the set this runs on (taskset -c ... make bench-python).
PYTHON_BENCH_VENV := build-bench/python-venv
bench-python:
	@scripts/ensure-deps.sh build python
	$(BENCH_PYTHON) -m venv --system-site-packages $(PYTHON_BENCH_VENV)
	$(PYTHON_BENCH_VENV)/bin/pip install --quiet --no-build-isolation --no-index --no-cache-dir \
	  --force-reinstall --no-deps ./python
	cd build-bench && python-venv/bin/python ../bench/python_bench.py \
	  --json python-bench.json > python-summary.md
	@cat build-bench/python-summary.md

# The library's window size: one build per size, then the 1 MiB round trip of each in turn,
# interleaved (bench/window_sweep.py), e.g. make bench-window WINDOW_REPETITIONS=5
WINDOW_KIBS ?= 8 16 32 64
WINDOW_REPETITIONS ?= 15
bench-window:
	@scripts/ensure-deps.sh build bench
	@set -e; for k in $(WINDOW_KIBS); do \
	  cmake -S . -B build-window-$$k -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DNOLTCRYPT_BUILD_BENCHMARKS=ON -DNOLTCRYPT_BUILD_TESTS=OFF -DNOLTCRYPT_BUILD_DEMO=OFF \
	    -DNOLTCRYPT_INSTALL=OFF -DNOLTCRYPT_WINDOW_KIB=$$k $(PLAIN_CMAKE_FLAGS) >/dev/null; \
	  cmake --build build-window-$$k; \
	done
	$(BENCH_PYTHON) bench/window_sweep.py --repetitions $(WINDOW_REPETITIONS) \
	  $(foreach k,$(WINDOW_KIBS),$(k)=build-window-$(k)/bench/noltcrypt_bench)

clean:
	rm -rf build build-*
