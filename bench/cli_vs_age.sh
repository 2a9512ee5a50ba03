#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The shell command on big files, measured as whole processes, beside age on the same files
# in the same run:
#   - peak RSS (/usr/bin/time -v) of seal and open for a BIG_MIB file, from a file and from a
#     pipe, and whether the plaintext came back byte for byte;
#   - an altered sealed text of that size: exit status and bytes written, file and pipe, and
#     with -o FILE;
#   - opening the BIG_MIB file with TMPDIR on a 1 MiB tmpfs (as root; skipped otherwise);
#   - times: seal and open of a CMP_MIB file from a file and from a pipe beside age -e and
#     age -d (an X25519 identity from age-keygen), the open of the BIG_MIB file beside age -d,
#     and a cold seal of a 13-byte text (a loop of COLD runs, per run), REPS rounds, every job
#     in a new random order each round; median and fastest, and the ratios to age.
# Usage: bench/cli_vs_age.sh [BIG_MIB [CMP_MIB [REPS [COLD]]]]   (defaults 1024 256 7 200)
# Run it pinned, e.g. taskset -c 4-7 bench/cli_vs_age.sh. Needs a built command (make build);
# NOLTCRYPT=path overrides build/noltcrypt. The work files (about 5 times BIG_MIB) go to a
# folder under ${TMPDIR:-/tmp}, removed at the end. Outputs go to files with the shell's >
# for both commands: -o FILE would add noltcrypt's flush to the disk, which age does not do.
set -euo pipefail
cd "$(dirname "$0")/.."
big_mib=${1:-1024}
cmp_mib=${2:-256}
reps=${3:-7}
cold=${4:-200}
cli=$(realpath "${NOLTCRYPT:-build/noltcrypt}")
scripts/ensure-deps.sh bench
[ -x "$cli" ] || { echo "cli_vs_age: $cli is missing; run make build" >&2; exit 2; }
command -v /usr/bin/time >/dev/null || { echo "cli_vs_age: needs /usr/bin/time" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cli_vs_age.XXXXXX")
cleanup() {
  mountpoint -q "$work/tmp1m" 2>/dev/null && umount "$work/tmp1m"
  rm -rf "$work"
}
trap cleanup EXIT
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
# Milliseconds that the shell command $1 took, output and errors kept out of the way.
millis() {
  local t0 t1
  t0=$(date +%s%N)
  sh -c "$1" >/dev/null 2>&1
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
# Microseconds per run of the command "$@", run $cold times in a row.
per_run() {
  local t0 t1 i
  t0=$(date +%s%N)
  for ((i = 0; i < cold; i++)); do "$@" >/dev/null 2>&1; done
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000 / cold))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
fastest() { sort -n | head -n1; }

echo "## noltcrypt and age, $(date -u +%Y-%m-%dT%H:%MZ)"
echo
echo "CPU: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs for this run" \
  "($(taskset -pc $$ | sed 's/.*: //') of $(getconf _NPROCESSORS_ONLN));" \
  "flags: $(grep -m1 -o -w -E 'aes|pclmulqdq|avx2|avx512f|avx512bw|vaes|vpclmulqdq|sha_ni' /proc/cpuinfo | sort -u | tr '\n' ' ')"
echo "Load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$("$cli" --version), $(age --version 2>&1 | head -n1 | sed 's/^/age /'), $(openssl version)"
echo

head -c "$((big_mib << 20))" /dev/urandom >big.bin
echo "### ${big_mib} MiB: peak RSS"
echo
echo "| step | from a file | from a pipe |"
echo "|---|---|---|"
seal_file=$(peak sh -c "'$cli' seal big.bin >big.sealed")
seal_pipe=$(cat big.bin | peak sh -c "'$cli' seal >big2.sealed")
echo "| seal | ${seal_file} MiB | ${seal_pipe} MiB |"
open_file=$(peak sh -c "'$cli' open big.sealed >big.out")
same_file=$(cmp -s big.bin big.out && echo "same bytes" || echo "DIFFERENT")
open_pipe=$(cat big2.sealed | peak sh -c "'$cli' open >big2.out")
same_pipe=$(cmp -s big.bin big2.out && echo "same bytes" || echo "DIFFERENT")
echo "| open | ${open_file} MiB, ${same_file} | ${open_pipe} MiB, ${same_pipe} |"
rm -f big2.sealed big2.out big.out
echo

echo "### ${big_mib} MiB opened with TMPDIR on a 1 MiB tmpfs"
echo
mkdir tmp1m
if mount -t tmpfs -o size=1m tmpfs tmp1m 2>/dev/null; then
  set +e
  TMPDIR=$work/tmp1m "$cli" open big.sealed >big.out 2>err.txt
  status=$?
  set -e
  same=$(cmp -s big.bin big.out && echo "same bytes" || echo "DIFFERENT")
  echo "from a file: exit $status, $same, $(find tmp1m -mindepth 1 | wc -l) files in the tmpfs," \
    "$(df --output=used -k tmp1m | tail -n1 | tr -d ' ') KiB of it used; $(head -c 80 err.txt)"
  rm -f big.out
  umount tmp1m
else
  echo "skipped: mounting a tmpfs needs root"
fi
echo

# One base64 character in the middle changed to another.
size=$(stat -c %s big.sealed)
mid=$((size / 2))
was=$(dd if=big.sealed bs=1 skip="$mid" count=1 2>/dev/null)
[ "$was" = A ] && now=B || now=A
cp big.sealed altered.sealed
printf '%s' "$now" | dd of=altered.sealed bs=1 seek="$mid" conv=notrunc 2>/dev/null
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
altered "from a file to standard output" sh -c "'$cli' open altered.sealed >out.bin"
altered "from a pipe to standard output" sh -c "cat altered.sealed | '$cli' open >out.bin"
altered "from a file, -o FILE" "$cli" open -o out.bin altered.sealed
altered "from a pipe, -o FILE" sh -c "cat altered.sealed | '$cli' open -o out.bin"
rm -f altered.sealed
echo

head -c "$((cmp_mib << 20))" big.bin >cmp.bin
printf 'hello, world!' >short.txt
"$cli" seal cmp.bin >cmp.sealed
age -e -r "$recipient" -o cmp.age cmp.bin
age -e -r "$recipient" -o big.age big.bin
declare -A runs=(
  [seal-file]="'$cli' seal cmp.bin >out.sealed"
  [age-e-file]="age -e -r '$recipient' cmp.bin >out.age"
  [seal-pipe]="cat cmp.bin | '$cli' seal >out.sealed"
  [age-e-pipe]="cat cmp.bin | age -e -r '$recipient' >out.age"
  [open-file]="'$cli' open cmp.sealed >out.plain"
  [age-d-file]="age -d -i id.txt cmp.age >out.plain2"
  [open-pipe]="cat cmp.sealed | '$cli' open >out.plain"
  [age-d-pipe]="cat cmp.age | age -d -i id.txt >out.plain2"
  [open-big]="'$cli' open big.sealed >big.plain"
  [age-d-big]="age -d -i id.txt big.age >big.plain2"
)
colds=(cold-seal cold-age-e)
for name in "${!runs[@]}" "${colds[@]}"; do : >"times.$name"; done
for ((i = 0; i < reps; i++)); do
  for name in $(printf '%s\n' "${!runs[@]}" "${colds[@]}" | shuf); do
    case $name in
      cold-seal) per_run "$cli" seal short.txt >>"times.$name" ;;
      cold-age-e) per_run age -e -r "$recipient" short.txt >>"times.$name" ;;
      *) millis "${runs[$name]}" >>"times.$name" ;;
    esac
  done
