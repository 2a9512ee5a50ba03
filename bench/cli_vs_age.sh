#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The shell command on big files, measured as whole processes, beside age on the same files
# in the same run:
#   - peak RSS (/usr/bin/time -v) of seal and open for a BIG_MIB file, from a file and from a
#     pipe, and whether the plaintext came back byte for byte;
#   - an altered sealed text of that size: exit status and bytes written, file and pipe
#     (and -o FILE when the command has it);
#   - CMP_MIB: seal and open against age -e and age -d (an X25519 identity from age-keygen),
#     REPS rounds, the four commands in a new random order each round; median and fastest.
# Usage: bench/cli_vs_age.sh [BIG_MIB [CMP_MIB [REPS]]]   (defaults 1024 256 7)
# Needs a built command (make build); NOLTCRYPT=path overrides build/noltcrypt. The work
# files (about 4.5 times BIG_MIB) go to a folder under ${TMPDIR:-/tmp}, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
big_mib=${1:-1024}
cmp_mib=${2:-256}
reps=${3:-7}
cli=$(realpath "${NOLTCRYPT:-build/noltcrypt}")
scripts/ensure-deps.sh bench
[ -x "$cli" ] || { echo "cli_vs_age: $cli is missing; run make build" >&2; exit 2; }
command -v /usr/bin/time >/dev/null || { echo "cli_vs_age: needs /usr/bin/time" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cli_vs_age.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
NOLTCRYPT_KEY=$("$cli" keygen)
export NOLTCRYPT_KEY
age-keygen -o id.txt 2>/dev/null
recipient=$(age-keygen -y id.txt)

# Peak RSS in MiB of the command run by "$@", read from /usr/bin/time -v.
peak() {
  local log=$work/time.log
  /usr/bin/time -v -o "$log" "$@"
  awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$log"
}
# Milliseconds that "$@" took, output and errors kept out of the way.
millis() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
fastest() { sort -n | head -n1; }

echo "## noltcrypt and age, $(date -u +%Y-%m-%dT%H:%MZ)"
echo
echo "CPU: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs here;" \
  "flags: $(grep -m1 -o -w -E 'aes|pclmulqdq|avx2|avx512f|avx512bw|vaes|vpclmulqdq|sha_ni' /proc/cpuinfo | sort -u | tr '\n' ' ')"
echo "Load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$("$cli" --version), $(age --version 2>&1 | head -n1 | sed 's/^/age /'), $(openssl version)"
echo

head -c "$((big_mib << 20))" /dev/urandom >big.bin
echo "### ${big_mib} MiB: peak RSS"
echo
echo "| step | from a file | from a pipe |"
echo "|---|---|---|"
seal_file=$(peak sh -c "'$cli' seal <big.bin >big.sealed")
seal_pipe=$(cat big.bin | peak sh -c "'$cli' seal >big2.sealed")
echo "| seal | ${seal_file} MiB | ${seal_pipe} MiB |"
open_file=$(peak sh -c "'$cli' open <big.sealed >big.out")
same_file=$(cmp -s big.bin big.out && echo "same bytes" || echo "DIFFERENT")
open_pipe=$(cat big2.sealed | peak sh -c "'$cli' open >big2.out")
same_pipe=$(cmp -s big.bin big2.out && echo "same bytes" || echo "DIFFERENT")
echo "| open | ${open_file} MiB, ${same_file} | ${open_pipe} MiB, ${same_pipe} |"
rm -f big2.sealed big2.out big.out
echo

# One base64 character in the middle changed to another.
size=$(stat -c %s big.sealed)
mid=$((size / 2))
was=$(dd if=big.sealed bs=1 skip="$mid" count=1 2>/dev/null)
[ "$was" = A ] && now=B || now=A
cp big.sealed altered.sealed
printf '%s' "$now" | dd of=altered.sealed bs=1 seek="$mid" conv=notrunc 2>/dev/null
rm -f big.sealed
echo "### ${big_mib} MiB with one character altered"
echo
echo "| open | exit status | bytes written | message |"
echo "|---|---|---|---|"
altered() {
  local label=$1
  shift
  set +e
  "$@" 2>err.txt
  local status=$?
  set -e
  echo "| $label | $status | $(stat -c %s out.bin 2>/dev/null || echo 'no file') | $(head -c 80 err.txt) |"
  rm -f out.bin
}
altered "from a file to standard output" sh -c "'$cli' open <altered.sealed >out.bin"
altered "from a pipe to standard output" sh -c "cat altered.sealed | '$cli' open >out.bin"
if "$cli" open --help 2>/dev/null | grep -q -- '--output'; then
  altered "from a file, -o FILE" "$cli" open -o out.bin altered.sealed
  altered "from a pipe, -o FILE" sh -c "cat altered.sealed | '$cli' open -o out.bin"
fi
rm -f altered.sealed
echo

head -c "$((cmp_mib << 20))" big.bin >cmp.bin
rm -f big.bin
"$cli" seal <cmp.bin >cmp.sealed
age -e -r "$recipient" -o cmp.age cmp.bin
declare -A runs=(
  [seal]="'$cli' seal <cmp.bin >out.sealed"
  [age-e]="age -e -r '$recipient' -o out.age cmp.bin"
  [open]="'$cli' open <cmp.sealed >out.plain"
  [age-d]="age -d -i id.txt -o out.plain2 cmp.age"
)
for name in "${!runs[@]}"; do : >"times.$name"; done
for ((i = 0; i < reps; i++)); do
  for name in $(printf '%s\n' "${!runs[@]}" | shuf); do
    millis sh -c "${runs[$name]}" >>"times.$name"
  done
done
cmp -s cmp.bin out.plain && cmp -s cmp.bin out.plain2 || echo "WARNING: a round trip differed"
echo "### ${cmp_mib} MiB, ${reps} rounds in random order each (ms, whole process, files in page cache)"
echo
echo "| command | median | fastest |"
echo "|---|---|---|"
for name in seal age-e open age-d; do
  case $name in
    seal) label="noltcrypt seal" ;; age-e) label="age -e" ;;
    open) label="noltcrypt open" ;; age-d) label="age -d" ;;
  esac
  echo "| $label | $(median <"times.$name") | $(fastest <"times.$name") |"
done
echo
echo "Load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
