// SPDX-License-Identifier: Apache-2.0
// noltcrypt._noltcrypt, the extension behind the Python package noltcrypt.
//
// pybind11 builds the module, its constants and its error classes. The calls themselves
// (Sealer and the functions) are plain CPython fast calls with their own argument parsing:
// pybind11's dispatcher costs about as much as sealing 13 bytes. Inputs are read in place
// (bytes, str as UTF-8, any contiguous buffer). From kReleaseGilAt bytes on, the GIL is
// released: a seal fills a str made first at its final size; an open deciphers into a
// buffer of the thread's and copies that into its bytes, both without the GIL.
#define PY_SSIZE_T_CLEAN
#include <pybind11/pybind11.h>
// pybind11 brings in Python.h first, as Python wants.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>  // also explicit_bzero, with glibc
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"

namespace py = pybind11;

namespace {

// Below this many input bytes a call keeps the GIL: releasing and taking it back costs more
// than the call's own work, and short texts are where the per-call cost matters.
constexpr std::size_t kReleaseGilAt = 4096;

// ---- The GIL -------------------------------------------------------------------------------

// Releases the GIL for its scope. Nothing in the scope may touch a Python object.
class WithoutGil {
 public:
  WithoutGil() noexcept : state_(PyEval_SaveThread()) {}
  ~WithoutGil() { PyEval_RestoreThread(state_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

// Deciphered text that leaves C++ memory is wiped there first; the compiler may not drop
// explicit_bzero as a dead store.
void Wipe(std::string& text) noexcept {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

// ---- Errors --------------------------------------------------------------------------------

// The error classes, by noltcrypt::ErrorCode; [0] is the base class noltcrypt.Error. Made
// once at import and never freed, as a module's classes are.
std::array<PyObject*, 8> gErrorClass{};
// noltcrypt.ErrorCode's members, by code.
std::array<PyObject*, 8> gErrorCode{};
PyObject* gSealerType = nullptr;
// Attribute names, interned once.
PyObject* gCodeName = nullptr;
PyObject* gOffsetName = nullptr;

// "illegal base64 data at input byte N": N is the zero-based offset, the message's last word.
PyObject* OffsetOf(const std::string& message) noexcept {
  const std::size_t space = message.rfind(' ');
  std::size_t offset = 0;
  const char* first = message.data() + (space == std::string::npos ? 0 : space + 1);
  const char* last = message.data() + message.size();
  const auto [end, ec] = std::from_chars(first, last, offset);
  if (ec != std::errc() || end != last) Py_RETURN_NONE;
  return PyLong_FromSize_t(offset);
}

// Raises the class of `error`'s code with the library's message, its .code and, for
// invalid base64, its .offset. Returns nullptr, for `return Raise(error);`.
PyObject* Raise(const noltcrypt::Error& error) noexcept {
  auto code = static_cast<std::size_t>(error.code());
  if (code == 0 || code >= gErrorClass.size())
    code = static_cast<std::size_t>(
        noltcrypt::ErrorCode::kInternal);  // a code this build does not know of
  const std::string& message = error.message();
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return nullptr;
  PyObject* exception = PyObject_CallOneArg(gErrorClass[code], text);
  Py_DECREF(text);
  if (exception == nullptr) return nullptr;
  bool ok = PyObject_SetAttr(exception, gCodeName, gErrorCode[code]) == 0;
  if (ok && error.code() == noltcrypt::ErrorCode::kInvalidBase64) {
    PyObject* offset = OffsetOf(message);
    ok = offset != nullptr && PyObject_SetAttr(exception, gOffsetName, offset) == 0;
    Py_XDECREF(offset);
  }
  if (ok) PyErr_SetObject(gErrorClass[code], exception);
  Py_DECREF(exception);
  return nullptr;
}

// ---- Arguments -----------------------------------------------------------------------------

// Positional-or-keyword arguments of a fast call, checked as CPython checks its own:
// `names` in order, the first `required` of them required. Fills `out` with borrowed
// references, nullptr for those not given.
template <std::size_t N>
bool ParseArguments(const char* function, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, const std::array<const char*, N>& names,
                    std::size_t required, std::array<PyObject*, N>& out) noexcept {
  out.fill(nullptr);
  const auto positional = static_cast<std::size_t>(nargs);
  if (positional > N) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zu given)", function, N,
                 positional);
    return false;
  }
  for (std::size_t i = 0; i < positional; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      PyObject* name = PyTuple_GET_ITEM(kwnames, k);
      std::size_t i = 0;
      while (i < N && PyUnicode_CompareWithASCIIString(name, names[i]) != 0) ++i;
      if (i == N) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                     name);
        return false;
      }
      if (out[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                     names[i]);
        return false;
      }
      out[i] = args[positional + static_cast<std::size_t>(k)];
    }
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function,
                   names[i], i + 1);
      return false;
    }
  }
  return true;
}

