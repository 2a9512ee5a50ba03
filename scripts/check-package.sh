#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# For CI, as root: installs the Debian package that `make package` built onto this machine,
# runs the demo from PATH, builds examples/consumer against the system install through the
# CMake package and pkg-config, and removes the package again.
# Usage: scripts/check-package.sh BUILD_DIR   (the directory `make package` wrote the .deb to)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: scripts/check-package.sh BUILD_DIR}
fail() { echo "check-package: $*" >&2; exit 1; }
step() { printf '\n== %s\n' "$*"; }

[ "$(id -u)" -eq 0 ] || fail "must run as root: it installs and removes a system package"
version=$(sed -n 's/^#define NOLTCRYPT_VERSION "\(.*\)"$/\1/p' "$src/pkg/noltcrypt/include/noltcrypt/noltcrypt.hpp")
deb=$(cd "$build" && pwd)/noltcrypt_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb; run make package"

step "contents of $(basename "$deb")"
dpkg-deb --field "$deb" Package Version Depends
contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's|^\./|/|')
echo "$contents" | grep -v '/$'
for want in '/usr/include/noltcrypt/noltcrypt.hpp' '/usr/lib/.*libnoltcrypt\.(a|so)$' \
  '/usr/lib/.*/cmake/noltcrypt/noltcryptConfig\.cmake$' \
  '/usr/lib/.*/cmake/noltcrypt/noltcryptConfigVersion\.cmake$' \
  '/usr/lib/.*/pkgconfig/noltcrypt\.pc$'; do
  echo "$contents" | grep -Eq "$want" || fail "package lacks $want"
done
dpkg-deb --field "$deb" Depends | grep -q 'libssl3' || fail "no dependency on libssl3"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "package version is not $version"
has_demo=no
if echo "$contents" | grep -qx '/usr/bin/noltcrypt-demo'; then has_demo=yes; fi
if [ -e "$build/noltcrypt-demo" ] || [ -e "$build/demo/noltcrypt-demo" ]; then
  [ "$has_demo" = yes ] || fail "noltcrypt-demo was built but is not in the package"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/noltcrypt-package.XXXXXX")
installed=no
cleanup() {
  if [ "$installed" = yes ]; then apt-get remove -y -qq noltcrypt >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

step "apt-get install"
export DEBIAN_FRONTEND=noninteractive
if dpkg -s noltcrypt >/dev/null 2>&1; then fail "noltcrypt is already installed here"; fi
apt-get install -y -qq "$deb" >/dev/null
installed=yes
dpkg -s noltcrypt | grep -E '^(Status|Version):'

if [ "$has_demo" = yes ]; then
  step "noltcrypt-demo from PATH: $(command -v noltcrypt-demo)"
  out=$(NOLTCRYPT_KEY=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n') noltcrypt-demo)
  echo "$out"
  [ -n "$out" ] || fail "noltcrypt-demo printed nothing"
  if grep -q '^Error' <<<"$out"; then fail "noltcrypt-demo failed"; fi
else
  step "noltcrypt-demo: not in this build, skipped"
fi

step "consumer via find_package against the system install"
cmake -S "$src/examples/consumer" -B "$work/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
grep -E '^noltcrypt_DIR:' "$work/cmake/CMakeCache.txt"
grep -q '^noltcrypt_DIR:PATH=/usr/lib/' "$work/cmake/CMakeCache.txt" || fail "did not use /usr"
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"

step "consumer via pkg-config against the system install"
static_flag=
if echo "$contents" | grep -Eq 'libnoltcrypt\.a$'; then static_flag=--static; fi
pc_flags=$(pkg-config $static_flag --cflags --libs noltcrypt)
echo "pkg-config $static_flag --cflags --libs noltcrypt: $pc_flags"
# shellcheck disable=SC2086  # the flags are meant to split
"${CXX:-c++}" -std=c++20 -o "$work/consumer-pc" "$src/examples/consumer/main.cpp" $pc_flags
"$work/consumer-pc"

step "apt-get remove"
apt-get remove -y -qq noltcrypt >/dev/null
installed=no
if dpkg -s noltcrypt 2>/dev/null | grep -q '^Status: install ok installed'; then
  fail "noltcrypt still installed"
fi
[ ! -e /usr/include/noltcrypt/noltcrypt.hpp ] || fail "header left behind"
step "check-package: the package installs, works and removes cleanly"
