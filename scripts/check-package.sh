#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# For CI, as root: checks the Debian packages that `make package` built. lintian must report
# no error and no warning (packaging/debian/lintian-suppressed-tags lists the exceptions, each
# with its reason). Then it installs them, runs the commands from PATH, builds
# examples/consumer against /usr through the CMake package and pkg-config, and removes them.
# Usage: scripts/check-package.sh BUILD_DIR   (the directory `make package` built in)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: scripts/check-package.sh BUILD_DIR}" && pwd)
fail() { echo "check-package: $*" >&2; exit 1; }
step() { printf '\n== %s\n' "$*"; }
quiet() {  # COMMAND...: its output only if it fails
  local out
  out=$("$@" 2>&1) || { echo "$out" >&2; fail "failed: $*"; }
}

[ "$(id -u)" -eq 0 ] || fail "must run as root: it installs and removes system packages"
# What the build packaged, as CMake wrote it: version, arch, the package of each component,
# the SONAME, the commands, libdir.
manifest=$build/noltcrypt-packages.txt
[ -f "$manifest" ] || fail "no $manifest; run make package"
declare -A m
while IFS='=' read -r key value; do m[$key]=$value; done <"$manifest"
version=${m[version]}
libdir=/usr/${m[libdir]}
runtime=${m[runtime]} development=${m[development]} tools=${m[tools]} postgres=${m[postgres]:-} python=${m[python]:-}
read -r -a commands <<<"${m[commands]}"
soname=${m[soname]}
packages=("$runtime" "$development")
[ -n "$tools" ] && packages+=("$tools")
[ -n "$postgres" ] && packages+=("$postgres")
[ -n "$python" ] && packages+=("$python")

