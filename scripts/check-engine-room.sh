#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when code outside the library's engine room (pkg/noltcrypt/src/engine/) names
# OpenSSL: one of its identifiers (EVP_, OSSL_, ERR_, RAND_, OPENSSL_) or one of its headers,
# in the library's other sources, the public header, the commands (main.cpp, demo/, cli/) or
# their shared code (tools/common/), or in those rooms' build files. Comments and the texts
# of messages do not count: the compiler's preprocessor drops the comments, and literals are
# blanked before the search.
# Tests, benchmarks and fuzzers keep OpenSSL as their independent reference.
# Usage: scripts/check-engine-room.sh   (from make lint)
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${CXX:-g++}

mapfile -t files < <(git ls-files -- 'pkg/noltcrypt/src/*' 'pkg/noltcrypt/include/*' 'main.cpp' \
  'demo/*' 'cli/*' 'tools/common/*' | grep -E '\.(cpp|hpp|h)$' | grep -v '^pkg/noltcrypt/src/engine/')
status=0
for file in "${files[@]}"; do
  # -fpreprocessed: comments go, directives and code stay as written.
  named=$("$cxx" -w -fpreprocessed -dD -E -P -x c++ "$file" |
    sed -E "s/'(\\\\.|[^'\\\\])'/''/g; s/\"(\\\\.|[^\"\\\\])*\"/\"\"/g" |
    grep -E '\b(EVP|OSSL|ERR|RAND|OPENSSL)_[A-Za-z0-9_]*|#[[:space:]]*include[[:space:]]*<openssl/' ||
    true)
  if [ -n "$named" ]; then
    echo "check-engine-room: $file names OpenSSL outside pkg/noltcrypt/src/engine/:" >&2
    printf '  %s\n' "$named" >&2
    status=1
  fi
done
# The commands' and their shared code's build files link the library, never OpenSSL itself
# (the library's own CMake finds and orders it). Comments do not count.
mapfile -t build_files < <(git ls-files -- 'demo/CMakeLists.txt' 'cli/CMakeLists.txt' \
  'tools/common/CMakeLists.txt' 'demo/*.cmake' 'cli/*.cmake' 'tools/common/*.cmake')
for file in "${build_files[@]}"; do
  named=$(sed -E 's/#.*//' "$file" | grep -nEi 'openssl|libcrypto' || true)
  if [ -n "$named" ]; then
    echo "check-engine-room: $file names OpenSSL outside the library's build:" >&2
    printf '  %s\n' "$named" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "check-engine-room: OpenSSL is named in pkg/noltcrypt/src/engine/ only (${#files[@]} sources and ${#build_files[@]} build files checked)"
exit "$status"
