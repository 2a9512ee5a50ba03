#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the SQL tests do to the key directory, through psql's \!, as the server's user (run.sh
# sets the environment). Never prints a key; records each key it writes in
# NOLTCRYPT_TEST_ALL_KEYS, so that run.sh can look for it in the server's log.
# Usage: testkey.sh new NAME | shaped NAME FORM | chmod NAME MODE | rm NAME | mkdir NAME |
#        fifo NAME | copy FROM TO | link NAME TARGET | dir NAME
set -euo pipefail
keys=${PGTS_KEYS:?}
record() { printf '%s\n' "$1" >>"${NOLTCRYPT_TEST_ALL_KEYS:?}"; }
# Writes stdin to a key file of mode 0600.
put() {
  local file=$keys/$1
  rm -f "$file"
  (umask 077 && cat >"$file")
}
random_hex() { od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }

case $1 in
  new)  # a new random 32-byte key, as `noltcrypt keygen` writes it
    hex=$(random_hex 32)
    record "$hex"
    printf '%s\n' "$hex" | put "$2"
    ;;
  shaped)  # NAME FORM: a new random key written in FORM, and NAME_plain with the same key
    size=32
    case $3 in aes128) size=16 ;; aes192) size=24 ;; size20) size=20 ;; size64) size=64 ;; esac
    hex=$(random_hex "$size")
    record "$hex"
    case $3 in
      crlf) text="$hex\r\n" ;;
      nonl) text="$hex" ;;
      upper) text="${hex^^}\n" ;;
      bom) text="\xEF\xBB\xBF$hex\n" ;;
      lead) text=" $hex\n" ;;
      trail) text="$hex \n" ;;
      twonl) text="$hex\n\n" ;;
      nonhex) text="${hex:0:63}g\n" ;;
      odd) text="${hex:0:63}\n" ;;
      long) text="$(printf '%04097d' 0)" ;;
      *) text="$hex\n" ;;
    esac
    printf '%b' "$text" | put "$2"
    printf '%s\n' "$hex" | put "$2_plain"
    ;;
  chmod) chmod "$3" "$keys/$2" ;;
  rm) rm -rf "${keys:?}/$2" ;;
  mkdir) mkdir -m 700 "$keys/$2" ;;
  fifo) mkfifo -m 600 "$keys/$2" ;;
  copy) cp -p "$keys/$2" "$keys/$3" ;;
  link) ln -sfn "$keys/$3" "$keys/$2" ;;
  dir) mkdir -p -m 700 "${PGTS_DIR:?}/$2" ;;  # another key directory
  *)
    echo "testkey.sh: unknown command '$1'" >&2
    exit 2
    ;;
esac