work=$(mktemp -d "${TMPDIR:-/tmp}/noltcrypt-package.XXXXXX")
installed=no
remove_all() { quiet apt-get purge -y -qq "${packages[@]}"; }
cleanup() {
  if [ "$installed" = yes ]; then apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

deb_of() { echo "$build/${1}_${version}_${m[arch]}.deb"; }
for p in "${packages[@]}"; do [ -f "$(deb_of "$p")" ] || fail "no $(deb_of "$p")"; done

# --- What each package holds and needs --------------------------------------------------------
# One line per rule: PACKAGE has|lacks PATH-REGEX, or PACKAGE depends|control REGEX.
rules=()
for p in "${packages[@]}"; do
  rules+=("$p has /usr/share/doc/$p/copyright" "$p has /usr/share/doc/$p/changelog\.gz")
done
rules+=(
  "$runtime has $libdir/$soname"
  "$runtime has $libdir/$soname\.[0-9.]+"
  "$runtime lacks .*\.(a|h|hpp|pc|cmake)|$libdir/libnoltcrypt\.so|/usr/bin/.*"
  "$runtime control ^triggers$"
  "$runtime control ^shlibs$"
  "$runtime lacks-control ^(postinst|postrm|preinst|prerm)$"
  "$runtime depends (^|, )libssl3 "
  "$development has /usr/include/noltcrypt/noltcrypt\.hpp"
  "$development has $libdir/libnoltcrypt\.a"
  "$development has $libdir/libnoltcrypt\.so"
  "$development has $libdir/cmake/noltcrypt/noltcryptConfig\.cmake"
  "$development has $libdir/cmake/noltcrypt/noltcryptConfigVersion\.cmake"
  "$development has $libdir/cmake/noltcrypt/noltcryptTargets\.cmake"
  "$development has $libdir/pkgconfig/noltcrypt\.pc"
  "$development lacks $libdir/libnoltcrypt\.so\..*|/usr/bin/.*"
  "$development depends (^|, )$runtime \(= $version\)(,|$)"
  "$development depends (^|, )libssl-dev "
)
for c in "${commands[@]}"; do
  rules+=("$tools has /usr/bin/$c" "$tools has /usr/share/man/man1/$c\.1\.gz")
done
if [ -n "$tools" ]; then
  rules+=("$tools lacks /usr/lib/.*|/usr/include/.*" "$tools depends (^|, )$runtime \(>= $version\)")
fi
if [ -n "$postgres" ]; then
  pg_major=${postgres#postgresql-}
  pg_major=${pg_major%%-*}
  rules+=(
    "$postgres has /usr/${m[pg_pkglibdir]}/noltcrypt\.so"
    "$postgres has /usr/${m[pg_extensiondir]}/noltcrypt\.control"
    "$postgres has /usr/${m[pg_extensiondir]}/noltcrypt--0\.1\.sql"
    "$postgres lacks /usr/bin/.*|/usr/include/.*|$libdir/.*"
    "$postgres depends (^|, )postgresql-$pg_major(,|$)"
    "$postgres depends (^|, )$runtime \(>= $version\)"
  )
fi
if [ -n "$python" ]; then
  pydir=/usr/lib/python3/dist-packages/noltcrypt
  rules+=(
    "$python has $pydir/__init__\.py"
    "$python has $pydir/__init__\.pyi"
    "$python has $pydir/py\.typed"
    "$python has $pydir/_noltcrypt\.cpython-[0-9]+-[a-z0-9_]+-linux-gnu\.so"
    "$python lacks .*__pycache__.*|/usr/bin/.*|/usr/include/.*|$libdir/.*"
    "$python depends (^|, )$runtime \(>= $version\)"
    "$python depends (^|, )python3 \(>= 3\.[0-9]+~\), python3 \(<< 3\.[0-9]+\)"
    "$python control ^postinst$"
    "$python control ^prerm$"
  )
fi

declare -A contents controls depends
for p in "${packages[@]}"; do
  deb=$(deb_of "$p")
  step "$(basename "$deb")"
  dpkg -I "$deb"
  dpkg -c "$deb"
  contents[$p]=$(dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||')
  controls[$p]=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$')
  depends[$p]=$(dpkg-deb --field "$deb" Depends)
  [ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "$p: version is not $version"
done
for rule in "${rules[@]}"; do
  read -r p kind pattern <<<"$rule"
  case $kind in
    has) grep -Eqx "$pattern" <<<"${contents[$p]}" || fail "$p lacks $pattern" ;;
    lacks) ! grep -Ex "$pattern" <<<"${contents[$p]}" || fail "$p must not hold $pattern" ;;
    control) grep -Eq "$pattern" <<<"${controls[$p]}" || fail "$p has no control file $pattern" ;;
    lacks-control) ! grep -E "$pattern" <<<"${controls[$p]}" || fail "$p must not have $pattern" ;;
    depends) grep -Eq "$pattern" <<<"${depends[$p]}" || fail "$p: Depends '${depends[$p]}' lacks $pattern" ;;
  esac
done
# lintian checks that the shared library and the commands are stripped; it only notes an
# unstripped static library.
mkdir -p "$work/dev"
dpkg-deb -x "$(deb_of "$development")" "$work/dev"
if objdump -h "$work/dev$libdir/libnoltcrypt.a" | grep -E '\.debug_|\.comment'; then
  fail "libnoltcrypt.a is not stripped"
fi
triggers=$(dpkg-deb --info "$(deb_of "$runtime")" triggers)
[ "$triggers" = "activate-noawait ldconfig" ] || fail "$runtime: triggers is '$triggers'"
echo "check-package: ${#rules[@]} content and dependency rules hold"

# --- lintian ----------------------------------------------------------------------------------
step "lintian"
suppressed=$src/packaging/debian/lintian-suppressed-tags
# Every suppressed tag has its reason on the comment line above it.
awk '/^[[:space:]]*$/ { prev = ""; next }
     /^#/ { prev = $0; next }
     prev == "" { print "no reason given for " $0; bad = 1 }
     { prev = "" }
     END { exit bad }' "$suppressed" || fail "$suppressed: every tag needs a reason"
debs=()
for p in "${packages[@]}"; do debs+=("$(deb_of "$p")"); done
lintian --fail-on error,warning --display-info --suppress-tags-from-file "$suppressed" "${debs[@]}" ||
  fail "lintian reports errors or warnings"
echo "check-package: lintian reports no error or warning"

# --- Install, use, remove ---------------------------------------------------------------------

step "apt-get install"
export DEBIAN_FRONTEND=noninteractive
for p in "${packages[@]}"; do
  if dpkg -s "$p" >/dev/null 2>&1; then fail "$p is already installed here"; fi