// The bytes of an argument, read in place: bytes, str (as UTF-8; only where `str_ok`) or
// any object with a contiguous buffer (bytearray, memoryview, mmap...). A buffer stays
// exported, so that a bytearray cannot be resized while a call without the GIL reads it.
class Bytes {
 public:
  Bytes() noexcept = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() {
    if (exported_) PyBuffer_Release(&buffer_);
  }

  // nullptr (an argument not given) reads as empty.
  bool Load(PyObject* object, const char* what, bool str_ok) noexcept {
    if (object == nullptr) return true;
    if (PyBytes_Check(object)) {
      view_ = {PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object))};
      return true;
    }
    if (PyUnicode_Check(object)) {
      if (!str_ok) {
        PyErr_Format(PyExc_TypeError, "%s must be bytes-like, not str", what);
        return false;
      }
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(object, &size);
      if (data == nullptr) return false;  // lone surrogates: UnicodeEncodeError
      view_ = {data, static_cast<std::size_t>(size)};
      return true;
    }
    if (PyObject_GetBuffer(object, &buffer_, PyBUF_SIMPLE) != 0) {
      PyErr_Format(PyExc_TypeError, "%s must be %s, not %.100s", what,
                   str_ok ? "bytes, str or bytes-like" : "bytes-like", Py_TYPE(object)->tp_name);
      return false;
    }
    exported_ = true;
    view_ = {static_cast<const char*>(buffer_.buf), static_cast<std::size_t>(buffer_.len)};
    return true;
  }

  [[nodiscard]] std::string_view view() const noexcept { return view_; }
  [[nodiscard]] std::size_t size() const noexcept { return view_.size(); }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(view_.data()), view_.size()};
  }

 private:
  std::string_view view_;
  Py_buffer buffer_{};
  bool exported_ = false;
};

// ---- Results -------------------------------------------------------------------------------

// A sealed text is ASCII: a compact ASCII str holds it byte for byte.
PyObject* NewAsciiStr(const std::string& text) noexcept {
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
  if (str != nullptr) std::memcpy(PyUnicode_DATA(str), text.data(), text.size());
  return str;
}

// Plaintext bytes per piece of a big seal: a multiple of 3, so that each piece's text is
// whole base64 groups, and small enough that its text is still in the cache when copied.
constexpr std::size_t kSealPiece = std::size_t{12} << 10;

// From this size on, encrypt seals in pieces under a Sealer made for the call: below it,
// Encrypt and one copy were faster (16 KiB: about 10 against 16 µs); above it, Encrypt's
// buffer of the text's size was faulted in anew by every call (256 KiB: 434 against 91 µs).
constexpr std::size_t kEncryptInPiecesFrom = std::size_t{32} << 10;

noltcrypt::Error UnexpectedSize() noexcept {
  return {noltcrypt::ErrorCode::kInternal, "sealed text of unexpected size"};
}

