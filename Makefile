# SPDX-License-Identifier: Apache-2.0
# The front door. `make` builds Release into build/, `make test` runs the test suite,
# `make bench` runs the benchmarks, prints their summary and draws their picture.
# Each target first checks for what it needs (scripts/ensure-deps.sh).

CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DNOLTCRYPT_WERROR=ON
endif

.PHONY: all build test test-large test-asan test-tsan fuzz run bench bench-window clean package check-install check-package lint

all: build

build:
	@scripts/ensure-deps.sh build test bench
	cmake --preset release $(CMAKE_FLAGS)
	cmake --build --preset release

# The release suite, then the same suite under ASan + UBSan, then the threaded tests under TSan.
test: build
	ctest --preset release
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan

test-asan:
	@scripts/ensure-deps.sh build test fuzz
	cmake --preset asan $(CMAKE_FLAGS)
	cmake --build --preset asan
	ctest --preset asan

test-tsan:
	@scripts/ensure-deps.sh build test fuzz
	cmake --preset tsan $(CMAKE_FLAGS)
	cmake --build --preset tsan
	ctest --preset tsan

# Each fuzz target for FUZZ_SECONDS, from a copy of its committed seed corpus.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := decrypt_fuzz base64_fuzz hex_fuzz duration_fuzz

fuzz:
	@scripts/ensure-deps.sh build fuzz
	cmake --preset fuzz $(CMAKE_FLAGS)
	cmake --build --preset fuzz
	@set -e; for t in $(FUZZ_TARGETS); do \
	  work=$$(mktemp -d); trap 'rm -rf "$$work"' EXIT; \
	  cp -r fuzz/corpus/$$t "$$work/corpus"; \
	  echo "fuzz: $$t for $(FUZZ_SECONDS) s"; \
	  dict=; [ -f fuzz/$$t.dict ] && dict=-dict=fuzz/$$t.dict; \
	  build-fuzz/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/$$t- $$dict "$$work/corpus"; \
	  rm -rf "$$work"; \
	done

# Round trips of texts past 2 GiB: about 7 GiB of memory.
test-large: build
	ctest --preset release-large

# Runs the demo once. Without NOLTCRYPT_KEY it makes a throwaway random 32-byte key for this
# run only. The trailing echo ends the demo's last line, which has no line feed of its own.
run: build
	@if [ -z "$${NOLTCRYPT_KEY+set}" ]; then \
	  echo "make run: NOLTCRYPT_KEY is not set; this run uses a throwaway random 32-byte key" >&2; \
	  NOLTCRYPT_KEY=$$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n') build/noltcrypt-demo; \
	else \
	  build/noltcrypt-demo; \
	fi; echo

# Installs static and shared builds into temporary prefixes and builds examples/consumer
# against them (CMake package, pkg-config), and as an add_subdirectory/FetchContent subproject.
check-install:
	@scripts/ensure-deps.sh build test package
	NOLTCRYPT_CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/check-consumers.sh

# The Debian package, in build-package/.
package:
	@scripts/ensure-deps.sh build package
	cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DNOLTCRYPT_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-package
	cd build-package && cpack

# Installs the package on this machine, uses it, removes it: for CI, as root.
check-package: package
	scripts/check-package.sh build-package

lint:
	@scripts/ensure-deps.sh build test lint
	cmake --preset release $(CMAKE_FLAGS) >/dev/null
	scripts/lint.sh build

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
	@scripts/ensure-deps.sh build bench
	cmake --preset bench $(CMAKE_FLAGS)
	cmake --build --preset bench
	build-bench/bench/noltcrypt_bench --benchmark_out=$(BENCH_JSON) \
	  --benchmark_out_format=json $(BENCH_ARGS)
	$(BENCH_PYTHON) bench/summary.py $(BENCH_JSON) > build-bench/summary.md
	@cat build-bench/summary.md
	$(BENCH_PYTHON) bench/plot.py $(BENCH_JSON) build-bench/throughput.svg

# The library's window size: one build per size, then the 1 MiB round trip of each in turn,
# interleaved (bench/window_sweep.py), e.g. make bench-window WINDOW_REPETITIONS=5
WINDOW_KIBS ?= 8 16 32 64
WINDOW_REPETITIONS ?= 15
bench-window:
	@scripts/ensure-deps.sh build bench
	@set -e; for k in $(WINDOW_KIBS); do \
	  cmake -S . -B build-window-$$k -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DNOLTCRYPT_BUILD_BENCHMARKS=ON -DNOLTCRYPT_BUILD_TESTS=OFF -DNOLTCRYPT_BUILD_DEMO=OFF \
	    -DNOLTCRYPT_INSTALL=OFF -DNOLTCRYPT_WINDOW_KIB=$$k $(CMAKE_FLAGS) >/dev/null; \
	  cmake --build build-window-$$k; \
	done
	$(BENCH_PYTHON) bench/window_sweep.py --repetitions $(WINDOW_REPETITIONS) \
	  $(foreach k,$(WINDOW_KIBS),$(k)=build-window-$(k)/bench/noltcrypt_bench)

clean:
	rm -rf build build-*
