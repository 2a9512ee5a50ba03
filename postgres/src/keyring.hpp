// SPDX-License-Identifier: Apache-2.0
// The extension's C++ side: key names, key files, each backend's cache of Sealers, and the
// seal and open calls on them. No PostgreSQL header is included here and nothing here raises
// a PostgreSQL error. Every function is noexcept and reports a failure as a Fault and a
// Status, so that module.cpp raises its errors only after this code has returned and its
// objects are gone: ereport leaves by longjmp, which would skip C++ destructors.
#ifndef NOLTCRYPT_POSTGRES_KEYRING_HPP
#define NOLTCRYPT_POSTGRES_KEYRING_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt::pg {

// A key name is 1 to 64 of [a-z0-9_-]: never a path.
inline constexpr std::size_t kMaxKeyName = 64;
// The most names one call takes (open_any, reseal).
inline constexpr std::size_t kMaxKeyNames = 64;
// The longest key file read, as for the shell command's key files.
inline constexpr std::size_t kMaxKeyFileSize = 4096;
// Key sets kept per backend; past this the cache is emptied at the start of the next call.
inline constexpr std::size_t kMaxKeySets = 64;
// A kept buffer that grew past this is given back after use.
inline constexpr std::size_t kKeptBufferLimit = std::size_t{1} << 20;

// What went wrong; module.cpp maps each to its SQLSTATE and hint.
enum class Fault : std::uint8_t {
  kNone,
  kKeyName,         // not 1-64 of [a-z0-9_-]
  kNoKeyDirectory,  // noltcrypt.key_directory is empty
  kKeyFileAccess,   // open or stat failed: Status::sysErrno says why
  kKeyFileKind,     // not a regular file
  kKeyFileMode,     // its group or others may read or write it
  kKeyFileOwner,    // owned by another user than the server's
  kKeyFileText,     // not a key's text (byte order mark, blanks, not hex, too long)
  kKeySize,         // the wrong number of digits: the library's "aes: invalid key size N"
  kInvalidBase64,   // the sealed text is not padded base64
  kOpenFailed,      // wrong key, other associated data, altered or too short
  kTooLong,         // over a length limit
  kRandomSource,    // the system's random generator failed
  kInternal,        // OpenSSL failed
  kOutOfMemory,
};

// A failure's text: the primary message (the library's own where it made one) and a detail.
// Trivially destructible, so that it may live across the glue's ereport.
struct Status {
  Fault fault;
  int sysErrno;
  char message[256];
  char detail[192];
};
static_assert(std::is_trivially_destructible_v<Status>);

// When a key set was last checked: the transaction, the command within it, and the user.
// Grants and key files are checked again whenever one of them changes.
struct Epoch {
  std::uint32_t transaction = 0;
  std::uint32_t command = 0;
  std::uint32_t user = 0;
  bool operator==(const Epoch&) const = default;
};

// Seals made under one key name by this backend, and the server-wide counter when the
// library was preloaded (a pointer into shared memory, set by module.cpp). Kept for the life
// of the backend, across reloads.
struct SealCounter {
  std::uint64_t local = 0;
  void* shared = nullptr;
};

// What a key file was when it was read: a change to any of these reads it again.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The Sealers of a list of key names, in order (one name for seal and open).
class KeySet {
 public:
  [[nodiscard]] std::span<const Sealer> sealers() const noexcept { return sealers_; }
  [[nodiscard]] const std::string& name(std::size_t i) const noexcept { return names_[i]; }
  [[nodiscard]] std::size_t size() const noexcept { return names_.size(); }
  [[nodiscard]] bool Is(std::span<const std::string_view> names) const noexcept;

  Epoch checked;                   // grants and files verified for this epoch
  SealCounter* counter = nullptr;  // the first name's

 private:
  friend class KeyCache;
  std::vector<std::string> names_;
  std::vector<FileIdentity> files_;
  std::vector<Sealer> sealers_;
};

// The name as a message may show it: the name itself when it is a valid one and could not be
// a key typed in the wrong place, else a placeholder. Writes a NUL-terminated string.
void ShowName(std::string_view name, std::span<char> out) noexcept;

