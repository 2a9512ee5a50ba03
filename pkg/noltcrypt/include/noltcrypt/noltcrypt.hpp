// SPDX-License-Identifier: Apache-2.0
// noltcrypt: seal a text with AES-GCM into one line of base64, and open it again.
//
//   auto [sealed, err] = noltcrypt::Encrypt("secret", key);   // key: 16, 24 or 32 bytes
//   if (err) { /* err.message(), err.code() */ }
//   auto [opened, err2] = noltcrypt::Decrypt(sealed, key);
//
// Sealed text: standard padded base64 (no line breaks) of
//   nonce (12 random bytes) || ciphertext (as long as the plaintext) || tag (16 bytes).
//
// Both functions are stateless and may be called from any number of threads at once, and in
// a child forked at any moment. No call is a cancellation point. Nonces never repeat in a
// child made by fork(), _Fork(), clone() without CLONE_VM or a raw fork system call: the
// nonce source tells a new process by itself, without fork handlers (a memory read per
// call). A nonce of twelve zero bytes fails the seal with kRandomSource.
// They never throw: every failure, running out of memory included, comes back as an Error.
// Memory: a call allocates its result once, at its final size (Decrypt counts what is not a
// line break first), plus at most one window of scratch; OpenWithAny also holds the decoded
// text. No call puts more than about 4 KiB of its own on the stack.
#ifndef NOLTCRYPT_NOLTCRYPT_HPP
#define NOLTCRYPT_NOLTCRYPT_HPP

// One clear line for an older language mode, instead of errors from deep inside the header.
#if defined(_MSVC_LANG) ? _MSVC_LANG < 202002L : __cplusplus < 202002L
#error "noltcrypt needs C++20 (-std=c++20)"
#else

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#define NOLTCRYPT_VERSION "0.1.0"

// The library is built with hidden symbols; these are the ones a shared build exports.
#if defined(__GNUC__)
#define NOLTCRYPT_API __attribute__((visibility("default")))
#else
#define NOLTCRYPT_API
#endif

namespace noltcrypt {

inline constexpr std::string_view kVersion = NOLTCRYPT_VERSION;

// Key sizes in bytes; the size selects AES-128, AES-192 or AES-256. Keys are used as given:
// pass uniformly random bytes, not a password.
inline constexpr std::size_t kKeySize128 = 16;
inline constexpr std::size_t kKeySize192 = 24;
inline constexpr std::size_t kKeySize256 = 32;
// Every key size there is, smallest first: what a command offers or checks a key against.
inline constexpr std::array<std::size_t, 3> kKeySizes = {kKeySize128, kKeySize192, kKeySize256};

// Whether a key of `size` bytes is one the library takes.
[[nodiscard]] constexpr bool IsKeySize(std::size_t size) noexcept {
  for (const std::size_t n : kKeySizes) {
    if (n == size) return true;
  }
  return false;
}

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// Sealed bytes = plaintext size + kOverhead, before base64.
inline constexpr std::size_t kOverhead = kNonceSize + kTagSize;

// The most plaintext one Encrypt call accepts: (2^32 - 2) AES blocks, the GCM bound for a
// 96-bit nonce (about 64 GiB). Longer inputs fail with ErrorCode::kMessageTooLong.
inline constexpr std::uint64_t kMaxPlaintextSize = ((std::uint64_t{1} << 32) - 2) * 16;

// Random 96-bit nonces: seal at most 2^32 texts under one key, then change the key.
inline constexpr std::uint64_t kMaxSealsPerKey = std::uint64_t{1} << 32;

// Length of the sealed text that Encrypt returns for a plaintext of `plaintextSize` bytes;
// SIZE_MAX when that length would not fit in std::size_t.
[[nodiscard]] constexpr std::size_t SealedTextSize(std::size_t plaintextSize) noexcept {
  // Whole groups of 3 bytes, counted without forming plaintextSize + kOverhead.
  const std::size_t groups = plaintextSize / 3 + (plaintextSize % 3 + kOverhead + 2) / 3;
  return groups > SIZE_MAX / 4 ? SIZE_MAX : groups * 4;
}

enum class ErrorCode {
  kOk = 0,
  kInvalidKeySize,        // "aes: invalid key size N" (N: the rejected length in bytes)
  kRandomSource,          // the random source failed; its own message is passed on
  kInvalidBase64,         // "illegal base64 data at input byte N" (N: zero-based offset)
  kTooShort,              // "gcm: sealed text too short to hold a nonce"
  kAuthenticationFailed,  // "gcm: message authentication failed"
  kMessageTooLong,        // "gcm: plaintext longer than 68719476704 bytes" (kMaxPlaintextSize)
  kInternal,              // OpenSSL or the allocator failed unexpectedly
};

// Empty on success; otherwise carries a code and a message.
class Error {
 public:
  Error() noexcept = default;
  Error(ErrorCode code, std::string message) noexcept : code_(code), message_(std::move(message)) {}

