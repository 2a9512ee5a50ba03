#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The extension's tests on a real server that this script starts, in a temporary directory,
# and stops on every way out (see scripts/pg-test-server.sh):
#   1. pg_regress on sql/*.sql against expected/*.out;
#   2. the shell command opens what SQL sealed, and SQL opened what it sealed (sql/interop.sql);
#   3. the C++ library against SQL, both ways (interop.cpp);
#   4. the README's example, as written (its SQL block is the pg_regress test readme);
#   5. no key in the server's log (log_statement = all, log_min_messages = debug5) nor in any
#      test output.
# Usage: tests/postgres/run.sh MODE BUILD_DIR CLI INTEROP
#   MODE ondemand: the library is loaded by the first call in each backend
#   MODE preload:  shared_preload_libraries = 'noltcrypt' (every backend forked after load)
# KEEP=1 keeps the temporary directory (server log, pg_regress output).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
mode=${1:?usage: run.sh MODE BUILD_DIR CLI INTEROP}
build=$(cd "${2:?}" && pwd)
cli=${3:?}
interop=${4:?}
# shellcheck source=../../scripts/pg-test-server.sh
source "$src/scripts/pg-test-server.sh"
fail() {
  echo "postgres tests ($mode): $*" >&2
  exit 1
}

case $mode in
  ondemand) preload=() ;;
  preload) preload=(-c shared_preload_libraries=noltcrypt) ;;
  *) fail "unknown mode '$mode'" ;;
esac

trap pgts_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
PGTS_CLI=$cli
pgts_setup "$build"
work=$PGTS_DIR/work
mkdir -p "$work/interop"
# Every key the tests write is recorded here, for the log check.
all_keys=$PGTS_DIR/all-keys.txt

# The tests' files, copied where the server's user may read them wherever the tree is.
input=$PGTS_DIR/input
mkdir -p "$input"
cp -r "$here/sql" "$here/expected" "$here/testkey.sh" "$input/"
touch "$all_keys"
[ "$(id -u)" -ne 0 ] || chown -R "$PGTS_USER:" "$input" "$work" "$all_keys"
# testkey.sh does to the key directory what the SQL tests ask for (psql's \! runs it).
export PGTS_USER PGTS_KEYS PGTS_DIR NOLTCRYPT_TEST_ALL_KEYS=$all_keys
export NOLTCRYPT_TEST_TOOLS=$input NOLTCRYPT_TEST_DIR=$PGTS_DIR NOLTCRYPT_TEST_WORK=$work
for k in ka kb shared old new bench; do pgts_as_server "$input/testkey.sh" new "$k"; done
# The README's example: its keys made as it makes them, its SQL block as it is, in a database
# of its own.
cp "$cli" "$PGTS_DIR/noltcrypt" && chmod 755 "$PGTS_DIR/noltcrypt"
for k in customers customers_2027; do
  pgts_as_server "$PGTS_DIR/noltcrypt" keygen -o "$PGTS_KEYS/$k"
  pgts_as_server head -c 64 "$PGTS_KEYS/$k" >>"$all_keys" && echo >>"$all_keys"