done
cmp -s cmp.bin out.plain && cmp -s cmp.bin out.plain2 && cmp -s big.bin big.plain ||
  echo "WARNING: a round trip differed"
echo "### ${reps} rounds, every job in random order each round (whole processes, files in page cache)"
echo
echo "| job | noltcrypt median (fastest) | age median (fastest) | ratio of medians | goal |"
echo "|---|---|---|---|---|"
row() {
  local label=$1 ours=$2 theirs=$3 unit=$4 goal=$5
  local m1 f1 m2 f2
  m1=$(median <"times.$ours")
  f1=$(fastest <"times.$ours")
  m2=$(median <"times.$theirs")
  f2=$(fastest <"times.$theirs")
  local ratio
  ratio=$(awk -v a="$m1" -v b="$m2" 'BEGIN { printf "%.2f", a / b }')
  local verdict
  verdict=$(awk -v r="$ratio" -v g="$goal" 'BEGIN { print (r <= g ? "pass" : "miss") }')
  echo "| $label | $m1 $unit ($f1) | $m2 $unit ($f2) | ${ratio}x | <= ${goal}x: $verdict |"
}
row "open a file, ${cmp_mib} MiB" open-file age-d-file ms 0.9
row "open a file, ${big_mib} MiB" open-big age-d-big ms 0.9
row "open from a pipe, ${cmp_mib} MiB" open-pipe age-d-pipe ms 1.0
row "seal from a file, ${cmp_mib} MiB" seal-file age-e-file ms 0.75
row "seal from a pipe, ${cmp_mib} MiB" seal-pipe age-e-pipe ms 0.9
row "cold seal of 13 bytes, per run of ${cold}" cold-seal cold-age-e µs 1.1
echo
echo "Load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
