# SPDX-License-Identifier: Apache-2.0
# Types of the noltcrypt package; the extension _noltcrypt implements them.
import enum
from typing import Iterable, Tuple, Union

# Any object with a contiguous buffer: bytes, bytearray, memoryview, mmap, array...
_BytesLike = Union[bytes, bytearray, memoryview]
_Text = Union[str, _BytesLike]

__version__: str
MAX_PLAINTEXT_SIZE: int
MAX_SEALS_PER_KEY: int

class ErrorCode(enum.IntEnum):
    INVALID_KEY_SIZE = 1
    RANDOM_SOURCE = 2
    INVALID_BASE64 = 3
    TOO_SHORT = 4
    AUTHENTICATION_FAILED = 5
    MESSAGE_TOO_LONG = 6
    INTERNAL = 7

class Error(Exception):
    code: ErrorCode  # every error noltcrypt raises has one; its class has the same

class InvalidKeySize(Error, ValueError):
    ...

class RandomSourceError(Error):
    ...

class InvalidBase64(Error, ValueError):
    offset: int

class TooShort(Error, ValueError):
    ...

class AuthenticationFailed(Error):
    ...

class MessageTooLong(Error, ValueError):
    ...

class InternalError(Error):
    ...

class Sealer:
    def __new__(cls, key: _BytesLike) -> "Sealer": ...
    def seal(self, plaintext: _Text, associated_data: _Text = b"") -> str: ...
    def open(self, sealed: _Text, associated_data: _Text = b"") -> bytes: ...
    @property
    def seal_count(self) -> int: ...

def open_with_any(
    sealers: Iterable[Sealer], sealed: _Text, associated_data: _Text = b""
) -> Tuple[bytes, int]: ...
def encrypt(plaintext: _Text, key: _BytesLike, associated_data: _Text = b"") -> str: ...
def decrypt(sealed: _Text, key: _BytesLike, associated_data: _Text = b"") -> bytes: ...
def generate_key(size: int = 32) -> bytearray: ...
