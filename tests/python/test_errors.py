# SPDX-License-Identifier: Apache-2.0
# Every error kind as a Python exception: its class (a module attribute, under
# noltcrypt.Error), the library's message, .code and, for base64, .offset.
import base64
import mmap
import textwrap

import pytest

import noltcrypt
from conftest import run_python

# class, code, also a ValueError
KINDS = [
    (noltcrypt.InvalidKeySize, 1, True),
    (noltcrypt.RandomSourceError, 2, False),
    (noltcrypt.InvalidBase64, 3, True),
    (noltcrypt.TooShort, 4, True),
    (noltcrypt.AuthenticationFailed, 5, False),
    (noltcrypt.MessageTooLong, 6, True),
    (noltcrypt.InternalError, 7, False),
]


@pytest.mark.parametrize("cls,code,value_error", KINDS, ids=lambda v: getattr(v, "__name__", ""))
def test_error_classes(cls, code, value_error):
    assert issubclass(cls, noltcrypt.Error) and issubclass(noltcrypt.Error, Exception)
    assert issubclass(cls, ValueError) == value_error
    assert cls.__module__ == "noltcrypt" and getattr(noltcrypt, cls.__name__) is cls
    assert cls.code == code and isinstance(cls.code, noltcrypt.ErrorCode)
    assert cls.__doc__


def test_error_codes_are_the_librarys():
    assert {c.name: c.value for c in noltcrypt.ErrorCode} == {
        "INVALID_KEY_SIZE": 1, "RANDOM_SOURCE": 2, "INVALID_BASE64": 3, "TOO_SHORT": 4,
        "AUTHENTICATION_FAILED": 5, "MESSAGE_TOO_LONG": 6, "INTERNAL": 7}


def raised(call):
    with pytest.raises(noltcrypt.Error) as info:
        call()
    return info.value


def check(error, cls, message):
    assert type(error) is cls
    assert str(error) == message and error.args == (message,)
    assert error.code is cls.code


@pytest.mark.parametrize("size", [0, 1, 15, 17, 23, 25, 31, 33, 64, 256])
def test_invalid_key_size(size):
    message = f"aes: invalid key size {size}"
    bad = bytes(size)
    sealed = noltcrypt.encrypt(b"x", bytes(32))
    for call in (lambda: noltcrypt.Sealer(bad), lambda: noltcrypt.Sealer(bytearray(bad)),
                 lambda: noltcrypt.encrypt(b"x", bad), lambda: noltcrypt.decrypt(sealed, bad),
                 lambda: noltcrypt.generate_key(size)):
        check(raised(call), noltcrypt.InvalidKeySize, message)


# text, offset: the first offending byte, line breaks counted; a str's character index
BASE64_CASES = [
    ("ab$d", 2),
    (b"ab$d", 2),
    ("AAAA\r\nA$", 7),
    ("AA==AAAA", 4),
    ("A", 0),
    ("AAAA\nAA\nA\u00e9AA", 9),  # é is two bytes in UTF-8, and the offset of itself
    (bytearray(b"AAAA\xff"), 4),
]


@pytest.mark.parametrize("text,offset", BASE64_CASES)
def test_invalid_base64(sealer, key, text, offset):
    message = f"illegal base64 data at input byte {offset}"
    for call in (lambda: sealer.open(text), lambda: noltcrypt.decrypt(text, key),
                 lambda: noltcrypt.decrypt(text, b"bad key"),  # base64 is checked first
                 lambda: noltcrypt.open_with_any([sealer], text),
                 lambda: noltcrypt.open_with_any([], text)):
        error = raised(call)
        check(error, noltcrypt.InvalidBase64, message)
        assert error.offset == offset


@pytest.mark.parametrize("decoded", [0, 1, 11])
def test_too_short(sealer, key, decoded):
    text = base64.b64encode(bytes(decoded)).decode()
    for call in (lambda: sealer.open(text), lambda: noltcrypt.decrypt(text, key),
                 lambda: noltcrypt.open_with_any([sealer], text)):
        check(raised(call), noltcrypt.TooShort, "gcm: sealed text too short to hold a nonce")


def flip(sealed, position):
    raw = bytearray(base64.b64decode(sealed))
    raw[position] ^= 1
    return base64.b64encode(raw).decode()


def test_authentication_failed(key):
    sealer = noltcrypt.Sealer(key)
    other = noltcrypt.Sealer(bytes(noltcrypt.generate_key(len(key))))
    sealed = sealer.seal(b"card 4111", b"row 7")
    cases = [
        lambda: other.open(sealed, b"row 7"),  # wrong key
        lambda: sealer.open(sealed, b"row 8"),  # other associated data
        lambda: sealer.open(sealed),  # none
        lambda: sealer.open(flip(sealed, 0), b"row 7"),  # nonce
        lambda: sealer.open(flip(sealed, 12), b"row 7"),  # ciphertext
        lambda: sealer.open(flip(sealed, -1), b"row 7"),  # tag
        lambda: sealer.open(base64.b64encode(bytes(27)).decode()),  # 12 to 27 bytes
        lambda: noltcrypt.decrypt(sealed, bytes(len(key)), b"row 7"),
        lambda: noltcrypt.open_with_any([other, other], sealed, b"row 7"),
    ]
    for call in cases:
        check(raised(call), noltcrypt.AuthenticationFailed, "gcm: message authentication failed")


