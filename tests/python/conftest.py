# SPDX-License-Identifier: Apache-2.0
# Shared fixtures of the Python suite. ctest runs it with the built package first on
# PYTHONPATH (build/python) and NOLTCRYPT_CLI naming the shell command; see
# tests/python/CMakeLists.txt. No test prints a key: keys are compared through hashes.
import base64
import os
import subprocess
import sys

import pytest

import noltcrypt

KEY_SIZES = (16, 24, 32)


@pytest.fixture(params=KEY_SIZES, ids=lambda n: f"aes{n * 8}")
def key(request):
    return bytes(noltcrypt.generate_key(request.param))


@pytest.fixture
def sealer(key):
    return noltcrypt.Sealer(key)


@pytest.fixture(scope="session")
def cli():
    path = os.environ.get("NOLTCRYPT_CLI")
    if not path:
        pytest.skip("NOLTCRYPT_CLI is not set (ctest sets it to the built shell command)")
    return path


def nonce_of(sealed):
    return base64.b64decode(sealed)[:12]


def run_python(code, *, stdin=None, timeout=60):
    """Runs `code` in a fresh interpreter that imports the same noltcrypt as this one."""
    here = os.path.dirname(os.path.dirname(noltcrypt.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        p for p in (here, os.environ.get("PYTHONPATH")) if p))
    return subprocess.run([sys.executable, "-c", code], input=stdin, capture_output=True,
                          env=env, timeout=timeout, check=False)
