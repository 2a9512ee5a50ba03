#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one fuzz target for SECONDS from a copy of its committed seed corpus, and prints its
# output only when it ends, so that targets run side by side do not mix their lines.
# Usage: scripts/fuzz-one.sh TARGET SECONDS
set -euo pipefail
target=$1 seconds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "fuzz/corpus/$target" "$work/corpus"
dict=()
[ -f "fuzz/$target.dict" ] && dict=("-dict=fuzz/$target.dict")
status=0
# Inputs up to 4 KiB, libFuzzer's default for these corpora, also once a corpus has grown
# past it (the limit would grow with it): every error rule shows in a few characters, a
# longer input only makes each run slower, and stream_fuzz stretches its own texts past the
# windows.
"build-fuzz/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="build-fuzz/$target-" "${dict[@]}" "$work/corpus" >"$work/log" 2>&1 || status=$?
echo "fuzz: $target for $seconds s, status $status"
cat "$work/log"
exit "$status"