@pytest.fixture(scope="module")
def too_long():
    # One byte past the limit, never touched: a private read-only mapping of /dev/zero
    # costs address space only.
    with open("/dev/zero", "rb") as zero:
        mapping = mmap.mmap(zero.fileno(), noltcrypt.MAX_PLAINTEXT_SIZE + 1,
                            flags=mmap.MAP_PRIVATE, prot=mmap.PROT_READ)
    with memoryview(mapping) as view:
        yield view
    mapping.close()


def test_message_too_long(sealer, key, too_long):
    assert noltcrypt.MAX_PLAINTEXT_SIZE == ((1 << 32) - 2) * 16
    for call in (lambda: sealer.seal(too_long), lambda: noltcrypt.encrypt(too_long, key)):
        check(raised(call), noltcrypt.MessageTooLong,
              "gcm: plaintext longer than 68719476704 bytes")
    assert sealer.seal_count == 0  # refused before a nonce was drawn


def test_random_source_error():
    # In a fresh process: the getrandom system call filtered out (seccomp) and OpenSSL's
    # generator made to fail, so that no source is left.
    result = run_python(textwrap.dedent("""
        import ctypes, platform, struct, sys
        if platform.machine() != "x86_64":
            print("skip: the filter is written for x86_64"); sys.exit(0)
        import noltcrypt
        libc = ctypes.CDLL(None, use_errno=True)
        def op(code, k, jt=0, jf=0): return struct.pack("HBBI", code, jt, jf, k)
        LD, JEQ, RET = 0x20, 0x15, 0x06
        ALLOW, ENOSYS = 0x7FFF0000, 0x00050000 | 38
        program = b"".join([
            op(LD, 4), op(JEQ, 0xC000003E, 1, 0), op(RET, ALLOW),  # other ABIs: allowed
            op(LD, 0), op(JEQ, 318, 0, 1), op(RET, ENOSYS), op(RET, ALLOW)])  # getrandom
        filt = ctypes.create_string_buffer(program)
        class Program(ctypes.Structure):
            _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
        prog = Program(len(program) // 8, ctypes.addressof(filt))
        if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(prog), 0, 0) != 0:
            print("skip: seccomp is not available here"); sys.exit(0)
        crypto = ctypes.CDLL("libcrypto.so.3")
        fail = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int)(lambda b, n: 0)
        status = ctypes.CFUNCTYPE(ctypes.c_int)(lambda: 0)
        class Method(ctypes.Structure):
            _fields_ = [(n, ctypes.c_void_p) for n in
                        ("seed", "bytes", "cleanup", "add", "pseudorand", "status")]
        as_ptr = lambda f: ctypes.cast(f, ctypes.c_void_p)
        method = Method(None, as_ptr(fail), None, None, as_ptr(fail), as_ptr(status))
        assert crypto.RAND_set_rand_method(ctypes.byref(method)) == 1
        sealer = noltcrypt.Sealer(bytes(32))
        for call in (noltcrypt.generate_key, lambda: sealer.seal("x"),
                     lambda: noltcrypt.encrypt("x", bytes(16))):
            try:
                call()
                print("no error")
            except noltcrypt.RandomSourceError as e:
                print(type(e).__name__, int(e.code), e)
        print("count", sealer.seal_count)
        """))
    assert result.returncode == 0, result.stderr.decode()
    out = result.stdout.decode()
    if out.startswith("skip: "):
        pytest.skip(out[6:].strip())
    lines = out.splitlines()
    assert len(lines) == 4, out
    for line in lines[:3]:
        assert line.startswith("RandomSourceError 2 random: RAND_bytes failed"), out
    assert lines[3] == "count 0"


def test_internal_error():
    # FIPS mode turned on after the Sealer was made: this OpenSSL has no FIPS provider, so
    # the policy gives no AES-GCM and every call fails with the library's kInternal.
    result = run_python(textwrap.dedent("""
        import ctypes, time
        import noltcrypt
        sealer = noltcrypt.Sealer(bytes(32))
        sealed = sealer.seal("x")
        crypto = ctypes.CDLL("libcrypto.so.3")
        assert crypto.EVP_default_properties_enable_fips(None, 1) == 1
        if crypto.OSSL_PROVIDER_available(None, b"fips"):
            print("skip: this OpenSSL has a FIPS provider"); raise SystemExit
        time.sleep(0.05)  # past a tick of the coarse clock
        for call in (lambda: sealer.seal("x"), lambda: sealer.open(sealed),
                     lambda: noltcrypt.encrypt("x", bytes(16)),
                     lambda: noltcrypt.open_with_any([sealer], sealed)):
            try:
                call()
                print("no error")
            except noltcrypt.InternalError as e:
                print(type(e).__name__, int(e.code), e)
        """))
    assert result.returncode == 0, result.stderr.decode()
    out = result.stdout.decode()
    if out.startswith("skip: "):
        pytest.skip(out[6:].strip())
    lines = out.splitlines()
    assert len(lines) == 4, out
    # Each names the cipher the policy refused (the 16-byte key's is AES-128) and OpenSSL's
    # reason.
    for line, bits in zip(lines, (256, 256, 128, 256)):
        assert line.startswith(
            f"InternalError 7 openssl: the crypto policy refuses AES-{bits}-GCM: "), out


def test_errors_carry_no_secret(key):
    sealer = noltcrypt.Sealer(key)
    sealed = sealer.seal(b"the plaintext")
    error = raised(lambda: sealer.open(sealed, b"other"))
    shown = repr(error.__dict__) + str(error) + repr(error)
    shows_key = key.hex() in shown or repr(key) in shown
    shows_plaintext = "the plaintext" in shown
    assert not shows_key and not shows_plaintext
