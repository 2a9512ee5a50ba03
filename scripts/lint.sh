#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails on C++ files that clang-format would change and on clang-tidy warnings in our own
# sources (the library, the demo, the shell command, their shared code, the PostgreSQL
# extension and the Python module; tests are checked for format only).
# Usage: scripts/lint.sh [BUILD_DIR]   BUILD_DIR holds compile_commands.json (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
clang_format=${CLANG_FORMAT:-clang-format-14}
clang_tidy=${CLANG_TIDY:-clang-tidy-14}

if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json is missing; configure first (cmake --preset release)" >&2
  exit 2
fi

status=0
mapfile -t format_files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
echo "lint: $clang_format on ${#format_files[@]} files"
"$clang_format" --dry-run --Werror "${format_files[@]}" || status=1

mapfile -t tidy_files < <(git ls-files -- 'pkg/*.cpp' 'main.cpp' 'demo/*.cpp' 'cli/*.cpp' 'tools/*.cpp' \
  'postgres/*.cpp' 'python/*.cpp')
# The files that parse a big header-only library (CLI11, pybind11) take three to six times as
# long as any other: started first, they do not end the run alone on one CPU.
mapfile -t tidy_files < <(grep -l -E '#include <(CLI|pybind11)/' "${tidy_files[@]}"
  grep -L -E '#include <(CLI|pybind11)/' "${tidy_files[@]}")
echo "lint: $clang_tidy on ${#tidy_files[@]} files"
# One file per process, one per CPU; the first failure does not hide the others. The
# counts of diagnostics suppressed in system headers are dropped.
tidy_one() {
  local extra=()
  # The library's own sources may be built as C++23, which clang-tidy-14 knows only by its
  # draft name.
  if grep -F -- "-c $PWD/$1\"" "$build/compile_commands.json" | grep -q -- '-std=c++23'; then
    extra=(--extra-arg=-std=c++2b)
  fi
  "$clang_tidy" -p "$build" --quiet "${extra[@]}" "$1" 2>&1 |
    grep -Ev '^[0-9]+ warnings? generated\.$'
  return "${PIPESTATUS[0]}"
}
export -f tidy_one
export clang_tidy build
printf '%s\0' "${tidy_files[@]}" |
  xargs -0 -n 1 -P "${LINT_JOBS:-$(nproc)}" bash -c 'tidy_one "$1"' _ || status=1

[ "$status" -eq 0 ] && echo "lint: clean"
exit "$status"
