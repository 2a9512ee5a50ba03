# SPDX-License-Identifier: Apache-2.0
# A PostgreSQL server of its own for the extension's tests and benchmark, sourced by them:
#   source scripts/pg-test-server.sh
#   pgts_setup [BUILD_DIR]        # a private copy of the installation, initdb, keys directory
#   pgts_start [-c NAME=VALUE]... # start it; stopped again by pgts_cleanup (set as EXIT trap)
#   pgts_psql [PSQL ARGS]...      # psql on its socket, as its superuser
#
# Nothing outside one temporary directory is touched. The server's own programs are copied
# into it with the layout that pg_config names, so that PostgreSQL finds the extension's
# control file and module there without installing anything into the system (PostgreSQL
# finds its share and library directories relative to its own program). It listens on a
# Unix socket in that directory only (listen_addresses is empty). The server refuses to run
# as root: as root it runs as the user `postgres` (made by Debian's postgresql-common),
# otherwise as the user running this.
# Needs: NOLTCRYPT_PG_BINDIR, NOLTCRYPT_PG_PKGLIBDIR, NOLTCRYPT_PG_SHAREDIR (pg_config's).

pgts_fail() {
  echo "pg-test-server: $*" >&2
  exit 1
}

# Runs a command as the server's user.
pgts_as_server() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u "$PGTS_USER" -- "$@"; else "$@"; fi
}

# The longest common leading directory of the arguments.
pgts_common_dir() {
  local common=$1 dir
  for dir in "$@"; do
    while [[ $dir != "$common" && $dir != "$common"/* ]]; do common=${common%/*}; done
  done
  echo "${common:-/}"
}

pgts_setup() {
  local build=${1:-}
  : "${NOLTCRYPT_PG_BINDIR:?}" "${NOLTCRYPT_PG_PKGLIBDIR:?}" "${NOLTCRYPT_PG_SHAREDIR:?}"
  if [ "$(id -u)" -eq 0 ]; then
    PGTS_USER=postgres
    id -u "$PGTS_USER" >/dev/null 2>&1 ||
      pgts_fail "running as root, and there is no user 'postgres' to run the server as"
    command -v runuser >/dev/null || pgts_fail "running as root, and runuser is missing"
  else
    PGTS_USER=$(id -un)
  fi
  # Short: the socket's path must fit in 107 bytes.
  PGTS_DIR=$(mktemp -d /tmp/noltcrypt-pg.XXXXXX)
  PGTS_STARTED=no
  PGTS_SOCKET=$PGTS_DIR/socket
  PGTS_DATA=$PGTS_DIR/data
  PGTS_LOG=$PGTS_DIR/server.log
  PGTS_KEYS=$PGTS_DIR/keys
  PGTS_PORT=5432

  # The installation's copy: programs copied (PostgreSQL resolves symbolic links to find
  # itself), everything else linked, and the extension's own files added.
  local top root=$PGTS_DIR/install f
  top=$(pgts_common_dir "$NOLTCRYPT_PG_BINDIR" "$NOLTCRYPT_PG_PKGLIBDIR" "$NOLTCRYPT_PG_SHAREDIR")
  PGTS_BINDIR=$root${NOLTCRYPT_PG_BINDIR#"$top"}
  local pkglib=$root${NOLTCRYPT_PG_PKGLIBDIR#"$top"} share=$root${NOLTCRYPT_PG_SHAREDIR#"$top"}
  mkdir -p "$PGTS_BINDIR" "$pkglib" "$share/extension" "$PGTS_SOCKET" "$PGTS_KEYS"
  for f in postgres initdb pg_ctl; do cp "$NOLTCRYPT_PG_BINDIR/$f" "$PGTS_BINDIR/"; done
  for f in "$NOLTCRYPT_PG_PKGLIBDIR"/*; do ln -s "$f" "$pkglib/"; done
  for f in "$NOLTCRYPT_PG_SHAREDIR"/*; do
    [ "$(basename "$f")" = extension ] || ln -s "$f" "$share/"
  done
  for f in "$NOLTCRYPT_PG_SHAREDIR"/extension/*; do ln -s "$f" "$share/extension/"; done
  if [ -n "$build" ]; then
    rm -f "$pkglib/noltcrypt.so" "$share/extension/noltcrypt"*
    cp "$build/postgres/noltcrypt.so" "$pkglib/"
    cp "$build/postgres/noltcrypt.control" "$build/postgres/noltcrypt--0.1.sql" "$share/extension/"
  fi
  chmod 700 "$PGTS_KEYS"
  [ "$(id -u)" -ne 0 ] || chown -R "$PGTS_USER:" "$PGTS_DIR"
  chmod 755 "$PGTS_DIR"

  pgts_as_server "$PGTS_BINDIR/initdb" -D "$PGTS_DATA" -U "$PGTS_USER" --auth=trust --no-sync \
    -E UTF8 --locale=C >"$PGTS_DIR/initdb.log" 2>&1 ||
    { cat "$PGTS_DIR/initdb.log" >&2; pgts_fail "initdb failed"; }
  pgts_as_server tee -a "$PGTS_DATA/postgresql.conf" >/dev/null <<CONF
listen_addresses = ''
unix_socket_directories = '$PGTS_SOCKET'
port = $PGTS_PORT
fsync = off
synchronous_commit = off
full_page_writes = off
max_worker_processes = 16
max_parallel_workers = 8
lc_messages = 'C'
noltcrypt.key_directory = '$PGTS_KEYS'
CONF
}

# A key file for the server: NAME [HEX], from `noltcrypt keygen` unless HEX is given.
# Needs PGTS_CLI (the shell command).
pgts_key() {
  local file=$PGTS_KEYS/$1
  if [ $# -ge 2 ]; then
    printf '%s\n' "$2" | pgts_as_server tee "$file" >/dev/null
  else
    "$PGTS_CLI" keygen | pgts_as_server tee "$file" >/dev/null
  fi
  pgts_as_server chmod 600 "$file"
}

# PGTS_CPUS (a taskset list) pins the server, and so every backend and worker it forks.
pgts_start() {
  local options=() o pin=()
  for o in "$@"; do options+=("$o"); done
  [ -z "${PGTS_CPUS:-}" ] || pin=(taskset -c "$PGTS_CPUS")
  pgts_as_server "${pin[@]}" "$PGTS_BINDIR/pg_ctl" -D "$PGTS_DATA" -l "$PGTS_LOG" -w -t 60 \
    -o "${options[*]}" start >/dev/null ||
    { cat "$PGTS_LOG" >&2; pgts_fail "the server did not start"; }
  PGTS_STARTED=yes
}

pgts_stop() {
  if [ "${PGTS_STARTED:-no}" = yes ]; then
    pgts_as_server "$PGTS_BINDIR/pg_ctl" -D "$PGTS_DATA" -m fast -w -t 30 stop >/dev/null 2>&1 ||
      pgts_as_server "$PGTS_BINDIR/pg_ctl" -D "$PGTS_DATA" -m immediate -w stop >/dev/null 2>&1
    PGTS_STARTED=no
  fi
}

# Stops the server and removes the directory; for the EXIT trap. KEEP=1 keeps the directory.
pgts_cleanup() {
  pgts_stop
  if [ -n "${PGTS_DIR:-}" ] && [ "${KEEP:-0}" != 1 ]; then rm -rf "$PGTS_DIR"; fi
}

pgts_psql() {
  "$NOLTCRYPT_PG_BINDIR/psql" -X -q -v ON_ERROR_STOP=1 -h "$PGTS_SOCKET" -p "$PGTS_PORT" -U "$PGTS_USER" "$@"
}
