# SPDX-License-Identifier: Apache-2.0
# One Sealer shared by threads; the GIL released around big texts; children forked while
# other threads seal (os.fork and multiprocessing's fork).
import base64
import multiprocessing
import os
import sys
import threading
import time

import pytest

import noltcrypt
from conftest import nonce_of

SIZES = [13, 4096, 70_000]  # below and at or past the size that releases the GIL


def test_threads_share_one_sealer():
    sealer = noltcrypt.Sealer(noltcrypt.generate_key())
    threads, rounds = 8, 150
    start = threading.Barrier(threads)
    sealed = [[] for _ in range(threads)]
    failures = []

    def work(me):
        try:
            start.wait()
            for i in range(rounds):
                size = SIZES[i % len(SIZES)]
                text = sealer.seal(bytes([me]) * size, b"thread %d" % me)
                sealed[me].append(text)
                # a text another thread sealed, as soon as there is one
                other = (me + 1) % threads
                if len(sealed[other]) > i // 2:
                    theirs = sealed[other][i // 2]
                    size = len(base64.b64decode(theirs)) - 28
                    assert sealer.open(theirs, b"thread %d" % other) == bytes([other]) * size
                    assert noltcrypt.open_with_any([sealer], theirs, b"thread %d" % other)[1] == 0
        except BaseException as error:  # noqa: B036  reported by the main thread
            failures.append(error)

    workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert not failures, failures[:3]
    everything = [text for mine in sealed for text in mine]
    assert len(everything) == threads * rounds
    assert len({nonce_of(text) for text in everything}) == len(everything)
    assert sealer.seal_count == threads * rounds
    for me, mine in enumerate(sealed):
        for i, text in enumerate(mine):
            assert sealer.open(text, b"thread %d" % me) == bytes([me]) * SIZES[i % len(SIZES)]


@pytest.fixture
def switch_interval():
    # Long enough that the main thread never has the GIL taken from it during one call:
    # another thread runs meanwhile only if the call itself lets the GIL go.
    before = sys.getswitchinterval()
    sys.setswitchinterval(1.0)
    yield
    sys.setswitchinterval(before)


def others_ran_during(call):
    """Whether a busy Python thread made progress while `call` ran on this one."""
    ticks = [0]
    stop = threading.Event()
    running = threading.Event()

    def spin():
        running.set()
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0)  # lets the GIL go, so that this thread gets it back at once

    spinner = threading.Thread(target=spin)
    spinner.start()
    running.wait()
    try:
        for _ in range(3):  # a loaded machine may not schedule the spinner in time
            before = ticks[0]
            call()
            if ticks[0] != before:
                return True
        return False
    finally:
        stop.set()
        spinner.join()


def test_the_gil_is_released_for_big_texts(switch_interval):
    key = noltcrypt.generate_key()
    sealer = noltcrypt.Sealer(key)
    big = bytes(48 << 20)
    sealed = sealer.seal(big)
    calls = {
        "seal": lambda: sealer.seal(big),
        "open": lambda: sealer.open(sealed),
        "encrypt": lambda: noltcrypt.encrypt(big, key),
        "decrypt": lambda: noltcrypt.decrypt(sealed, key),
        "open_with_any": lambda: noltcrypt.open_with_any([sealer], sealed),
    }
    held = [name for name, call in calls.items() if not others_ran_during(call)]
    assert not held, f"these calls kept the GIL: {held}"


# Set before the fork, inherited by the children.
SHARED = {}


def child_work(i):
    sealer = SHARED["sealer"]
    count_at_fork = sealer.seal_count
    parents = sealer.open(SHARED["parent_text"], b"parent")
    mine = sealer.seal(b"child %d" % i, b"child")
    big = sealer.open(sealer.seal(b"c" * 100_000))
    return os.getpid(), count_at_fork, parents, mine, big == b"c" * 100_000


def keep_sealing(sealer, stop, failures):
    text = b"p" * (1 << 20)  # GIL released: these run while the main thread forks
    try:
        while not stop.is_set():
            if sealer.open(sealer.seal(text)) != text:
                failures.append("wrong round trip")
    except BaseException as error:  # noqa: B036  reported by the main thread
        failures.append(error)


@pytest.fixture
def busy_sealer():
    sealer = noltcrypt.Sealer(noltcrypt.generate_key())
    stop = threading.Event()
    failures = []
    threads = [threading.Thread(target=keep_sealing, args=(sealer, stop, failures))
               for _ in range(4)]
    for thread in threads:
        thread.start()
    yield sealer
    stop.set()
    for thread in threads:
        thread.join()
    assert not failures, failures[:3]


def test_multiprocessing_fork_children_use_the_parents_sealer(busy_sealer):
    sealer = busy_sealer
    SHARED.update(sealer=sealer, parent_text=sealer.seal(b"from the parent", b"parent"))
    context = multiprocessing.get_context("fork")
    with context.Pool(4) as pool:
        results = pool.map_async(child_work, range(16)).get(timeout=120)
    pids = set()
    for i, (pid, count_at_fork, parents, mine, big_ok) in enumerate(results):
        pids.add(pid)
        assert pid != os.getpid()
        assert count_at_fork >= 1  # goes on from the parent's count
        assert parents == b"from the parent" and big_ok
        assert sealer.open(mine, b"child") == b"child %d" % i
    nonces = [nonce_of(r[3]) for r in results] + [nonce_of(SHARED["parent_text"])]
    assert len(set(nonces)) == len(nonces)


def test_os_fork_while_threads_seal(busy_sealer):
    sealer = busy_sealer
    parent_text = sealer.seal(b"parent")
    children = []
    for _ in range(20):
        time.sleep(0.005)  # somewhere inside the threads' calls
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: seal, open, fail an open, report, exit
            status = 1
            try:
                os.close(read)
                assert sealer.open(parent_text) == b"parent"
                mine = sealer.seal(b"x" * 10_000)
                assert sealer.open(mine) == b"x" * 10_000
                try:
                    sealer.open(mine, b"other")
                except noltcrypt.AuthenticationFailed:
                    pass
                os.write(write, mine.encode())
                status = 0
            finally:
                os._exit(status)
        os.close(write)
        children.append((pid, read))
    texts = []
    for pid, read in children:
        chunks = []
        while chunk := os.read(read, 1 << 16):
            chunks.append(chunk)
        os.close(read)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        texts.append(b"".join(chunks).decode())
    for text in texts:
        assert sealer.open(text) == b"x" * 10_000
    assert len({nonce_of(t) for t in texts}) == len(texts)
