# The front door. `make` builds Release into build/, `make test` runs the test suite,
# `make bench` runs the benchmarks and prints their summary.
# Each target first checks for what it needs (scripts/ensure-deps.sh).

CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DNOLTCRYPT_WERROR=ON
endif

.PHONY: all build test test-large bench clean

all: build

build:
	@scripts/ensure-deps.sh build test bench
	cmake --preset release $(CMAKE_FLAGS)
	cmake --build --preset release

test: build
	ctest --preset release

# Round trips of texts past 2 GiB: about 7 GiB of memory.
test-large: build
	ctest --preset release-large

# Override BENCH_ARGS to pick benchmarks or change repetitions, e.g.
#   make bench BENCH_ARGS='--benchmark_filter=base64/ --benchmark_repetitions=3'
BENCH_JSON := build-bench/bench.json
# Repetitions are interleaved at random so that a burst of load elsewhere on the machine
# lands on both sides of a ratio rather than on one benchmark.
BENCH_ARGS ?= --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
              --benchmark_min_time=0.2 --benchmark_enable_random_interleaving=true
bench:
	@scripts/ensure-deps.sh build bench
	cmake --preset bench $(CMAKE_FLAGS)
	cmake --build --preset bench
	build-bench/bench/noltcrypt_bench --benchmark_out=$(BENCH_JSON) \
	  --benchmark_out_format=json $(BENCH_ARGS)
	python3 bench/summary.py $(BENCH_JSON)

clean:
	rm -rf build build-*
