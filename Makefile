# The front door. `make` builds Release into build/, `make test` runs the test suite.
# Each target first checks for what it needs (scripts/ensure-deps.sh).

CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DNOLTCRYPT_WERROR=ON
endif

.PHONY: all build test test-large clean

all: build

build:
	@scripts/ensure-deps.sh build test
	cmake --preset release $(CMAKE_FLAGS)
	cmake --build --preset release

test: build
	ctest --preset release

# Round trips of texts past 2 GiB: about 7 GiB of memory.
test-large: build
	ctest --preset release-large

clean:
	rm -rf build build-*