  explicit operator bool() const noexcept { return code_ != ErrorCode::kOk; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] ErrorCode code() const noexcept { return code_; }

 private:
  ErrorCode code_ = ErrorCode::kOk;
  std::string message_;
};

// Prints message(); nothing for an empty Error.
NOLTCRYPT_API std::ostream& operator<<(std::ostream& os, const Error& error);

// On failure `value` is empty and `error` says why. An aggregate, so that
// `auto [value, error] = ...` works; `ok()` is the check to make before reading `value`.
template <typename T>
struct [[nodiscard]] Result {
  T value;
  Error error;

  [[nodiscard]] bool ok() const noexcept { return !error; }
};

// Seals `plaintext` (any bytes, empty included) under `key`, with a fresh random nonce.
// Errors: kInvalidKeySize, kMessageTooLong, kRandomSource, kInternal.
[[nodiscard]] NOLTCRYPT_API Result<std::string> Encrypt(std::string_view plaintext,
                                                        std::span<const std::uint8_t> key) noexcept;

// Opens a sealed text made by Encrypt under the same key. Carriage returns and line feeds
// in `ciphertext` are skipped. No plaintext is returned unless the tag verifies.
// Errors, in the order they are checked: kInvalidBase64, kInvalidKeySize, kTooShort (fewer
// than 12 decoded bytes), kAuthenticationFailed (wrong key, altered or truncated text),
// kInternal.
[[nodiscard]] NOLTCRYPT_API Result<std::string> Decrypt(std::string_view ciphertext,
                                                        std::span<const std::uint8_t> key) noexcept;

// Encrypt and Decrypt with associated data; the two-argument forms are these with none.
// `associatedData` is authenticated, not carried: Decrypt needs the same bytes.
[[nodiscard]] NOLTCRYPT_API Result<std::string> Encrypt(std::string_view plaintext,
                                                        std::span<const std::uint8_t> key,
                                                        std::string_view associatedData) noexcept;
[[nodiscard]] NOLTCRYPT_API Result<std::string> Decrypt(std::string_view ciphertext,
                                                        std::span<const std::uint8_t> key,
                                                        std::string_view associatedData) noexcept;

// Fills `key` (16, 24 or 32 bytes) from the system's random generator.
// Errors: kInvalidKeySize (other lengths), kRandomSource.
[[nodiscard]] NOLTCRYPT_API Error GenerateKey(std::span<std::uint8_t> key) noexcept;

// Overwrites a buffer the caller wants gone (a key once Sealer::New has copied it, a text
// read from a file) with zeros, in a way the compiler may not leave out. Safe at any time,
// while the process exits too.
NOLTCRYPT_API void Wipe(std::span<std::uint8_t> bytes) noexcept;
NOLTCRYPT_API void Wipe(std::span<char> text) noexcept;

// A key set up once (key schedule and GHASH key computed once) for any number of seals and
// opens. Seal and Open may run on one Sealer from any number of threads at once. Texts are
// the same format as Encrypt's: either side opens what the other sealed under the same key.
//
// Memory: besides its two templates, a Sealer keeps at most 32 pairs of keyed copies (one
// to seal, one to open; about 1 KiB each), made as concurrent calls need them and reused; a
// call beyond 32 at one moment makes a copy of its own and frees it when it ends. Nothing
// of a Sealer is kept per thread. After fork, a child's calls work (copies held by the
// parent's other threads are skipped).
//
// Crypto policy: a Sealer follows it as Encrypt does. When FIPS mode is turned on after the
// Sealer was made, and the policy no longer gives the cipher it was keyed with, its Seal and
// Open (and OpenWithAny over it) fail with kInternal: at once on threads that have not called
// before, within one tick of the coarse clock (a few ms) on the others. It keeps no copy of
// the key to key itself again; make a new Sealer under the new policy.
class NOLTCRYPT_API Sealer {
 public:
  // Copies and sets up `key`. Errors: kInvalidKeySize.
  [[nodiscard]] static Result<Sealer> New(std::span<const std::uint8_t> key) noexcept;

