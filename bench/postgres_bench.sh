#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The PostgreSQL extension beside pgcrypto, on a server of its own (scripts/pg-test-server.sh)
# with the library preloaded, as a production server would have it; bench/postgres_bench.py
# times the statements. Run by `make bench` after the library's benchmarks.
# Usage: bench/postgres_bench.sh BUILD_DIR [ARGS FOR postgres_bench.py]
#   BENCH_PG_CPUS=8-13 pins the server (and so its parallel workers) to those CPUs.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: bench/postgres_bench.sh BUILD_DIR [ARGS]}" && pwd)
shift
: "${NOLTCRYPT_PG_BINDIR:=$(sed -n 's/^NOLTCRYPT_PG_BINDIR:INTERNAL=//p' "$build/CMakeCache.txt")}"
: "${NOLTCRYPT_PG_PKGLIBDIR:=$(sed -n 's/^NOLTCRYPT_PG_PKGLIBDIR:INTERNAL=//p' "$build/CMakeCache.txt")}"
: "${NOLTCRYPT_PG_SHAREDIR:=$(sed -n 's/^NOLTCRYPT_PG_SHAREDIR:INTERNAL=//p' "$build/CMakeCache.txt")}"
export NOLTCRYPT_PG_BINDIR NOLTCRYPT_PG_PKGLIBDIR NOLTCRYPT_PG_SHAREDIR
# shellcheck source=../scripts/pg-test-server.sh
source "$src/scripts/pg-test-server.sh"
trap pgts_cleanup EXIT
pgts_setup "$build"
# The key, as `noltcrypt keygen` writes one: 64 hexadecimal digits of random bytes.
od -An -tx1 -N32 /dev/urandom | tr -d ' \n' | { cat; echo; } | pgts_as_server tee "$PGTS_KEYS/bench" >/dev/null
pgts_as_server chmod 600 "$PGTS_KEYS/bench"
PGTS_CPUS=${BENCH_PG_CPUS:-}
pgts_start -c shared_preload_libraries=noltcrypt -c shared_buffers=512MB
grep -m1 'model name' /proc/cpuinfo | sed 's/^model name\s*: /CPU: /'
echo "server CPUs: ${BENCH_PG_CPUS:-all} of $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$src/bench/postgres_bench.py" "$NOLTCRYPT_PG_BINDIR/psql" "$PGTS_SOCKET" "$PGTS_PORT" \
  "$PGTS_USER" "$@"
