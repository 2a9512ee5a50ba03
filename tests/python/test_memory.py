# SPDX-License-Identifier: Apache-2.0
# A 100 MiB text, and the key gone from the process's memory once its Sealer is freed.
import base64
import os
import subprocess
import sys
import textwrap

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import noltcrypt

MIB = 1 << 20


def test_a_100_mib_text():
    key = bytes(noltcrypt.generate_key())
    sealer = noltcrypt.Sealer(key)
    plaintext = os.urandom(MIB) * 100  # random enough, and fast to make
    sealed = sealer.seal(plaintext, b"big")
    assert len(sealed) == 4 * ((100 * MIB + 28 + 2) // 3)
    assert sealer.open(sealed, b"big") == plaintext
    assert noltcrypt.decrypt(sealed, key, b"big") == plaintext
    raw = base64.b64decode(sealed)
    assert AESGCM(key).decrypt(raw[:12], raw[12:], b"big") == plaintext
    del raw
    as_str = plaintext.decode("latin-1")  # a str of 100 Mi characters, 150 MiB of UTF-8
    assert sealer.open(sealer.seal(as_str)) == as_str.encode("utf-8")


# The child keeps nothing of the key but what the Sealer holds: it reads it straight into a
# bytearray (no buffered reader), makes the Sealer, wipes the bytearray.
CHILD = textwrap.dedent("""
    import gc, os, sys
    import noltcrypt
    key = bytearray(32)
    assert os.readv(0, [key]) == 32
    sealer = noltcrypt.Sealer(key)
    for size in (13, 100_000):  # both paths, and the pooled copies of the key
        assert sealer.open(sealer.seal(b"x" * size)) == b"x" * size
    key[:] = bytes(32)
    print("alive", flush=True)
    sys.stdin.readline()
    del sealer
    gc.collect()
    print("freed", flush=True)
    sys.stdin.readline()
""")


def copies_in(pid, key):
    """How often either half of `key` occurs in the readable memory of process `pid`. Halves,
    because a freed block's first 16 bytes are overwritten by the allocator's own links."""
    needles = (key[:16], key[16:])
    count = 0
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if not fields[1].startswith("r") or fields[-1] in ("[vvar]", "[vsyscall]"):
                continue
            low, high = (int(x, 16) for x in fields[0].split("-"))
            try:
                mem.seek(low)
                data = mem.read(high - low)
            except OSError:  # a mapping the kernel will not read out (a guard page...)
                continue
            count += sum(data.count(needle) for needle in needles)
    return count


def test_the_key_is_wiped_when_the_sealer_is_freed():
    key = os.urandom(32)
    here = os.path.dirname(os.path.dirname(noltcrypt.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        p for p in (here, os.environ.get("PYTHONPATH")) if p))
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=env)
    try:
        child.stdin.write(key)
        child.stdin.flush()
        assert child.stdout.readline() == b"alive\n"
        try:
            alive = copies_in(child.pid, key)
        except PermissionError:
            pytest.skip("this process may not read its child's memory")
        child.stdin.write(b"\n")
        child.stdin.flush()
        assert child.stdout.readline() == b"freed\n"
        freed = copies_in(child.pid, key)
        child.stdin.write(b"\n")
        child.stdin.flush()
        assert child.wait(timeout=60) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    # The scan finds the key while the Sealer lives (its key schedules hold it), and no
    # copy of it anywhere once it is freed.
    assert alive > 0
    assert freed == 0