// Seals into `out` (SealedTextSize bytes) through a SealingStream, piece by piece, each
// piece's text copied out of one small buffer. No buffer the size of the text is made
// besides the result: a big one made and freed on every call is handed back to the system
// by the allocator and faulted in again by the next (at 1 MiB that took longer than the
// seal itself).
noltcrypt::Error SealInPieces(const noltcrypt::Sealer& sealer, std::string_view plaintext,
                              std::string_view associated, char* out, std::size_t size) noexcept {
  auto [stream, error] = noltcrypt::SealingStream::New(sealer, associated);
  if (error) return error;
  // One piece's text. Kept by the thread, at a few KiB: a buffer made and freed on every
  // call would be one more for the allocator to hand back and fault in again.
  thread_local std::string piece;
  piece.clear();
  std::size_t written = 0;
  const auto copyOut = [&]() noexcept {
    if (piece.size() > size - written) return false;
    std::copy_n(piece.data(), piece.size(), out + written);
    written += piece.size();
    piece.clear();
    return true;
  };
  for (std::size_t at = 0; at < plaintext.size(); at += kSealPiece) {
    if ((error = stream.Update(plaintext.substr(at, kSealPiece), piece))) return error;
    if (!copyOut()) return UnexpectedSize();
  }
  if ((error = stream.Finish(piece))) return error;
  if (!copyOut() || written != size) return UnexpectedSize();
  return {};
}

// Seals into a new str with `seal(plaintext, associated_data) -> Result<std::string>`:
// short texts (and those refused for their length before anything is made) with the GIL;
// the others without it, into a str made first at its final size, in pieces under the
// Sealer that `sealerFor(Sealer& made, Error& error) -> const Sealer*` gives, or else with
// `seal` and one copy (nullptr, `error` empty), or not at all (nullptr, `error` set).
template <typename SealFn, typename SealerFn>
PyObject* SealToStr(const Bytes& plaintext, const Bytes& associated, SealFn&& seal,
                    SealerFn&& sealerFor) noexcept {
  if (plaintext.size() < kReleaseGilAt || plaintext.size() > noltcrypt::kMaxPlaintextSize) {
    auto [text, error] = seal(plaintext.view(), associated.view());
    if (error) return Raise(error);
    return NewAsciiStr(text);
  }
  const std::size_t size = noltcrypt::SealedTextSize(plaintext.size());
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
  if (str == nullptr) return nullptr;
  noltcrypt::Error error;
  {
    const WithoutGil unlocked;
    noltcrypt::Sealer made;
    char* out = static_cast<char*>(PyUnicode_DATA(str));
    if (const noltcrypt::Sealer* sealer = sealerFor(made, error)) {
      error = SealInPieces(*sealer, plaintext.view(), associated.view(), out, size);
    } else if (!error) {
      auto [text, failed] = seal(plaintext.view(), associated.view());
      error = std::move(failed);
      if (!error && text.size() != size) error = UnexpectedSize();
      if (!error) std::copy_n(text.data(), size, out);
    }
  }
  if (error) {
    Py_DECREF(str);
    return Raise(error);
  }
  return str;
}

// The deciphered text, copied into a new bytes and wiped where it was (its buffer is
// freed or kept by the caller). Without the GIL (`unlocked`), only the bytes object's
// allocation takes it.
PyObject* OpenedToBytes(std::string& text, bool unlocked) noexcept {
  if (!unlocked) {
    PyObject* bytes = PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    Wipe(text);
    return bytes;
  }
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(text.size()));
  const WithoutGil again;
  if (bytes != nullptr) std::memcpy(PyBytes_AS_STRING(bytes), text.data(), text.size());
  Wipe(text);
  return bytes;
}

// Sealed texts up to this size are opened into a buffer the thread keeps (wiped after
// every call, so it holds no plaintext between calls): a buffer made and freed by each open
// beside the Python objects made and freed around it took the allocator past its trim
// threshold, so that it handed the memory back and every call faulted it in again (a 1 MiB
// round trip took ten times as long). Bigger texts get a buffer of their own, freed after
// the call, so that a thread keeps at most this much.
constexpr std::size_t kKeepOpenBufferUpTo = std::size_t{4} << 20;

// Opens with `open(sealed, associated_data, std::string& out) -> noltcrypt::Error` into a
// new bytes.
template <typename OpenFn>
PyObject* OpenToBytes(const Bytes& sealed, const Bytes& associated, OpenFn&& open) noexcept {
  thread_local std::string kept;
  std::string own;
  std::string& text = sealed.size() <= kKeepOpenBufferUpTo ? kept : own;
  noltcrypt::Error error;
  const bool unlocked = sealed.size() >= kReleaseGilAt;
  if (unlocked) {
    const WithoutGil released;
    error = open(sealed.view(), associated.view(), text);
  } else {
    error = open(sealed.view(), associated.view(), text);
  }
  if (error) return Raise(error);  // nothing deciphered is left: the library wiped it
  return OpenedToBytes(text, unlocked);
}

