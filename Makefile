# The front door. `make` builds Release into build/, `make test` runs the test suite.
# Each target first checks for what it needs (scripts/ensure-deps.sh).

CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DNOLTCRYPT_WERROR=ON
endif

.PHONY: all build test test-large test-asan test-tsan fuzz clean

all: build

build:
	@scripts/ensure-deps.sh build test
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
FUZZ_TARGETS := decrypt_fuzz base64_fuzz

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

clean:
	rm -rf build build-*
