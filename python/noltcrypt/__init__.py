# SPDX-License-Identifier: Apache-2.0
"""Seal texts with AES-GCM into one line of base64, and open them again.

    import noltcrypt
    key = noltcrypt.generate_key()          # 32 random bytes, a bytearray: AES-256
    sealer = noltcrypt.Sealer(key)          # set up once, shared by any number of threads
    sealed = sealer.seal("card 4111-1111", "customer 42")   # a str of base64
    assert sealer.open(sealed, "customer 42") == b"card 4111-1111"

A sealed text is standard padded base64 of nonce (12 random bytes) || ciphertext || tag
(16 bytes): the same bytes as AES-GCM of the cryptography package with that nonce, and
the same text as the noltcrypt library and shell command make. Text given as str is
sealed as its UTF-8 bytes. Failures raise a subclass of noltcrypt.Error.
"""

from ._noltcrypt import (
    MAX_PLAINTEXT_SIZE,
    MAX_SEALS_PER_KEY,
    AuthenticationFailed,
    Error,
    ErrorCode,
    InternalError,
    InvalidBase64,
    InvalidKeySize,
    MessageTooLong,
    RandomSourceError,
    Sealer,
    TooShort,
    __version__,
    decrypt,
    encrypt,
    generate_key,
    open_with_any,
)

__all__ = [
    "MAX_PLAINTEXT_SIZE",
    "MAX_SEALS_PER_KEY",
    "AuthenticationFailed",
    "Error",
    "ErrorCode",
    "InternalError",
    "InvalidBase64",
    "InvalidKeySize",
    "MessageTooLong",
    "RandomSourceError",
    "Sealer",
    "TooShort",
    "__version__",
    "decrypt",
    "encrypt",
    "generate_key",
    "open_with_any",
]