// ---- Sealer --------------------------------------------------------------------------------

struct SealerObject {
  PyObject ob_base;  // PyObject_HEAD
  noltcrypt::Sealer sealer;
  std::size_t keySize;
};

noltcrypt::Sealer& SealerOf(PyObject* self) noexcept {
  return reinterpret_cast<SealerObject*>(self)->sealer;
}

PyObject* SealerNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  static const std::array<const char*, 2> kKeywords = {"key", nullptr};
  PyObject* keyObject = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Sealer", const_cast<char**>(kKeywords.data()),
                                   &keyObject)) {
    return nullptr;
  }
  Bytes key;
  if (!key.Load(keyObject, "key", false)) return nullptr;
  // The library copies the key into its own memory and wipes that when the Sealer goes;
  // the caller's buffer is read in place and is theirs to wipe.
  auto [sealer, error] = noltcrypt::Sealer::New(key.span());
  if (error) return Raise(error);
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* object = reinterpret_cast<SealerObject*>(self);
  new (&object->sealer) noltcrypt::Sealer(std::move(sealer));
  object->keySize = key.size();
  return self;
}

void SealerDealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  // No call can be running: each holds a reference. The library wipes every copy of the key.
  reinterpret_cast<SealerObject*>(self)->sealer.~Sealer();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* SealerRepr(PyObject* self) noexcept {
  const auto* object = reinterpret_cast<const SealerObject*>(self);
  return PyUnicode_FromFormat("<noltcrypt.Sealer AES-%zu>", object->keySize * 8);
}

constexpr std::array<const char*, 2> kSealNames = {"plaintext", "associated_data"};
constexpr std::array<const char*, 2> kOpenNames = {"sealed", "associated_data"};

PyObject* SealerSeal(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
  std::array<PyObject*, 2> arg{};
  if (!ParseArguments("seal", args, nargs, kwnames, kSealNames, 1, arg)) return nullptr;
  Bytes plaintext;
  Bytes associated;
  if (!plaintext.Load(arg[0], "plaintext", true) ||
      !associated.Load(arg[1], "associated_data", true)) {
    return nullptr;
  }
  const noltcrypt::Sealer& sealer = SealerOf(self);
  return SealToStr(
      plaintext, associated,
      [&](std::string_view text, std::string_view data) { return sealer.Seal(text, data); },
      [&](noltcrypt::Sealer& /*made*/, noltcrypt::Error& /*error*/) { return &sealer; });
}

PyObject* SealerOpen(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
  std::array<PyObject*, 2> arg{};
  if (!ParseArguments("open", args, nargs, kwnames, kOpenNames, 1, arg)) return nullptr;
  Bytes sealed;
  Bytes associated;
  if (!sealed.Load(arg[0], "sealed", true) || !associated.Load(arg[1], "associated_data", true)) {
    return nullptr;
  }
  const noltcrypt::Sealer& sealer = SealerOf(self);
  return OpenToBytes(sealed, associated,
                     [&](std::string_view text, std::string_view data, std::string& out) {
                       return sealer.OpenInto(text, data, out);
                     });
}

PyObject* SealerReduce(PyObject* /*self*/, PyObject* /*unused*/) noexcept {
  PyErr_SetString(PyExc_TypeError,
                  "a Sealer holds a key and cannot be pickled or copied; make one from the key "
                  "where it is needed (a forked child inherits it)");
  return nullptr;
}

PyObject* SealerSealCount(PyObject* self, void* /*closure*/) noexcept {
  return PyLong_FromUnsignedLongLong(SealerOf(self).SealCount());
}