done
{
  printf 'CREATE DATABASE readme;\n\\c readme\n'
  awk '/^### A worked example/ { found = 1 } found && /^```sql$/ { inside = 1; next }
       inside && /^```$/ { exit } inside { print }' "$src/README.md"
} >"$input/sql/readme.sql"
grep -q 'CREATE EXTENSION noltcrypt' "$input/sql/readme.sql" || fail "no SQL example in README.md"
[ "$(id -u)" -ne 0 ] || chown "$PGTS_USER:" "$input/sql/readme.sql"
# A key file owned by another user than the server's can be made by root alone.
if [ "$(id -u)" -eq 0 ]; then
  # Readable by others, so that the server gets as far as to see whose it is.
  cp "$PGTS_KEYS/ka" "$PGTS_KEYS/ka_root" && chown root: "$PGTS_KEYS/ka_root"
  chmod 604 "$PGTS_KEYS/ka_root"
fi

# --- What the shell command seals for SQL to open (sql/interop.sql) ------------------------
"$cli" seal --quiet --key-file "$PGTS_KEYS/shared" --associated-data 'orders:7' \
  -o "$work/interop/cli-text.sealed" < <(printf 'from the shell, row 7 é')
printf "$(printf '\\%03o' $(seq 0 255))" >"$work/interop/bytes.bin"
"$cli" seal --quiet --key-file "$PGTS_KEYS/shared" --associated-data 'blob:1' \
  -o "$work/interop/cli-bytes.sealed" "$work/interop/bytes.bin"
"$cli" seal --quiet --key-file "$PGTS_KEYS/shared" --wrap 20 --associated-data 'wrapped' \
  -o "$work/interop/cli-wrapped.sealed" < <(printf 'a text sealed in lines of twenty characters')
seq -f 'line %g' 1 1000 >"$work/interop/lines.txt"
"$cli" seal --quiet --lines --key-file "$PGTS_KEYS/shared" --associated-data 'batch' \
  -o "$work/interop/cli-lines.sealed" "$work/interop/lines.txt"
od -An -tx1 -v "$work/interop/bytes.bin" | tr -d ' \n' >"$work/interop/bytes.hex"
[ "$(id -u)" -ne 0 ] || chown -R "$PGTS_USER:" "$work"

# The server logs every statement and every debug message, as loudly as it can.
pgts_start "${preload[@]}" -c log_statement=all -c log_min_messages=debug5 \
  -c log_min_error_statement=debug5 -c log_parameter_max_length=-1 \
  -c log_parameter_max_length_on_error=-1

# --- 1. pg_regress -------------------------------------------------------------------------
tests=(setup functions errors keyfiles roles parallel large interop reload)
if [ "$mode" = preload ]; then tests+=(seal_count_shared); else tests+=(seal_count_local); fi
if [ "$(id -u)" -eq 0 ]; then
  tests+=(key_owner)
else
  echo "postgres tests ($mode): key_owner skipped: a key file owned by another user needs root"
fi
tests+=(readme owner)
regress_out=$PGTS_DIR/regress
mkdir -p "$regress_out"
[ "$(id -u)" -ne 0 ] || chown "$PGTS_USER:" "$regress_out"
pg_regress=$NOLTCRYPT_PG_PKGLIBDIR/pgxs/src/test/regress/pg_regress
regress_status=0
pgts_as_server "$pg_regress" --host="$PGTS_SOCKET" --port="$PGTS_PORT" \
  --user="$PGTS_USER" --bindir="$NOLTCRYPT_PG_BINDIR" --inputdir="$input" \
  --outputdir="$regress_out" --dbname=noltcrypt_regression "${tests[@]}" || regress_status=$?
if [ "$regress_status" -ne 0 ]; then
  [ -f "$regress_out/regression.diffs" ] && cat "$regress_out/regression.diffs"
  fail "pg_regress failed"
fi

# --- 2. The shell command opens what SQL sealed --------------------------------------------
opened=$("$cli" open --key-file "$PGTS_KEYS/shared" --associated-data 'orders:9' \
  "$work/interop/sql-text.sealed")
[ "$opened" = "from SQL, row 9 ü" ] || fail "the shell command opened '$opened'"
"$cli" open --key-file "$PGTS_KEYS/shared" --associated-data 'blob:2' \
  -o "$work/interop/sql-bytes.opened" "$work/interop/sql-bytes.sealed"
cmp "$work/interop/bytes.bin" "$work/interop/sql-bytes.opened" ||
  fail "the shell command opened other bytes than SQL sealed"
"$cli" open --lines --key-file "$PGTS_KEYS/shared" --associated-data 'batch' \
  "$work/interop/sql-lines.sealed" >"$work/interop/sql-lines.opened"
cmp "$work/interop/lines.txt" "$work/interop/sql-lines.opened" ||
  fail "the shell command opened other lines than SQL sealed"
if "$cli" open --quiet --key-file "$PGTS_KEYS/shared" --associated-data 'orders:8' \
  "$work/interop/sql-text.sealed" >/dev/null 2>&1; then
  fail "the shell command opened SQL's text with other associated data"
fi
echo "postgres tests ($mode): the shell command opened SQL's texts (text, bytes, 1000 lines)"

# --- 3. The C++ library against SQL --------------------------------------------------------
pgts_psql -d postgres -c 'CREATE DATABASE interop' -c '\c interop' -c 'CREATE EXTENSION noltcrypt'
"$interop" "$PGTS_SOCKET" "$PGTS_PORT" "$PGTS_USER" interop "$PGTS_KEYS/shared" "$PGTS_KEYS/old" ||
  fail "the C++ library and SQL disagree"

# --- 5. No key in the server's log or in any output ----------------------------------------
# The check would see a key: a random canary given as a statement's literal is in the log.
canary=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
pgts_psql -d postgres -c "SELECT length('$canary')" >/dev/null
pgts_stop
grep -q 'statement: ' "$PGTS_LOG" || fail "the server logged no statement"
grep -q 'DEBUG: ' "$PGTS_LOG" || fail "the server logged no debug message"
grep -qF "$canary" "$PGTS_LOG" || fail "the canary given in a statement is not in the log"
mapfile -t keys < <(grep -E '^[0-9a-fA-F]{32,128}$' "$all_keys" | sort -u)
[ "${#keys[@]}" -ge 6 ] || fail "only ${#keys[@]} keys recorded"
outputs=("$PGTS_LOG" "$regress_out"/results/*.out)
for hex in "${keys[@]}"; do
  lower=${hex,,}
  upper=${hex^^}
  # shellcheck disable=SC2059  # the format is the key's bytes as \xHH escapes
  b64=$(printf "$(sed 's/../\\x&/g' <<<"$lower")" | base64 -w0)
  url=$(printf '%s' "$b64" | tr '+/' '-_' | tr -d '=')
  # Half a key is already too much: the first and last 16 digits, and the base64 forms.
  for form in "$lower" "$upper" "${lower:0:16}" "${lower: -16}" "${upper:0:16}" "${b64%%=*}" "$url"; do
    if grep -rqF -- "$form" "${outputs[@]}"; then fail "a key's bytes appear in the output"; fi
  done
done
echo "postgres tests ($mode): no key (${#keys[@]} keys, hex and base64) in the server log" \
  "($(wc -l <"$PGTS_LOG") lines) or in the test output"
echo "postgres tests ($mode): all passed"
