# SPDX-License-Identifier: Apache-2.0
# Byte-for-byte the same texts as pyca cryptography's AESGCM (nonce || ciphertext || tag,
# in standard base64) and as the shell command, both ways.
import base64
import os
import subprocess

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import noltcrypt

SIZES = [0, 1, 15, 16, 17, 4095, 4096, 65_537]
ASSOCIATED = [b"", b"customer 42"]


def pyca_seal(key, plaintext, associated):
    nonce = os.urandom(12)
    return base64.b64encode(nonce + AESGCM(key).encrypt(nonce, plaintext, associated or None))


def pyca_open(key, sealed, associated):
    raw = base64.b64decode(sealed, validate=True)
    return AESGCM(key).decrypt(raw[:12], raw[12:], associated or None)


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("associated", ASSOCIATED, ids=["no-ad", "ad"])
def test_pyca_opens_ours(key, size, associated):
    plaintext = os.urandom(size)
    sealer = noltcrypt.Sealer(key)
    assert pyca_open(key, sealer.seal(plaintext, associated), associated) == plaintext
    assert pyca_open(key, noltcrypt.encrypt(plaintext, key, associated), associated) == plaintext


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("associated", ASSOCIATED, ids=["no-ad", "ad"])
def test_ours_opens_pycas(key, size, associated):
    plaintext = os.urandom(size)
    sealed = pyca_seal(key, plaintext, associated)
    sealer = noltcrypt.Sealer(key)
    assert sealer.open(sealed, associated) == plaintext
    assert sealer.open(sealed.decode(), associated) == plaintext
    assert noltcrypt.decrypt(sealed, key, associated) == plaintext
    assert noltcrypt.open_with_any([noltcrypt.Sealer(os.urandom(len(key))), sealer], sealed,
                                   associated) == (plaintext, 1)


def test_same_nonce_same_bytes_as_pyca(key):
    # Ours, taken apart: its ciphertext and tag are AESGCM's for the nonce it carries.
    plaintext, associated = b"card 4111-1111", b"customer 42"
    raw = base64.b64decode(noltcrypt.Sealer(key).seal(plaintext, associated))
    nonce = raw[:12]
    assert raw[12:] == AESGCM(key).encrypt(nonce, plaintext, associated)


def run_cli(cli, key, *args, data):
    env = dict(os.environ, NOLTCRYPT_KEY=key.hex())  # the key by environment, never argv
    return subprocess.run([cli, *args], input=data, env=env, capture_output=True, timeout=60,
                          check=False)


@pytest.mark.parametrize("size", [0, 13, 100_000])
@pytest.mark.parametrize("associated", ASSOCIATED, ids=["no-ad", "ad"])
def test_the_command_opens_ours(cli, key, size, associated):
    plaintext = os.urandom(size)
    sealed = noltcrypt.Sealer(key).seal(plaintext, associated)
    args = ["--associated-data", associated.decode()] if associated else []
    done = run_cli(cli, key, "open", "--quiet", *args, data=sealed.encode() + b"\n")
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout == plaintext


@pytest.mark.parametrize("size", [0, 13, 100_000])
@pytest.mark.parametrize("associated", ASSOCIATED, ids=["no-ad", "ad"])
def test_ours_opens_the_commands(cli, key, size, associated):
    plaintext = os.urandom(size)
    args = ["--associated-data", associated.decode()] if associated else []
    done = run_cli(cli, key, "seal", "--quiet", *args, data=plaintext)
    assert done.returncode == 0, done.stderr.decode()
    sealed = done.stdout.decode()
    assert sealed.endswith("\n")
    assert noltcrypt.Sealer(key).open(sealed, associated) == plaintext
    assert noltcrypt.decrypt(sealed.rstrip("\n"), key, associated) == plaintext


def test_a_key_from_the_command_works_here(cli, tmp_path):
    path = tmp_path / "key"
    done = subprocess.run([cli, "keygen", "-o", str(path)], capture_output=True, timeout=60,
                          check=False)
    assert done.returncode == 0, done.stderr.decode()
    key = bytes.fromhex(path.read_text())
    sealed = run_cli(cli, key, "seal", data=b"from the shell").stdout
    assert noltcrypt.Sealer(key).open(sealed) == b"from the shell"