  Sealer() noexcept;  // empty: Seal and Open fail with kInvalidKeySize "aes: invalid key size 0"
  Sealer(Sealer&&) noexcept;
  Sealer& operator=(Sealer&&) noexcept;
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;
  ~Sealer();  // wipes every copy of the key and its schedule

  // `associatedData` is authenticated, not carried: Open needs the same bytes.
  [[nodiscard]] Result<std::string> Seal(std::string_view plaintext,
                                         std::string_view associatedData = {}) const noexcept;
  // Errors in Decrypt's order: kInvalidBase64, kInvalidKeySize (empty Sealer), kTooShort,
  // kAuthenticationFailed (also for other associated data), kInternal.
  [[nodiscard]] Result<std::string> Open(std::string_view sealedText,
                                         std::string_view associatedData = {}) const noexcept;

  // Seal and Open into a string the caller keeps, with the same texts and errors. `out`'s
  // contents are replaced; its buffer is reused, grown only when too small (its old bytes
  // wiped before it is let go) and never zero-filled. Bytes it held past the new contents
  // are wiped; on failure `out` is empty and everything it held, deciphered text included,
  // is wiped. `out` may hold the input itself (the result is then made in a new buffer).
  [[nodiscard]] Error SealInto(std::string_view plaintext, std::string_view associatedData,
                               std::string& out) const noexcept;
  [[nodiscard]] Error OpenInto(std::string_view sealedText, std::string_view associatedData,
                               std::string& out) const noexcept;

  // How many texts this Sealer has sealed: every Seal and SealInto that armed a context
  // with its nonce (a seal refused before that, for its key or its length, is not counted;
  // one that OpenSSL or the allocator failed after it is). 0 for an empty or moved-from
  // Sealer; moving carries the count along. Exact once the seals it counts have returned (as
  // seen from a thread they happened before, e.g. after joining); while seals run it may lag
  // behind. A child forked from the process goes on from the count at the fork, adding its
  // own seals; the parent does not see the child's. Keep the sum over every process that
  // seals under one key below kMaxSealsPerKey (see README, the nonce limit).
  [[nodiscard]] std::uint64_t SealCount() const noexcept;