done
installed=yes
quiet apt-get install -y -qq "${debs[@]}"
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f '${Status} ${Version}' "$p")" = "install ok installed $version" ] ||
    fail "$p is not installed"
done
# The trigger ran ldconfig: the loader knows the library by its SONAME.
ldconfig -p | grep -F "$soname " || fail "ldconfig does not know $soname"

# Links the shared library at run time from /usr, or not at all.
needs_shared() {
  readelf -d "$1" | grep -Eq "\(NEEDED\) +Shared library: \[${soname//./\\.}\]"
}
uses_system_lib() {
  needs_shared "$1" || fail "$1 does not link $soname"
  local loaded
  loaded=$(ldd "$1" | awk -v so="$soname" '$1 == so { print $3 }')
  if [ -z "$loaded" ] || [ "$(realpath "$loaded")" != "$(realpath "$libdir/$soname")" ]; then
    fail "$1 loads '$loaded', not $libdir/$soname"
  fi
}

key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
for c in "${commands[@]}"; do
  step "$c from PATH: $(command -v "$c")"
  [ "$(command -v "$c")" = "/usr/bin/$c" ] || fail "$c is not /usr/bin/$c"
  uses_system_lib "/usr/bin/$c"
  if command -v man >/dev/null; then
    man -w "$c" | grep -Fqx "/usr/share/man/man1/$c.1.gz" || fail "man does not find $c(1)"
  fi
  case $c in
    noltcrypt-demo)
      out=$(NOLTCRYPT_KEY=$key noltcrypt-demo)
      echo "$out"
      grep -qx 'Decrypted: hello, world!' <<<"$out" || fail "noltcrypt-demo did not round-trip"
      ;;
    noltcrypt)
      noltcrypt --version
      noltcrypt --version | grep -Fq "$version" || fail "noltcrypt --version does not say $version"
      noltcrypt --help >/dev/null
      printf 'hello, package\n' >"$work/plain"
      NOLTCRYPT_KEY=$key noltcrypt seal <"$work/plain" >"$work/sealed"
      NOLTCRYPT_KEY=$key noltcrypt open <"$work/sealed" >"$work/opened"
      cmp "$work/plain" "$work/opened" || fail "noltcrypt seal | noltcrypt open changed the text"
      echo "noltcrypt seal, open: $(cat "$work/sealed")"
      ;;
  esac
done

if [ -n "$python" ]; then
  step "$python with /usr/bin/python3"
  so=$(find /usr/lib/python3/dist-packages/noltcrypt -name '_noltcrypt*.so')
  uses_system_lib "$so"
  [ -d /usr/lib/python3/dist-packages/noltcrypt/__pycache__ ] || fail "postinst compiled nothing"
  NOLTCRYPT_KEY=$key /usr/bin/python3 -I - "$work" <<'PY' || fail "python3 -c 'import noltcrypt' failed"
import os, subprocess, sys
import noltcrypt
assert noltcrypt.__file__.startswith("/usr/lib/python3/dist-packages/noltcrypt/"), noltcrypt.__file__
key = bytes.fromhex(os.environ["NOLTCRYPT_KEY"])
sealed = noltcrypt.Sealer(key).seal("hello, python", "ad")
opened = subprocess.run(["noltcrypt", "open", "--associated-data", "ad"], input=sealed.encode(),
                        capture_output=True, check=True).stdout
assert opened == b"hello, python", "the command did not open the module's text"
print("import noltcrypt", noltcrypt.__version__, "seals what noltcrypt open opens:", sealed)
PY
fi

run_consumer() {  # BINARY
  local out
  out=$("$1") || fail "$1 failed"
  echo "$out"
  [[ $out == "noltcrypt $version: "*" -> hello, consumer" ]] || fail "$1: unexpected output"
}

step "consumer via find_package(noltcrypt), noltcrypt::noltcrypt"
quiet cmake -S "$src/examples/consumer" -B "$work/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release
grep -E '^noltcrypt_DIR:' "$work/cmake/CMakeCache.txt"
grep -qx "noltcrypt_DIR:PATH=$libdir/cmake/noltcrypt" "$work/cmake/CMakeCache.txt" ||
  fail "did not use the CMake package in $libdir"
