#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Proves each way a project can use noltcrypt: installs static and shared builds into
# temporary prefixes and builds and runs examples/consumer against each through the CMake
# package and through pkg-config; then builds it with noltcrypt as a subproject, through
# add_subdirectory and through FetchContent. The shared build also runs the tests that use
# the shared library itself: the built commands and the dlclose test (the other tests link a
# static copy of the library there, the same code the release suite has already run).
# Each installed tree must ship only the public interface (scripts/check-shipped.sh).
# Usage: scripts/check-consumers.sh   (needs cmake, ninja, a C++ compiler, pkg-config)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/noltcrypt-consumers.XXXXXX")
trap 'rm -rf "$work"' EXIT
jobs=${JOBS:-$(nproc)}
cxx=${CXX:-c++}
version=$(cmake -P "$src/cmake/NoltcryptVersion.cmake")

step() { printf '\n== %s\n' "$*"; }
fail() { echo "check-consumers: $*" >&2; exit 1; }
run_consumer() {  # BINARY: must print the round trip
  local out
  out=$("$1") || fail "$1 failed"
  echo "$out"
  [[ $out == "noltcrypt "*" -> hello, consumer" ]] || fail "$1: unexpected output"
}

check_installed_tree() {  # PREFIX KIND; sets libdir
  local prefix=$1 kind=$2
  libdir=$(cd "$prefix" && find . -name noltcrypt.pc -printf '%h\n' | sed 's|^\./||; s|/pkgconfig$||')
  [ -n "$libdir" ] || fail "no noltcrypt.pc under $prefix"
  # Nothing may point back into the source or build trees.
  if grep -rlF -e "$src" -e "$work/build-" "$prefix"; then fail "build paths in installed files"; fi
  if [ "$kind" = shared ]; then
    local so soname
    so=$(find "$prefix/$libdir" -name 'libnoltcrypt.so.*.*.*')
    soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    echo "$so: SONAME $soname"
    [ -e "$prefix/$libdir/$soname" ] || fail "no $soname symlink"
  fi
}

for kind in static shared; do
  prefix=$work/prefix-$kind
  shared=OFF tests=OFF
  if [ "$kind" = shared ]; then shared=ON tests=ON; fi

  step "$kind: build and install into $prefix"
  # shellcheck disable=SC2086  # the extra flags are meant to split
  cmake -S "$src" -B "$work/build-$kind" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=$shared -DNOLTCRYPT_BUILD_TESTS=$tests ${NOLTCRYPT_CMAKE_FLAGS:-} >/dev/null
  cmake --build "$work/build-$kind" -j "$jobs"
  if [ "$tests" = ON ]; then
    ctest --test-dir "$work/build-$kind" --output-on-failure -j "$jobs" \
      -L 'cli|demo' --no-tests=error | tail -n 3
    ctest --test-dir "$work/build-$kind" --output-on-failure -R '^Dlclose\.' \
      --no-tests=error | tail -n 3
  fi
  cmake --install "$work/build-$kind" --prefix "$prefix" >/dev/null
  check_installed_tree "$prefix" "$kind"
  "$src/scripts/check-shipped.sh" "$prefix"
  if [ -e "$work/build-$kind/noltcrypt-demo" ] || [ -e "$work/build-$kind/demo/noltcrypt-demo" ]; then
    [ -x "$prefix/bin/noltcrypt-demo" ] || fail "noltcrypt-demo was built but not installed"
    NOLTCRYPT_KEY=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n') "$prefix/bin/noltcrypt-demo" |
      grep -q . || fail "installed noltcrypt-demo printed nothing"
  fi

  step "$kind: find_package"
  cmake -S "$src/examples/consumer" -B "$work/consumer-cmake-$kind" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/consumer-cmake-$kind"
  run_consumer "$work/consumer-cmake-$kind/consumer"

  step "$kind: pkg-config"
  pc_version=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --modversion noltcrypt)
  [ "$pc_version" = "$version" ] || fail "noltcrypt.pc says $pc_version, the header $version"
  # The plain line must work for either kind alone; --static is the usual one for static.
  pc_lines=("")
  [ "$kind" = static ] && pc_lines+=(--static)
  for pc_flag in "${pc_lines[@]}"; do
    # shellcheck disable=SC2086  # no flag is an empty word, not ""
    pc_flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config $pc_flag --cflags --libs noltcrypt)
    echo "pkg-config${pc_flag:+ $pc_flag} --cflags --libs noltcrypt: $pc_flags"
    # shellcheck disable=SC2086  # the flags are meant to split
    "$cxx" -std=c++20 -o "$work/consumer-pc-$kind" "$src/examples/consumer/main.cpp" $pc_flags \
      -Wl,-rpath,"$prefix/$libdir"
    run_consumer "$work/consumer-pc-$kind"
  done

  if [ "$kind" = static ]; then
    # The header's own diagnostics are that one line; the consumer's uses of it fail after.
    step "$kind: a C++17 consumer gets one line from the header"
    cflags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags noltcrypt)
    # shellcheck disable=SC2086  # the flags are meant to split
    if out=$("$cxx" -std=c++17 -fsyntax-only "$src/examples/consumer/main.cpp" $cflags 2>&1); then
      fail "examples/consumer/main.cpp compiled as C++17"
    fi
    echo "$out"
    header_errors=$(grep -E 'noltcrypt\.hpp:[0-9]+:[0-9]+: (fatal )?error:' <<<"$out" || true)
    if [ "$(grep -c . <<<"$header_errors")" -ne 1 ] ||
      ! grep -qF 'noltcrypt needs C++20 (-std=c++20)' <<<"$header_errors" ||
      [ "$(grep -m1 'error:' <<<"$out")" != "$header_errors" ]; then
      fail "a C++17 consumer does not get the one line first, and only it, from the header"
    fi
  fi
done

# A parent project that carries noltcrypt in its own tree. It must get noltcrypt::noltcrypt
# and none of noltcrypt's tests or install rules.
for how in add_subdirectory FetchContent; do
  step "subproject via $how"
  parent=$work/parent-$how
  mkdir -p "$parent"
  if [ "$how" = add_subdirectory ]; then
    use="add_subdirectory(\"$src\" noltcrypt)"
  else
    use="include(FetchContent)
FetchContent_Declare(noltcrypt SOURCE_DIR \"$src\")
FetchContent_MakeAvailable(noltcrypt)"
  fi
  cat >"$parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(parent LANGUAGES CXX)
$use
add_executable(consumer "$src/examples/consumer/main.cpp")
target_link_libraries(consumer PRIVATE noltcrypt::noltcrypt)
install(TARGETS consumer)
CMAKE
  # Warnings are errors here too when they are for the tree (CI): the library then compiles
  # as in the release tree, and ccache, where CI uses it, has it already.
  cmake -S "$parent" -B "$parent/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    ${NOLTCRYPT_WERROR:+-DNOLTCRYPT_WERROR=$NOLTCRYPT_WERROR} >/dev/null
  if cmake --build "$parent/build" --target help | grep -E 'noltcrypt_[a-z_]*tests'; then
    fail "$how: noltcrypt's tests are built inside a parent project"
  fi
  cmake --build "$parent/build" -j "$jobs"
  run_consumer "$parent/build/consumer"
  cmake --install "$parent/build" --prefix "$parent/prefix" >/dev/null
  [ "$(cd "$parent/prefix" && find . -type f)" = "./bin/consumer" ] ||
    fail "$how: the parent's install carries noltcrypt files"
done

step "check-consumers: all ways work"
