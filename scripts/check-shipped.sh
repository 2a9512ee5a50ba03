#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that an installed noltcrypt ships the interface and nothing more:
#  - the one public header, which compiles alone from the prefix and pulls in no OpenSSL header;
#  - no test-only code (namespace noltcrypt::testing, or a name matching a seam below) in any
#    installed library or program, static or shared, exported or not;
#  - a shared library exports only names declared in the public header.
# Usage: scripts/check-shipped.sh PREFIX...   checks installed trees
#        scripts/check-shipped.sh             builds and installs this tree, static and shared
#                                              (no tests), and checks both
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
cxx=${CXX:-c++}
public=include/noltcrypt/noltcrypt.hpp

# Test-only code goes in namespace noltcrypt::testing or has a name ending in ForTest(ing);
# a seam that once shipped is named here too, wherever it might move.
test_only_re='noltcrypt::([A-Za-z0-9_]+::)*testing::|[A-Za-z0-9_]*(ForTest|ForTesting|EncryptWithNonceSource)[A-Za-z0-9_]*'

failures=0
fail() {
  echo "check-shipped: $*" >&2
  failures=$((failures + 1))
}

is_elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }

check_headers() {  # PREFIX
  local prefix=$1 extra deps
  extra=$(find "$prefix" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.hh' \) -printf '%P\n' |
    grep -vxF "$public" || true)
  [ -z "$extra" ] || fail "$prefix: headers besides the public one: $(echo "$extra" | tr '\n' ' ')"
  [ -f "$prefix/$public" ] || { fail "$prefix: no $public"; return; }
  # What the public header includes must be the standard library only.
  if ! deps=$(echo '#include <noltcrypt/noltcrypt.hpp>' |
    "$cxx" -std=c++20 -x c++ -fsyntax-only -M -I "$prefix/include" - 2>&1); then
    fail "$prefix: the public header does not compile alone: $deps"
    return
  fi
  deps=$(tr -s ' \\\n' '\n' <<<"$deps" | grep '^/' | sort -u)
  extra=$(echo "$deps" | grep -E "/openssl/|^$src/" || true)
  [ -z "$extra" ] || fail "$prefix: the public header pulls in $(head -n 3 <<<"$extra" | tr '\n' ' ')..."
}

check_test_only() {  # PREFIX: every library and program, every symbol table
  local prefix=$1 file found
  while IFS= read -r -d '' file; do
    case "$file" in
      *.a) ;;
      *) is_elf "$file" || continue ;;
    esac
    # All symbols, local ones too: hidden code ships as much as exported code does.
    found=$(nm -C "$file" 2>/dev/null | cut -d' ' -f3- | grep -E "$test_only_re" | sort -u || true)
    [ -z "$found" ] ||
      fail "$file: $(wc -l <<<"$found") test-only symbols, such as"$'\n'"$(head -n 3 <<<"$found" | cut -c1-160)"
  done < <(find "$prefix" -type f -print0)
  if grep -rl noltcrypt_internal "$prefix" >/dev/null; then
    fail "$prefix: installed files name the internal target noltcrypt_internal"
  fi
}

# Every exported noltcrypt name must be declared in the public header: each part of its
# qualified name (noltcrypt::Sealer::Open: Sealer, Open) must appear in the header's code.
check_exports() {  # SHARED_LIBRARY HEADER
  local so=$1 header=$2 code sym name part parts bad=""
  code=$("$cxx" -std=c++20 -x c++ -fpreprocessed -dD -E "$header" 2>/dev/null)
  while IFS= read -r sym; do
    name=${sym#* for }  # vtable for X, typeinfo for X, guard variable for X
    [[ $name == noltcrypt::* ]] || continue
    # Drop the parameter list, then template arguments.
    name=$(sed -E 's/\[abi:[^]]*\]//g; s/\(.*//; :a; s/<[^<>]*>//; ta' <<<"${name#noltcrypt::}")
    read -r -a parts <<<"${name//::/ }"
    for part in "${parts[@]}"; do
      part=${part#\~}
      if [[ $part == operator* ]]; then
        grep -qF -- "$part" <<<"$code" || bad+="$sym"$'\n'
      else
        grep -qw -- "$part" <<<"$code" || bad+="$sym"$'\n'
      fi
    done
  done < <(nm -D --defined-only -C "$so" | cut -d' ' -f3- | grep 'noltcrypt::')
  [ -z "$bad" ] || fail "$so exports names the public header does not declare:"$'\n'"$(sort -u <<<"$bad" | sed '/^$/d')"
}

check_prefix() {  # PREFIX
  local prefix=$1 so
  echo "check-shipped: $prefix"
  check_headers "$prefix"
  check_test_only "$prefix"
  while IFS= read -r -d '' so; do
    check_exports "$so" "$prefix/$public"
  done < <(find "$prefix" -type f -name 'libnoltcrypt.so*' -print0)
}

if [ $# -eq 0 ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/noltcrypt-shipped.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  for kind in static shared; do
    shared=OFF
    [ "$kind" = shared ] && shared=ON
    # shellcheck disable=SC2086  # the extra flags are meant to split
    cmake -S "$src" -B "$work/build-$kind" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_SHARED_LIBS=$shared -DNOLTCRYPT_BUILD_TESTS=OFF \
      ${NOLTCRYPT_CMAKE_FLAGS:-} >/dev/null
    cmake --build "$work/build-$kind" -j "${JOBS:-$(nproc)}" >/dev/null
    cmake --install "$work/build-$kind" --prefix "$work/prefix-$kind" >/dev/null
    set -- "$@" "$work/prefix-$kind"
  done
fi

for prefix in "$@"; do check_prefix "$prefix"; done
if [ "$failures" -ne 0 ]; then
  echo "check-shipped: $failures problem(s)" >&2
  exit 1
fi
echo "check-shipped: only the public interface is installed"