quiet cmake --build "$work/cmake"
uses_system_lib "$work/cmake/consumer"
run_consumer "$work/cmake/consumer"

step "consumer via find_package(noltcrypt), noltcrypt::noltcrypt_static"
mkdir -p "$work/static-src"
cat >"$work/static-src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer_static LANGUAGES CXX)
find_package(noltcrypt CONFIG REQUIRED)
add_executable(consumer "$src/examples/consumer/main.cpp")
target_link_libraries(consumer PRIVATE noltcrypt::noltcrypt_static)
CMAKE
quiet cmake -S "$work/static-src" -B "$work/static" -G Ninja -DCMAKE_BUILD_TYPE=Release
quiet cmake --build "$work/static"
! needs_shared "$work/static/consumer" || fail "the static consumer links $soname"
run_consumer "$work/static/consumer"

step "consumer via pkg-config"
pc_flags=$(pkg-config --cflags --libs noltcrypt)
echo "pkg-config --cflags --libs noltcrypt: $pc_flags"
[ "$(pkg-config --modversion noltcrypt)" = "$version" ] || fail "noltcrypt.pc is not $version"
# shellcheck disable=SC2086  # the flags are meant to split
"${CXX:-c++}" -std=c++20 -o "$work/consumer-pc" "$src/examples/consumer/main.cpp" $pc_flags
uses_system_lib "$work/consumer-pc"
run_consumer "$work/consumer-pc"

if [ -n "$postgres" ]; then
  step "$postgres: CREATE EXTENSION on a server of its own, from the installed files"
  uses_system_lib "/usr/${m[pg_pkglibdir]}/noltcrypt.so"
  (
    export NOLTCRYPT_PG_BINDIR=${m[pg_bindir]} NOLTCRYPT_PG_PKGLIBDIR=${m[pg_systempkglibdir]}
    export NOLTCRYPT_PG_SHAREDIR=${m[pg_sharedir]}
    # shellcheck source=pg-test-server.sh
    source "$src/scripts/pg-test-server.sh"
    trap pgts_cleanup EXIT
    PGTS_CLI=/usr/bin/noltcrypt
    pgts_setup
    [ "$(readlink -f "$PGTS_DIR"/install/*/postgresql/*/lib/noltcrypt.so)" = \
      "/usr/${m[pg_pkglibdir]}/noltcrypt.so" ] || fail "the server would not load the package's module"
    pgts_key pkg
    pgts_start
    sealed=$(pgts_psql -d postgres -At -c 'CREATE EXTENSION noltcrypt' \
      -c "SELECT noltcrypt.seal('hello, package', 'pkg', 'row 1')")
    opened=$(pgts_psql -d postgres -At -c "SELECT noltcrypt.open('$sealed', 'pkg', 'row 1')")
    [ "$opened" = "hello, package" ] || fail "the packaged extension opened '$opened'"
    from_cli=$(printf '%s' "$sealed" | pgts_as_server /usr/bin/noltcrypt open \
      --key-file "$PGTS_KEYS/pkg" --associated-data 'row 1')
    [ "$from_cli" = "hello, package" ] || fail "noltcrypt open did not open the extension's text"
    echo "check-package: the packaged extension sealed and opened; noltcrypt open agrees"
  )
fi

step "apt-get purge"
remove_all
installed=no
for p in "${packages[@]}"; do
  if dpkg -s "$p" >/dev/null 2>&1; then fail "$p is still known to dpkg"; fi
done
for f in /usr/include/noltcrypt "$libdir/$soname" "$libdir/cmake/noltcrypt" /usr/bin/noltcrypt-demo \
  ${postgres:+"/usr/${m[pg_pkglibdir]}/noltcrypt.so" "/usr/${m[pg_extensiondir]}/noltcrypt.control"} \
  /usr/lib/python3/dist-packages/noltcrypt; do
  [ ! -e "$f" ] || fail "$f left behind"
done
if ldconfig -p | grep -Fq "$soname "; then fail "ldconfig still lists $soname"; fi
step "check-package: the packages are lintian-clean, install, work and remove cleanly"
