# SPDX-License-Identifier: Apache-2.0
# A 100 MiB text, and the key gone from the process's memory once its Sealer is freed.
import base64
import json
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


def copies_of(pid, *needles):
    """How often the needles occur in the readable memory of process `pid`."""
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


def start_child(code):
    here = os.path.dirname(os.path.dirname(noltcrypt.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        p for p in (here, os.environ.get("PYTHONPATH")) if p))
    return subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=env)


def copies_in(pid, key):
    """Copies of either half of `key`: halves, because a freed block's first 16 bytes are
    overwritten by the allocator's own links."""
    return copies_of(pid, key[:16], key[16:])


def test_the_key_is_wiped_when_the_sealer_is_freed():
    key = os.urandom(32)
    child = start_child(CHILD)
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


# The child gets only sealed texts, never their plaintexts: every copy of a plaintext in its
# memory was made by opening.
OPENER = textwrap.dedent("""
    import json, sys
    import noltcrypt
    job = json.loads(sys.stdin.readline())
    key = bytes.fromhex(job["key"])
    sealer, other = noltcrypt.Sealer(key), noltcrypt.Sealer(bytes(32))
    kept = []
    for way, sealed in job["texts"]:
        if way == "open":
            kept.append(sealer.open(sealed))
        elif way == "decrypt":
            kept.append(noltcrypt.decrypt(sealed, key))
        else:
            kept.append(noltcrypt.open_with_any([other, sealer], sealed)[0])
    print("opened", flush=True)
    sys.stdin.readline()
""")


def test_opening_leaves_one_copy_of_the_plaintext_its_result():
    key = os.urandom(32)
    sealer = noltcrypt.Sealer(key)
    texts, tails = [], []
    for way in ("open", "decrypt", "open_with_any"):
        for size in (64, 100_000):  # with the GIL and without
            plaintext = os.urandom(size)
            texts.append((way, sealer.seal(plaintext)))
            tails.append(plaintext[-32:])  # a freed block keeps its tail
    child = start_child(OPENER)
    try:
        child.stdin.write(json.dumps({"key": key.hex(), "texts": texts}).encode() + b"\n")
        child.stdin.flush()
        assert child.stdout.readline() == b"opened\n"
        try:
            copies = [copies_of(child.pid, tail) for tail in tails]
        except PermissionError:
            pytest.skip("this process may not read its child's memory")
        child.stdin.write(b"\n")
        child.stdin.flush()
        assert child.wait(timeout=60) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert copies == [1] * len(tails)  # the bytes each call returned, and nothing else
