#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that what a make target needs is on this machine. As root it installs what is
# missing with apt-get; otherwise it prints the command to run and fails.
# Usage: scripts/ensure-deps.sh GROUP...   (groups: build test bench fuzz package lint)
set -euo pipefail

missing=()
want() { missing+=("$1"); }
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_glob() { compgen -G "$1" >/dev/null; }

cmake_ok() {
  have_cmd cmake || return 1
  local v
  v=$(cmake --version | sed -n 's/^cmake version \([0-9]*\.[0-9]*\).*/\1/p')
  [ "$(printf '%s\n3.25\n' "$v" | sort -V | head -n1)" = "3.25" ]
}

for group in "$@"; do
  case "$group" in
    build)
      cmake_ok || want cmake
      have_cmd ninja || want ninja-build
      have_cmd c++ || have_cmd g++ || want g++
      [ -e /usr/include/openssl/evp.h ] || want libssl-dev
      ;;
    test)
      [ -e /usr/include/gtest/gtest.h ] || want libgtest-dev
      [ -e /usr/include/nlohmann/json.hpp ] || want nlohmann-json3-dev
      [ -x /usr/bin/strace ] || want strace  # the demo's one-write-per-line test
      ;;
    bench)
      [ -e /usr/include/benchmark/benchmark.h ] || want libbenchmark-dev
      have_cmd python3 || want python3
      [ -e /usr/include/sodium.h ] || want libsodium-dev  # the peer row
      # The picture; Debian's own python3 finds it, whatever python3 comes first in PATH.
      [ -e /usr/lib/python3/dist-packages/matplotlib/__init__.py ] || want python3-matplotlib
      ;;
    fuzz)
      have_cmd clang++ || want clang
      have_glob '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' || want libclang-rt-14-dev
      ;;
    package)
      have_cmd dpkg-shlibdeps || want dpkg-dev
      have_cmd pkg-config || want pkg-config
      # CPack finds the ELF files for dpkg-shlibdeps with it.
      have_cmd file || want file
      ;;
    lint)
      have_cmd git || want git
      have_cmd clang-format-14 || want clang-format-14
      have_cmd clang-tidy-14 || want clang-tidy-14
      ;;
    *)
      echo "ensure-deps: unknown group '$group'" >&2
      exit 2
      ;;
  esac
done

[ ${#missing[@]} -eq 0 ] && exit 0

# Several groups may name the same package.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
if [ "$(id -u)" -eq 0 ] && have_cmd apt-get; then
  echo "ensure-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "ensure-deps: missing ${missing[*]}; install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