 private:
  friend class SealerAccess;  // the pool, and OpenWithAny
  struct State;
  std::unique_ptr<State> state_;
};

struct Opened {
  std::string text;
  std::size_t keyIndex = 0;  // which of the sealers opened it
};

// Opens a text sealed under any one of `sealers`, tried in order; the base64 is decoded once.
// Seal new texts with sealers[0] and keep older keys after it until their texts are resealed.
// Errors as Sealer::Open; kAuthenticationFailed when no key opens it; kInvalidKeySize when
// `sealers` is empty or holds an empty Sealer. A text that no key opens costs one GHASH
// (and counter-mode) pass per key.
[[nodiscard]] NOLTCRYPT_API Result<Opened> OpenWithAny(
    std::span<const Sealer> sealers, std::string_view sealedText,
    std::string_view associatedData = {}) noexcept;

// ---- Texts in pieces ---------------------------------------------------------------------
// For texts too big to hold at once. Same sealed-text format as above. Rule kept by every
// function here: no plaintext is handed out unless the tag of the whole text has verified.

// Plaintext bytes per record of an OpeningStream's spool (the last record holds fewer).
inline constexpr std::size_t kStreamWindow = std::size_t{256} << 10;
// A spool record: kStreamWindow bytes of the sealed text's ciphertext and a 16-byte tag.
inline constexpr std::size_t kStreamRecordSize = kStreamWindow + kTagSize;
// Ciphertext bytes per record when pass 2 reads the sealed text itself again: whole groups of
// base64, 256 KiB of its characters (line breaks aside).
inline constexpr std::size_t kSourceWindow = std::size_t{3} << 16;

// Seals a text given in pieces; the sealed text comes out in pieces as it is made, and is
// byte for byte what Sealer::Seal would give for the same nonce.
//
//   auto [stream, err] = noltcrypt::SealingStream::New(sealer);
//   for (each piece) err = stream.Update(piece, out);   // write out, clear it
//   err = stream.Finish(out);                            // the rest and the tag
//
// Costs: one pass; memory: one window of 16 KiB and the key's context, whatever the size.
// The first Update appends at most 4 * ((piece.size() + 12) / 3) characters (the nonce goes
// out with it), a later one at most 4 * ((piece.size() + 2) / 3). Finish appends 24, or 40
// when no Update came before it (the nonce too).
// The Sealer must outlive the stream, which holds one of its keyed copies until Finish, an
// error or its end; a stream counts as one seal toward kMaxSealsPerKey.
// Not for use from several threads at once (one stream per thread; the Sealer may be shared).
class NOLTCRYPT_API SealingStream {
 public:
  // Draws the nonce. Errors: kInvalidKeySize (empty Sealer), kRandomSource, kInternal.
  [[nodiscard]] static Result<SealingStream> New(const Sealer& sealer,
                                                 std::string_view associatedData = {}) noexcept;

  SealingStream() noexcept;  // empty: every call fails with kInternal
  SealingStream(SealingStream&&) noexcept;
  SealingStream& operator=(SealingStream&&) noexcept;
  SealingStream(const SealingStream&) = delete;
  SealingStream& operator=(const SealingStream&) = delete;
  ~SealingStream();

  // Appends to `out` the base64 of what is sealed so far; 0 to 2 bytes wait for the next
  // call. Errors: kMessageTooLong (past kMaxPlaintextSize in all), kInternal. After any
  // error, and after Finish, every call fails.
  [[nodiscard]] Error Update(std::string_view piece, std::string& out) noexcept;
  // Appends the rest and the tag, with padding.
  [[nodiscard]] Error Finish(std::string& out) noexcept;

 private:
  friend class StreamAccess;  // tests: a stream under a chosen nonce
  struct State;
  std::unique_ptr<State> state_;
};

// Opens a sealed text too big to hold, in bounded memory, in two passes. What pass 2 needs
// is kept in one of two ways, chosen by the first call of pass 1:
//  - in a spool the caller keeps (Update(piece, spool), Verify(spool)): records of the sealed
//    text's own ciphertext, each with a tag under a random key that lives only in this object,
//    e.g. in a private temporary file; pass 2 gives them back in order;
//  - in the sealed text itself, when the caller can read it again at any offset, as from a
//    file (Update(piece), Verify()): the object keeps only a tag per record (16 bytes per
//    kSourceWindow of ciphertext, under the same kind of key) and where the record starts;
//    pass 2 reads each record's characters again where NextRecord() says.
// Nothing of the plaintext comes out of pass 1. Verify checks the text's tag; it fails unless
// the text is authentic. Only after that does pass 2 Release each record, in order; each gives
// its plaintext. A record altered, swapped or left out (a spool changed, or the sealed text
// changed between the passes) fails its own tag, so pass 2 hands out nothing that pass 1 did
// not verify.
//
//   auto [stream, err] = noltcrypt::OpeningStream::New(sealer);   // or a list of sealers
//   for (each piece) err = stream.Update(piece, spool);   // write spool records away
//   err = stream.Verify(spool);                            // no plaintext before this
//   while (std::size_t n = stream.NextRecordSize()) { read n bytes; stream.Release(...); }
//
//   From a file: for (each piece) err = stream.Update(piece); err = stream.Verify();
//   while (auto [at, n] = stream.NextRecord(); n != 0) {
//     read n bytes at `at` (from where the first piece began); stream.Release(them, out);
//   }
//
// Costs: the sealed text is read once in pass 1, and, from a file, once more from the source
// in pass 2 (no spool is written then). Pass 1 deciphers each key's way (one counter-mode and
// GHASH pass per key in `sealers`, into scratch that never leaves the object) and GHASHes the
// records; pass 2 GHASHes each record against its kept tag and deciphers it in counter mode
// alone (the text's own GHASH is not run again over bytes already verified). With a spool, a
// text whose ciphertext is n bytes (the plaintext's size) makes n / kStreamWindow + 1
// records, the last one shorter (down to its tag alone): the spool is
// n + 16 * (n / kStreamWindow + 1) bytes. Memory: one record (kStreamRecordSize plus a few
// bytes), 64 KiB of scratch and one context per key, whatever the size; from the source, 24
// bytes per record besides (at most 8 MiB, at the format's 64 GiB). An Update appends at most
// (b + kStreamWindow - 1) / kStreamWindow records, b = (piece.size() + 3) / 4 * 3 (what its
// characters, with up to 3 of a group begun before it, decode to); Verify appends one.
// The sealers must outlive the stream, which holds a keyed copy of each until Verify (of the
// one that opened it, until the last Release); not for use from several threads at once.
class NOLTCRYPT_API OpeningStream {
 public:
  // Errors: kInvalidKeySize (no sealers, or an empty one), kRandomSource, kInternal.
  [[nodiscard]] static Result<OpeningStream> New(std::span<const Sealer> sealers,
                                                 std::string_view associatedData = {}) noexcept;
  // The same with one key.
  [[nodiscard]] static Result<OpeningStream> New(const Sealer& sealer,
                                                 std::string_view associatedData = {}) noexcept;

