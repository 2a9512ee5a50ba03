# SPDX-License-Identifier: Apache-2.0
# The calls as Python sees them: what they take (bytes, str as UTF-8, any buffer), what they
# return, their arguments, Sealer's properties, open_with_any's order, generate_key.
import array
import base64
import copy
import hashlib
import pickle

import pytest

import noltcrypt
from conftest import nonce_of

TEXT = "grüße, 世界 \U0001f511"  # non-ASCII: sealed as its UTF-8 bytes
TEXT_UTF8 = TEXT.encode("utf-8")


def forms(data):
    """One text as every kind of input the calls take."""
    return [data, bytearray(data), memoryview(data), array.array("B", data), data.decode()]


@pytest.mark.parametrize("size", [0, 1, 13, 4095, 4096, 100_000])
def test_round_trip_every_input_form(sealer, key, size):
    data = bytes(i % 128 for i in range(size))  # ASCII, so that str is a form too
    for plaintext in forms(data):
        for associated in (b"", b"row 1", "row 1", bytearray(b"row 1")):
            sealed = sealer.seal(plaintext, associated)
            assert type(sealed) is str and sealed.isascii()
            assert len(sealed) == 4 * ((len(data) + 28 + 2) // 3)
            for text in (sealed, sealed.encode(), bytearray(sealed.encode())):
                opened = sealer.open(text, associated)
                assert type(opened) is bytes and opened == data
            assert noltcrypt.decrypt(sealed, key, associated) == data
            assert sealer.open(noltcrypt.encrypt(plaintext, key, associated), associated) == data


def test_str_is_sealed_as_utf8(sealer, key):
    sealed = sealer.seal(TEXT, TEXT)
    assert sealer.open(sealed, TEXT_UTF8) == TEXT_UTF8
    assert sealer.open(sealer.seal(TEXT_UTF8, TEXT_UTF8), TEXT) == TEXT_UTF8
    assert noltcrypt.decrypt(noltcrypt.encrypt(TEXT, key), key) == TEXT_UTF8


def test_str_that_is_not_utf8(sealer):
    with pytest.raises(UnicodeEncodeError):
        sealer.seal("lone \ud800 surrogate")
    with pytest.raises(UnicodeEncodeError):
        sealer.seal(b"x", "\udfff")


def test_line_breaks_in_sealed_text_are_skipped(sealer):
    sealed = sealer.seal(b"wrapped text " * 20)
    wrapped = "\r\n".join(sealed[i:i + 76] for i in range(0, len(sealed), 76)) + "\n"
    assert sealer.open(wrapped) == b"wrapped text " * 20


@pytest.mark.parametrize("bad", [None, 13, 1.5, ["x"], object()])
def test_wrong_argument_types(sealer, key, bad):
    sealed = sealer.seal(b"x")
    calls = [lambda: sealer.seal(bad), lambda: sealer.seal(b"x", bad), lambda: sealer.open(bad),
             lambda: sealer.open(sealed, bad), lambda: noltcrypt.encrypt(bad, key),
             lambda: noltcrypt.encrypt(b"x", bad), lambda: noltcrypt.decrypt(bad, key),
             lambda: noltcrypt.decrypt(sealed, bad), lambda: noltcrypt.Sealer(bad),
             lambda: noltcrypt.open_with_any([sealer], bad)]
    for call in calls:
        with pytest.raises(TypeError):
            call()


def test_a_key_is_never_a_str(key):
    text = key.decode("latin-1")
    for call in (lambda: noltcrypt.Sealer(text), lambda: noltcrypt.encrypt(b"x", text),
                 lambda: noltcrypt.decrypt(noltcrypt.encrypt(b"x", key), text)):
        with pytest.raises(TypeError, match="key must be bytes-like, not str"):
            call()


def test_non_contiguous_buffer_is_refused(sealer):
    with pytest.raises(TypeError):
        sealer.seal(memoryview(b"abcdef")[::2])


def test_keywords_and_argument_counts(sealer, key):
    sealed = sealer.seal(plaintext=b"x", associated_data=b"ad")
    assert sealer.open(sealed=sealed, associated_data=b"ad") == b"x"
    assert sealer.open(sealed, associated_data="ad") == b"x"
    assert noltcrypt.decrypt(sealed=noltcrypt.encrypt(plaintext=b"y", key=key), key=key) == b"y"
    assert noltcrypt.open_with_any(sealers=[sealer], sealed=sealed, associated_data=b"ad") == (
        b"x", 0)
    assert len(noltcrypt.generate_key(size=16)) == 16
    assert len(noltcrypt.Sealer(key=key).seal(b"")) == 40
    wrong = [
        (lambda: sealer.seal(), "seal() missing required argument 'plaintext' (pos 1)"),
        (lambda: sealer.seal(b"x", b"y", b"z"), "seal() takes at most 2 arguments (3 given)"),
        (lambda: sealer.seal(b"x", aad=b"y"), "seal() got an unexpected keyword argument 'aad'"),
        (lambda: sealer.open(sealed, b"ad", associated_data=b"ad"),
         "open() got multiple values for argument 'associated_data'"),
        (lambda: noltcrypt.encrypt(b"x"), "encrypt() missing required argument 'key' (pos 2)"),
        (lambda: noltcrypt.open_with_any([sealer]),
         "open_with_any() missing required argument 'sealed' (pos 2)"),
        (lambda: noltcrypt.generate_key(16, 32), "generate_key() takes at most 1 arguments"),
        (lambda: noltcrypt.Sealer(), "Sealer"),
    ]
    for call, message in wrong:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value).startswith(message)


