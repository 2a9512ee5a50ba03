#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that what a make target needs is on this machine. As root it installs what is
# missing with apt-get; otherwise it prints the command to run and fails.
# Usage: scripts/ensure-deps.sh GROUP...
# Each make target names the groups it needs; a group is the lines of the table below that
# carry its name. To add a package, add a line.
set -euo pipefail -o noglob  # the table's patterns are for have_glob to expand

have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { [ -e "$1" ]; }
have_glob() { compgen -G "$1" >/dev/null; }
cmake_ok() {
  have_cmd cmake || return 1
  local v
  v=$(cmake --version | sed -n 's/^cmake version \([0-9]*\.[0-9]*\).*/\1/p')
  [ "$(printf '%s\n3.25\n' "$v" | sort -V | head -n1)" = "3.25" ]
}

# group    package              present when
table='
build      cmake                cmake_ok
build      ninja-build          have_cmd ninja
build      g++                  have_cmd g++
build      libssl-dev           have_file /usr/include/openssl/evp.h
cli        libcli11-dev         have_file /usr/include/CLI/CLI.hpp
cli        help2man             have_cmd help2man
cli        man-db               have_cmd man
test       libgtest-dev         have_file /usr/include/gtest/gtest.h
test       nlohmann-json3-dev   have_file /usr/include/nlohmann/json.hpp
test       strace               have_file /usr/bin/strace
python     python3-dev          have_glob /usr/include/python3.*/Python.h
python     pybind11-dev         have_file /usr/include/pybind11/pybind11.h
python     python3-pybind11     have_file /usr/lib/python3/dist-packages/pybind11/__init__.py
python     python3-setuptools   have_file /usr/lib/python3/dist-packages/setuptools/__init__.py
python     python3-wheel        have_file /usr/lib/python3/dist-packages/wheel/__init__.py
python     python3-pip          have_file /usr/lib/python3/dist-packages/pip/__init__.py
python     python3-venv         have_glob /usr/lib/python3.*/ensurepip/__init__.py
python     python3-build        have_file /usr/lib/python3/dist-packages/build/__init__.py
python     python3-pytest       have_file /usr/lib/python3/dist-packages/pytest/__init__.py
python     python3-cryptography have_file /usr/lib/python3/dist-packages/cryptography/__init__.py
python     python3-mypy         have_file /usr/lib/python3/dist-packages/mypy/__init__.py
bench      libbenchmark-dev     have_file /usr/include/benchmark/benchmark.h
bench      python3              have_cmd python3
bench      libsodium-dev        have_file /usr/include/sodium.h
bench      python3-matplotlib   have_file /usr/lib/python3/dist-packages/matplotlib/__init__.py
bench      age                  have_cmd age-keygen
fuzz       clang                have_cmd clang++
fuzz       libclang-rt-14-dev   have_glob /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a
package    dpkg-dev             have_cmd dpkg-shlibdeps
package    pkg-config           have_cmd pkg-config
package    file                 have_cmd file
package    lintian              have_cmd lintian
package    help2man             have_cmd help2man
postgres   postgresql-15        have_file /usr/lib/postgresql/15/bin/postgres
postgres   postgresql-server-dev-15 have_file /usr/include/postgresql/15/server/postgres.h
postgres   libpq-dev            have_file /usr/include/postgresql/libpq-fe.h
lint       git                  have_cmd git
lint       clang-format-14      have_cmd clang-format-14
lint       clang-tidy-14        have_cmd clang-tidy-14
ci         ccache               have_cmd ccache
'
# Why some lines are there: strace for the demo's one-write-per-line test; file because CPack
# finds the ELF files for dpkg-shlibdeps with it; libsodium-dev for the benchmark's peer row;
# age for bench/cli_vs_age.sh, the shell command beside it on the same files; help2man makes
# the command's manual page from its --help, and man-db reads it (`man noltcrypt`);
# postgresql-15 (the server, pgcrypto for the benchmark) and postgresql-server-dev-15
# (headers, pg_config, pg_regress) for the PostgreSQL extension, libpq-dev for its C++
# interop test;
# ccache for .ci/run, which compiles each source once for all the trees of the same flags;
# matplotlib is looked for where Debian's own python3 finds it, whatever python3 comes first
# in PATH, and so is every package of the python group (the module is built for
# /usr/bin/python3): pybind11 twice, its headers and CMake files for the tree, its Python
# package for pip and build; setuptools, wheel, pip, venv and build for the install test;
# pytest, cryptography (pyca's AESGCM and Fernet) and mypy (the stub) for the tests, and
# cryptography for the benchmark.

missing=()
for group in "$@"; do
  known=false
  while read -r g package check; do
    [ "$g" = "$group" ] || continue
    known=true
    # shellcheck disable=SC2086  # the check is a command and its arguments
    $check || missing+=("$package")
  done <<<"$table"
  if ! $known; then
    echo "ensure-deps: unknown group '$group'" >&2
    exit 2
  fi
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
  echo "ensure-deps: missing ${missing[*]}; install them as root with:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