  OpeningStream() noexcept;  // empty: every call fails with kInternal
  OpeningStream(OpeningStream&&) noexcept;
  OpeningStream& operator=(OpeningStream&&) noexcept;
  OpeningStream(const OpeningStream&) = delete;
  OpeningStream& operator=(const OpeningStream&) = delete;
  ~OpeningStream();  // wipes the scratch, the keys and what it holds

  // Pass 1, with a spool. Errors: kInvalidBase64 (the offset counts from the start of the
  // whole text, line breaks included, exactly as Decrypt's), kInternal (also when pass 1 began
  // without a spool). After an error every call fails.
  [[nodiscard]] Error Update(std::string_view sealedPiece, std::string& spool) noexcept;
  // End of the sealed text. Errors in Decrypt's order: kInvalidBase64, kTooShort,
  // kAuthenticationFailed (no key opens it), kInternal. On success appends the last record.
  [[nodiscard]] Error Verify(std::string& spool) noexcept;
  // Pass 1 without a spool, for a sealed text that pass 2 reads again: the same errors.
  [[nodiscard]] Error Update(std::string_view sealedPiece) noexcept;
  [[nodiscard]] Error Verify() noexcept;
  // After Verify: which of the sealers opened the text.
  [[nodiscard]] std::size_t keyIndex() const noexcept;
  // After Verify: the plaintext's size in bytes.
  [[nodiscard]] std::uint64_t plaintextSize() const noexcept;

  // Where the rest of the next record to Release lies: `offset` bytes from the first byte
  // that Update appended to the spool, or from the first byte of the sealed text's first
  // piece (line breaks included), and `size` bytes long. {0, 0} when all are released (or
  // before Verify succeeded, or after an error).
  struct Place {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  [[nodiscard]] Place NextRecord() const noexcept;
  // Pass 2. The size of the next record to Release (NextRecord().size); 0 when none is left.
  [[nodiscard]] std::size_t NextRecordSize() const noexcept;
  // Appends the plaintext of the next record to `plaintext`. A spool record comes whole; a
  // record read from the sealed text comes whole or in consecutive pieces, never past its end,
  // and its plaintext is appended by the call that completes it. Errors:
  // kAuthenticationFailed (the record is not the one pass 1 made or read for this place),
  // kInternal (called before Verify succeeded). After an error every call fails; what was
  // released before is authentic.
  [[nodiscard]] Error Release(std::string_view record, std::string& plaintext) noexcept;

 private:
  friend class StreamAccess;  // tests: records of a chosen size
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace noltcrypt

#endif  // C++20
#endif  // NOLTCRYPT_NOLTCRYPT_HPP
