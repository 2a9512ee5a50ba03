# The front door. `make` builds Release into build/, `make test` runs the test suite.
# Each target first checks for what it needs (scripts/ensure-deps.sh).

CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DNOLTCRYPT_WERROR=ON
endif

.PHONY: all build test test-large run clean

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

# Runs the demo once. Without NOLTCRYPT_KEY it makes a throwaway random 32-byte key for this
# run only. The trailing echo ends the demo's last line, which has no line feed of its own.
run: build
	@if [ -z "$${NOLTCRYPT_KEY+set}" ]; then \
	  echo "make run: NOLTCRYPT_KEY is not set; this run uses a throwaway random 32-byte key" >&2; \
	  NOLTCRYPT_KEY=$$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n') build/noltcrypt-demo; \
	else \
	  build/noltcrypt-demo; \
	fi; echo

clean:
	rm -rf build build-*
