#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Python package the ways the README gives, each from a fresh copy of the
# sources (so that setuptools' in-tree build directory starts empty and stays out of the
# checkout), and checks what got installed:
#   1. pip install --no-build-isolation --no-index into a venv with --system-site-packages,
#      which finds Debian's setuptools and pybind11 there; no network;
#   2. python3 -m build --no-isolation --wheel, and that wheel installed into a second venv.
# The module must import from the venv, ship its stub and py.typed, export only its init
# function and link no shared libnoltcrypt (the library is linked in, static).
# Usage: tests/python/check_install.sh PYTHON SOURCE_DIR WORK_DIR
set -euo pipefail
python=${1:?usage: check_install.sh PYTHON SOURCE_DIR WORK_DIR}
src=${2:?} work=${3:?}
step() { printf '== %s\n' "$*"; }
fail() { echo "check_install: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/src"
# What the build reads: the top-level CMake files, the library and the package.
cp -r "$src/CMakeLists.txt" "$src/cmake" "$src/pkg" "$src/python" "$work/src/"
rm -rf "$work/src/python/build" "$work/src/python/dist" "$work/src/python/"*.egg-info

check_venv() {  # VENV: the package imports from VENV, works and is whole
  local venv=$1 site
  site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  (cd "$work" && PYTHONPATH= "$venv/bin/python" - "$site" <<'PY')
import os, sys
import noltcrypt
site = sys.argv[1]
package = os.path.dirname(noltcrypt.__file__)
assert package == os.path.join(site, "noltcrypt"), package
for name in ("__init__.pyi", "py.typed"):
    assert os.path.isfile(os.path.join(package, name)), name
sealer = noltcrypt.Sealer(noltcrypt.generate_key())
assert sealer.open(sealer.seal("installed", "ad"), b"ad") == b"installed"
print("imported", noltcrypt.__version__, "from", package)
PY
  local so
  so=$(find "$site/noltcrypt" -name '_noltcrypt*.so')
  [ -n "$so" ] || fail "no extension in $site/noltcrypt"
  [ "$(nm -D --defined-only "$so" | awk '{print $NF}')" = "PyInit__noltcrypt" ] ||
    fail "$so exports more than PyInit__noltcrypt: $(nm -D --defined-only "$so" | head)"
  if readelf -d "$so" | grep -q 'libnoltcrypt'; then fail "$so links a shared libnoltcrypt"; fi
}

step "pip install --no-build-isolation --no-index (venv with --system-site-packages)"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index --no-cache-dir \
  "$work/src/python"
check_venv "$work/venv"

step "python3 -m build --no-isolation --wheel"
"$python" -m build --no-isolation --wheel --outdir "$work/dist" "$work/src/python" >/dev/null
wheel=$(find "$work/dist" -name 'noltcrypt-*.whl')
[ -n "$wheel" ] || fail "no wheel in $work/dist"
"$python" - "$wheel" <<'PY'
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
for name in ("noltcrypt/__init__.py", "noltcrypt/__init__.pyi", "noltcrypt/py.typed"):
    assert name in names, name
assert any(n.startswith("noltcrypt/_noltcrypt.") and n.endswith(".so") for n in names), names
print("wheel", sys.argv[1].rsplit("/", 1)[-1], "holds", len(names), "files")
PY
"$python" -m venv --system-site-packages "$work/venv-wheel"
"$work/venv-wheel/bin/pip" install --quiet --no-index --no-cache-dir "$wheel"
check_venv "$work/venv-wheel"
echo "check_install: both ways install a working package"