def test_seal_count(key):
    sealer = noltcrypt.Sealer(key)
    assert sealer.seal_count == 0
    texts = [sealer.seal(b"%d" % i) for i in range(5)]
    for text in texts:
        sealer.open(text)
    noltcrypt.open_with_any([sealer], texts[0])
    with pytest.raises(noltcrypt.AuthenticationFailed):
        sealer.open(texts[0], b"other")
    assert sealer.seal_count == 5  # seals only
    sealer.seal(b"x" * 10_000)
    assert sealer.seal_count == 6
    with pytest.raises(AttributeError):
        sealer.seal_count = 0


def test_nonces_are_fresh(sealer):
    nonces = {nonce_of(sealer.seal(b"same")) for _ in range(1000)}
    assert len(nonces) == 1000


def test_open_with_any_order_and_index():
    sealers = [noltcrypt.Sealer(noltcrypt.generate_key(n)) for n in (32, 16, 24, 32)]
    for index, sealer in enumerate(sealers):
        sealed = sealer.seal(b"text %d" % index, b"row")
        assert noltcrypt.open_with_any(sealers, sealed, b"row") == (b"text %d" % index, index)
        assert noltcrypt.open_with_any(tuple(sealers), sealed, "row") == (b"text %d" % index,
                                                                           index)
    # the first that opens it wins, as the library's own
    twin = noltcrypt.Sealer(bytes(32))
    sealed = twin.seal(b"both")
    assert noltcrypt.open_with_any([sealers[0], twin, noltcrypt.Sealer(bytes(32))], sealed) == (
        b"both", 1)
    big = sealers[3].seal(b"z" * 50_000)  # the GIL-free path
    assert noltcrypt.open_with_any(sealers, big) == (b"z" * 50_000, 3)


def test_open_with_any_errors():
    sealer = noltcrypt.Sealer(bytes(16))
    sealed = sealer.seal(b"x")
    with pytest.raises(noltcrypt.InvalidKeySize, match="^aes: invalid key size 0$"):
        noltcrypt.open_with_any([], sealed)
    with pytest.raises(TypeError, match=r"sealers\[1\] must be a Sealer, not bytes"):
        noltcrypt.open_with_any([sealer, bytes(16)], sealed)
    with pytest.raises(TypeError, match="sealers must be a sequence of Sealer"):
        noltcrypt.open_with_any(sealer, sealed)
    assert noltcrypt.open_with_any(iter([sealer]), sealed) == (b"x", 0)


def test_generate_key():
    for size in (16, 24, 32):
        keys = [noltcrypt.generate_key(size) for _ in range(64)]
        assert all(type(k) is bytearray and len(k) == size for k in keys)
        assert len({hashlib.sha256(k).digest() for k in keys}) == 64
        noltcrypt.Sealer(keys[0])
    assert len(noltcrypt.generate_key()) == 32
    with pytest.raises(ValueError, match="size must not be negative"):
        noltcrypt.generate_key(-1)
    with pytest.raises(TypeError):
        noltcrypt.generate_key("32")


def test_a_key_bytearray_stays_the_callers(key):
    # The Sealer keeps its own copy: wiping the caller's buffer, as the README says to,
    # leaves the Sealer working.
    buffer = bytearray(key)
    sealer = noltcrypt.Sealer(buffer)
    buffer[:] = bytes(len(buffer))
    assert noltcrypt.decrypt(sealer.seal(b"still keyed"), key) == b"still keyed"


def test_sealer_cannot_be_pickled_copied_subclassed_or_rekeyed(sealer, key):
    for call in (lambda: pickle.dumps(sealer), lambda: copy.copy(sealer),
                 lambda: copy.deepcopy(sealer)):
        with pytest.raises(TypeError, match="cannot be pickled or copied"):
            call()
    with pytest.raises(TypeError):
        type("Sub", (noltcrypt.Sealer,), {})
    sealed = sealer.seal(b"x")
    noltcrypt.Sealer.__init__(sealer, bytes(len(key)))  # object's __init__: changes nothing
    assert sealer.open(sealed) == b"x"


def test_repr_names_the_cipher_only(key):
    assert repr(noltcrypt.Sealer(key)) == f"<noltcrypt.Sealer AES-{len(key) * 8}>"


def test_constants_and_version():
    assert noltcrypt.MAX_SEALS_PER_KEY == 1 << 32
    assert noltcrypt.MAX_PLAINTEXT_SIZE == 68719476704
    assert noltcrypt.__version__.count(".") == 2


def test_empty_plaintext(sealer):
    sealed = sealer.seal(b"")
    assert len(base64.b64decode(sealed)) == 28 and sealer.open(sealed) == b""
