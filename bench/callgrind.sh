#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Instructions per round trip, as callgrind counts them (independent of the machine's load):
# the round trips of bench/round_trips.cpp run at two values of N, and the difference in
# instructions over the difference in N is one round trip, without the process's set-up.
# Needs valgrind and the bench build (make bench, or cmake --build --preset bench).
#   bench/callgrind.sh [sealer|into|encrypt] [TEXT_BYTES]   (default: all three, 13 bytes)
# Valgrind runs no vDSO: there the nonce comes from the getrandom system call, whose kernel
# side it does not count, and a thread's nonce batch is never used.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build-bench/bench/noltcrypt_round_trips
[ -x "$bin" ] || { echo "callgrind.sh: $bin is missing; build the bench preset first" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed" >&2; exit 2; }
size=${2:-13}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() {  # instructions of one run: N WAY
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.$1.$2" "$bin" "$1" "$2" "$size" 2>&1 |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
for way in ${1:-sealer into encrypt}; do
  low=$(count 2000 "$way")
  high=$(count 12000 "$way")
  echo "$way, $size bytes: $(((high - low) / 10000)) instructions per round trip"
done