// Fast calls are stored in PyMethodDef as a PyCFunction; CPython calls them by their flags.
template <typename F>
PyCFunction AsMethod(F* function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef gSealerMethods[] = {
    {"seal", AsMethod(SealerSeal), METH_FASTCALL | METH_KEYWORDS,
     "seal($self, /, plaintext, associated_data=b'')\n--\n\n"
     "Seal plaintext (bytes-like, or str as UTF-8) under this Sealer's key, with a fresh\n"
     "random nonce, into one line of standard base64 (a str). associated_data is\n"
     "authenticated, not carried: open() needs the same bytes.\n\n"
     "Raises MessageTooLong past MAX_PLAINTEXT_SIZE, RandomSourceError, InternalError."},
    {"open", AsMethod(SealerOpen), METH_FASTCALL | METH_KEYWORDS,
     "open($self, /, sealed, associated_data=b'')\n--\n\n"
     "Open a sealed text (str or bytes-like; line breaks are skipped) made under this\n"
     "Sealer's key with the same associated_data, and return its plaintext as bytes.\n\n"
     "Raises InvalidBase64 (with .offset), TooShort or AuthenticationFailed (wrong key,\n"
     "other associated data, any altered byte), in that order; InternalError."},
    {"__reduce__", SealerReduce, METH_NOARGS, "A Sealer cannot be pickled or copied."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gSealerGetSet[] = {
    {"seal_count", SealerSealCount, nullptr,
     "How many texts this Sealer has sealed in this process (a forked child goes on from\n"
     "the count at the fork). Seal at most MAX_SEALS_PER_KEY texts under one key, summed\n"
     "over every process that holds it, then change the key.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Function pointers and strings as the slot table stores them.
template <typename T>
void* Slot(T value) noexcept {
  if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
    return reinterpret_cast<void*>(value);
  } else {
    return const_cast<void*>(static_cast<const void*>(value));
  }
}

constexpr const char* kSealerDoc =
    "Sealer(key)\n--\n\n"
    "A key set up once, to seal and open any number of texts. key: 16, 24 or 32 bytes\n"
    "(AES-128, -192 or -256), any bytes-like object; InvalidKeySize otherwise.\n\n"
    "Safe to share between threads; the GIL is released for texts of 4 KiB or more. A\n"
    "child forked from the process (multiprocessing's fork) may use it. It cannot be\n"
    "pickled. The key is copied into the library's memory, which is wiped when the Sealer\n"
    "is freed; the key object passed in is the caller's to wipe (pass a bytearray).";

PyObject* MakeSealerType(PyObject* module) noexcept {
  std::array<PyType_Slot, 8> slots = {{
      {Py_tp_new, Slot(SealerNew)},
      {Py_tp_dealloc, Slot(SealerDealloc)},
      {Py_tp_repr, Slot(SealerRepr)},
      {Py_tp_methods, Slot(gSealerMethods)},
      {Py_tp_getset, Slot(gSealerGetSet)},
      {Py_tp_doc, Slot(kSealerDoc)},
      {0, nullptr},
      {0, nullptr},
  }};
  // Not subclassable, and made whole by __new__: no __init__ can key it again while other
  // threads use it.
  PyType_Spec shape = {"noltcrypt.Sealer", static_cast<int>(sizeof(SealerObject)), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
  return PyType_FromModuleAndSpec(module, &shape, nullptr);
}

// ---- Module functions ----------------------------------------------------------------------

PyObject* Encrypt(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
  static constexpr std::array<const char*, 3> kNames = {"plaintext", "key", "associated_data"};
  std::array<PyObject*, 3> arg{};
  if (!ParseArguments("encrypt", args, nargs, kwnames, kNames, 2, arg)) return nullptr;
  Bytes plaintext;
  Bytes key;
  Bytes associated;
  if (!plaintext.Load(arg[0], "plaintext", true) || !key.Load(arg[1], "key", false) ||
      !associated.Load(arg[2], "associated_data", true)) {
    return nullptr;
  }
  return SealToStr(
      plaintext, associated,
      [&](std::string_view text, std::string_view data) {
        return noltcrypt::Encrypt(text, key.span(), data);
      },
      // A big text: a Sealer keyed for this call alone, which wipes the key when it goes,
      // seals the same text as Encrypt, with the same errors for the key, in pieces. Below
      // kEncryptInPiecesFrom, setting up a Sealer costs more than Encrypt's one buffer.
      [&](noltcrypt::Sealer& made, noltcrypt::Error& error) -> const noltcrypt::Sealer* {
        if (plaintext.size() < kEncryptInPiecesFrom) return nullptr;
        auto result = noltcrypt::Sealer::New(key.span());
        if ((error = std::move(result.error))) return nullptr;
        made = std::move(result.value);
        return &made;
      });
}

PyObject* Decrypt(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
  static constexpr std::array<const char*, 3> kNames = {"sealed", "key", "associated_data"};
  std::array<PyObject*, 3> arg{};
  if (!ParseArguments("decrypt", args, nargs, kwnames, kNames, 2, arg)) return nullptr;
  Bytes sealed;
  Bytes key;
  Bytes associated;
  if (!sealed.Load(arg[0], "sealed", true) || !key.Load(arg[1], "key", false) ||
      !associated.Load(arg[2], "associated_data", true)) {
    return nullptr;
  }
  return OpenToBytes(sealed, associated,
                     [&](std::string_view text, std::string_view data, std::string& out) {
                       auto [opened, error] = noltcrypt::Decrypt(text, key.span(), data);
                       out = std::move(opened);
                       return std::move(error);
                     });
}

// References to the Sealers of a sequence, held for the length of a call: the caller's
// list may change meanwhile on another thread.
class SealerList {
 public:
  SealerList() = default;
  SealerList(const SealerList&) = delete;
  SealerList& operator=(const SealerList&) = delete;
  ~SealerList() {
    for (PyObject* object : objects_) Py_DECREF(object);
  }

  bool Load(PyObject* sequence) noexcept {
    PyObject* fast = PySequence_Fast(sequence, "sealers must be a sequence of Sealer");
    if (fast == nullptr) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast);
    PyObject** items = PySequence_Fast_ITEMS(fast);
    bool ok = true;
    try {
      objects_.reserve(static_cast<std::size_t>(count));
      for (Py_ssize_t i = 0; i < count && ok; ++i) {
        if (Py_TYPE(items[i]) != reinterpret_cast<PyTypeObject*>(gSealerType)) {
          PyErr_Format(PyExc_TypeError, "sealers[%zd] must be a Sealer, not %.100s", i,
                       Py_TYPE(items[i])->tp_name);
          ok = false;
          break;
        }
        Py_INCREF(items[i]);
        objects_.push_back(items[i]);
      }
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      ok = false;
    }
    Py_DECREF(fast);
    return ok;
  }

  [[nodiscard]] std::size_t size() const noexcept { return objects_.size(); }
  [[nodiscard]] const noltcrypt::Sealer& operator[](std::size_t i) const noexcept {
    return SealerOf(objects_[i]);
  }

 private:
  std::vector<PyObject*> objects_;
};

PyObject* OpenWithAny(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
  static constexpr std::array<const char*, 3> kNames = {"sealers", "sealed", "associated_data"};
  std::array<PyObject*, 3> arg{};
  if (!ParseArguments("open_with_any", args, nargs, kwnames, kNames, 2, arg)) return nullptr;
  SealerList sealers;
  Bytes sealed;
  Bytes associated;
  if (!sealers.Load(arg[0]) || !sealed.Load(arg[1], "sealed", true) ||
      !associated.Load(arg[2], "associated_data", true)) {
    return nullptr;
  }
  // Each Sealer in turn, as the library's OpenWithAny tries them, which needs the Sealers
  // side by side in one array; Python's live apart. An empty Sealer stands in for an empty
  // list: it fails as the library does then, base64 first, then "invalid key size 0".
  std::size_t index = 0;
  PyObject* opened = OpenToBytes(
      sealed, associated, [&](std::string_view text, std::string_view data, std::string& out) {
        if (sealers.size() == 0) return noltcrypt::Sealer().OpenInto(text, data, out);
        noltcrypt::Error error;
        for (index = 0; index < sealers.size(); ++index) {
          error = sealers[index].OpenInto(text, data, out);
          if (error.code() != noltcrypt::ErrorCode::kAuthenticationFailed) break;
        }
        return error;
      });
  if (opened == nullptr) return nullptr;
  PyObject* pair = Py_BuildValue("(Nn)", opened, static_cast<Py_ssize_t>(index));
  return pair;
}

// Keys are handed out as a bytearray, which the caller can wipe when done; a bytes cannot be.
PyObject* GenerateKey(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
  static constexpr std::array<const char*, 1> kNames = {"size"};
  std::array<PyObject*, 1> arg{};
  if (!ParseArguments("generate_key", args, nargs, kwnames, kNames, 0, arg)) return nullptr;
  Py_ssize_t size = static_cast<Py_ssize_t>(noltcrypt::kKeySize256);
  if (arg[0] != nullptr) {
    size = PyLong_AsSsize_t(arg[0]);
    if (size == -1 && PyErr_Occurred()) return nullptr;
    if (size < 0) {
      PyErr_SetString(PyExc_ValueError, "size must not be negative");
      return nullptr;
    }
  }
  // Made at the size asked for, so that a wrong size gets the library's own message.
  PyObject* key = PyByteArray_FromStringAndSize(nullptr, size);
  if (key == nullptr) return nullptr;
  auto* data = reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(key));
  if (noltcrypt::Error error = noltcrypt::GenerateKey({data, static_cast<std::size_t>(size)})) {
    Py_DECREF(key);  // the library wiped what it had filled
    return Raise(error);
  }
  return key;
}

PyMethodDef gFunctions[] = {
    {"generate_key", AsMethod(GenerateKey), METH_FASTCALL | METH_KEYWORDS,
     "generate_key(size=32)\n--\n\n"
     "Return a new random key of size bytes (16, 24 or 32: AES-128, -192 or -256) from the\n"
     "system's random generator, as a bytearray, so that it can be wiped when no longer\n"
     "needed: key[:] = bytes(len(key)).\n\n"
     "Raises InvalidKeySize for other sizes, RandomSourceError."},
    {"encrypt", AsMethod(Encrypt), METH_FASTCALL | METH_KEYWORDS,
     "encrypt(plaintext, key, associated_data=b'')\n--\n\n"
     "Seal plaintext under key (16, 24 or 32 bytes) in one call, keyed anew: the same text\n"
     "as Sealer(key).seal(plaintext, associated_data). For many texts under one key, make\n"
     "a Sealer once.\n\n"
     "Raises InvalidKeySize, MessageTooLong, RandomSourceError, InternalError."},
    {"decrypt", AsMethod(Decrypt), METH_FASTCALL | METH_KEYWORDS,
     "decrypt(sealed, key, associated_data=b'')\n--\n\n"
     "Open a sealed text under key in one call: as Sealer(key).open(sealed,\n"
     "associated_data).\n\n"
     "Raises InvalidBase64, InvalidKeySize, TooShort, AuthenticationFailed, in that order;\n"
     "InternalError."},
    {"open_with_any", AsMethod(OpenWithAny), METH_FASTCALL | METH_KEYWORDS,
     "open_with_any(sealers, sealed, associated_data=b'')\n--\n\n"
     "Open a text sealed under any one of sealers (a sequence of Sealer), tried in order,\n"
     "and return (plaintext, index of the Sealer that opened it). Seal new texts with\n"
     "sealers[0] and keep older keys after it until their texts are resealed.\n\n"
     "Raises as Sealer.open; AuthenticationFailed when no key opens it; InvalidKeySize\n"
     "when sealers is empty."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Module set-up -------------------------------------------------------------------------

struct ErrorKind {
  noltcrypt::ErrorCode code;
  const char* className;
  const char* codeName;
  bool valueError;  // a bad argument value: also a ValueError, as Python's own are
  const char* doc;
};

constexpr std::array<ErrorKind, 7> kErrorKinds = {{
    {noltcrypt::ErrorCode::kInvalidKeySize, "InvalidKeySize", "INVALID_KEY_SIZE", true,
     "The key is not 16, 24 or 32 bytes: 'aes: invalid key size N'."},
    {noltcrypt::ErrorCode::kRandomSource, "RandomSourceError", "RANDOM_SOURCE", false,
     "The system's random generator failed; nothing was sealed."},
    {noltcrypt::ErrorCode::kInvalidBase64, "InvalidBase64", "INVALID_BASE64", true,
     "The text to open is not padded standard base64: 'illegal base64 data at input byte N'.\n"
     ".offset is N, the zero-based offset of the first offending byte (of a str: its\n"
     "character index, which is the same)."},
    {noltcrypt::ErrorCode::kTooShort, "TooShort", "TOO_SHORT", true,
     "The text decodes to fewer than 12 bytes, too short to hold a nonce."},
    {noltcrypt::ErrorCode::kAuthenticationFailed, "AuthenticationFailed", "AUTHENTICATION_FAILED",
     false,
     "The tag did not verify: wrong key, other associated data, any altered byte, or 12 to\n"
     "27 decoded bytes. No plaintext is returned."},
    {noltcrypt::ErrorCode::kMessageTooLong, "MessageTooLong", "MESSAGE_TOO_LONG", true,
     "The plaintext is longer than MAX_PLAINTEXT_SIZE, the most one seal takes."},
    {noltcrypt::ErrorCode::kInternal, "InternalError", "INTERNAL", false,
     "OpenSSL or the allocator failed unexpectedly, or the process is exiting."},
}};

void AddErrors(py::module_& m) {
  py::list members;
  for (const ErrorKind& kind : kErrorKinds) {
    members.append(py::make_tuple(kind.codeName, static_cast<int>(kind.code)));
  }
  py::object error_code = py::module_::import("enum").attr("IntEnum")(
      "ErrorCode", members, py::arg("module") = "noltcrypt");
  error_code.attr("__doc__") = "The library's error codes; every noltcrypt.Error has one as .code.";
  m.attr("ErrorCode") = error_code;

  py::dict base_dict;
  PyObject* base = PyErr_NewExceptionWithDoc(
      "noltcrypt.Error",
      "Base class of every error noltcrypt raises. str(error) is the library's message;\n"
      ".code is its ErrorCode. Wrong argument types raise TypeError instead.",
      PyExc_Exception, base_dict.ptr());
  if (base == nullptr) throw py::error_already_set();
  gErrorClass[0] = base;
  m.attr("Error") = py::handle(base);

  for (const ErrorKind& kind : kErrorKinds) {
    const auto code = static_cast<std::size_t>(kind.code);
    py::object member = error_code.attr(kind.codeName);
    gErrorCode[code] = member.inc_ref().ptr();
    py::dict dict;
    dict["code"] = member;
    if (kind.code == noltcrypt::ErrorCode::kInvalidBase64) dict["offset"] = py::none();
    py::tuple bases = kind.valueError
                          ? py::make_tuple(py::handle(base), py::handle(PyExc_ValueError))
                          : py::make_tuple(py::handle(base));
    const std::string name = std::string("noltcrypt.") + kind.className;
    PyObject* cls = PyErr_NewExceptionWithDoc(name.c_str(), kind.doc, bases.ptr(), dict.ptr());
    if (cls == nullptr) throw py::error_already_set();
    gErrorClass[code] = cls;
    m.attr(kind.className) = py::handle(cls);
  }
}

}  // namespace

PYBIND11_MODULE(_noltcrypt, m) {
  m.doc() = "The extension behind noltcrypt; import noltcrypt instead.";
  gCodeName = PyUnicode_InternFromString("code");
  gOffsetName = PyUnicode_InternFromString("offset");
  if (gCodeName == nullptr || gOffsetName == nullptr) throw py::error_already_set();

  AddErrors(m);

  gSealerType = MakeSealerType(m.ptr());
  if (gSealerType == nullptr) throw py::error_already_set();
  m.attr("Sealer") = py::handle(gSealerType);  // and the module keeps it too

  py::str public_module("noltcrypt");
  for (PyMethodDef* def = gFunctions; def->ml_name != nullptr; ++def) {
    PyObject* function = PyCFunction_NewEx(def, nullptr, public_module.ptr());
    if (function == nullptr) throw py::error_already_set();
    m.attr(def->ml_name) = py::reinterpret_steal<py::object>(function);
  }

  m.attr("__version__") = std::string(noltcrypt::kVersion);
  m.attr("MAX_PLAINTEXT_SIZE") = noltcrypt::kMaxPlaintextSize;
  m.attr("MAX_SEALS_PER_KEY") = noltcrypt::kMaxSealsPerKey;
}