// Checks a key name. On failure fills `status` (kKeyName).
[[nodiscard]] Fault CheckKeyName(std::string_view name, Status& status) noexcept;

// True when `text` holds 16 or more hexadecimal digits in a row.
[[nodiscard]] bool LooksLikeKey(std::string_view text) noexcept;

// Reads and checks the key file at `path` (named `shown` in messages) for the server's user
// `serverUser`: a regular file, owned by that user, that neither its group nor others may
// read or write, holding 32, 48 or 64 hexadecimal digits and at most one line break, as the
// shell command's key files. The text read is wiped. A wrong number of digits is handed to
// the library, whose message (kKeySize) says the size.
[[nodiscard]] Fault ReadKeyFile(const std::string& path, std::string_view shown, uid_t serverUser,
                                Sealer& sealer, FileIdentity& identity, Status& status) noexcept;

// Status with `fault` and a message formatted as printf does.
void SetStatus(Status& status, Fault fault, const char* format,  // NOLINT(cert-dcl50-cpp)
               ...) noexcept __attribute__((format(printf, 3, 4)));

// The per-backend cache of key sets. One instance lives in each backend (Cache()); nothing in
// it is shared with other processes.
class KeyCache {
 public:
  // The set for these names if it is cached; no file is looked at.
  [[nodiscard]] KeySet* Find(std::span<const std::string_view> names) noexcept;
  // The set for these names, read from `directory` (names already checked), or read again
  // where a file changed since it was read. A file that cannot be used drops the set.
  [[nodiscard]] Fault Acquire(std::string_view directory, std::span<const std::string_view> names,
                              KeySet*& set, Status& status) noexcept;
  // Destroys every set (the Sealers wipe their keys) and says how many there were; the seal
  // counters stay.
  std::size_t Clear() noexcept;
  // Clears when more than kMaxKeySets are kept. Only between calls: it invalidates sets.
  void Trim() noexcept;
  // The counter of this key name, made on first use; nullptr when out of memory.
  [[nodiscard]] SealCounter* Counter(std::string_view name) noexcept;
  // The backend's own count for this name (0 if it never sealed under it).
  [[nodiscard]] std::uint64_t LocalCount(std::string_view name) const noexcept;

  struct State;

 private:
  State* state_ = nullptr;
};

// The backend's cache. Made on first use and never destroyed (module.cpp clears it at exit).
[[nodiscard]] KeyCache& Cache() noexcept;

// Seals under the set's first key; the sealed text is in a buffer kept by this file and
// valid until the next seal.
[[nodiscard]] Fault Seal(const KeySet& set, std::string_view plaintext,
                         std::string_view associatedData, std::string_view& sealed,
                         Status& status) noexcept;

// Opens with any key of the set; the plaintext is in a buffer kept by this file, valid until
// WipePlaintext(), which the caller calls as soon as it has copied it. `keyIndex` says which
// key opened it.
[[nodiscard]] Fault Open(const KeySet& set, std::string_view sealed,
                         std::string_view associatedData, std::string_view& plaintext,
                         std::size_t& keyIndex, Status& status) noexcept;

// Opens with `from` and seals the plaintext again under `to`'s first key; the plaintext never
// leaves this file and the sealed text is in Seal's buffer. When the key that opened it is
// `to`'s, nothing is sealed and `unchanged` is set: the text is already under the new key.
[[nodiscard]] Fault Reseal(const KeySet& from, const KeySet& to, std::string_view sealed,
                           std::string_view associatedData, std::string_view& resealed,
                           bool& unchanged, Status& status) noexcept;

// Wipes the plaintext buffer and gives it back when it grew big.
void WipePlaintext() noexcept;

// Gives Seal's buffer back when it grew big; call once the sealed text is copied.
void ReleaseSealed() noexcept;

// Overwrites `size` bytes at `data` in a way the compiler keeps.
void Wipe(void* data, std::size_t size) noexcept;

}  // namespace noltcrypt::pg

#endif  // NOLTCRYPT_POSTGRES_KEYRING_HPP
