// SPDX-License-Identifier: Apache-2.0
#include "keyring.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "tools/common/hex.hpp"

namespace noltcrypt::pg {

using common::HexNibble;
using common::kNotHex;

namespace {

// The last sealed text (not secret) and the last opened plaintext (wiped as soon as the glue
// copied it), kept so that a scan of many rows allocates nothing per row.
std::string g_sealed;
std::string g_plain;

// Tests a fixed list of ASCII characters, so the result does not depend on the locale as isspace
// would.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// What is wrong around the digits, or nullptr: the shell command's rules for its key files.
const char* KeyTextShape(std::string_view text) {
  // The marks are looked for first because their bytes are not blanks: left to later checks, they
  // would be reported only as a character that is not a digit.
  if (text.starts_with("\xEF\xBB\xBF") || text.starts_with("\xFF\xFE") ||
      text.starts_with("\xFE\xFF")) {
    return "starts with a byte order mark; save it as plain text without one";
  }
  if (!text.empty() && IsBlank(text.front())) {
    return "has a space, tab or line break before the digits";
  }
  // One line ending is forgiven, as LF or CRLF. Text ending in two LFs loses one and is refused
  // for the other, and a lone CR at the end is refused too.
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  if (!text.empty() && IsBlank(text.back())) {
    return "has a space, tab or more than one line break after the digits";
  }
  return nullptr;
}

// Joins both parts into one number to compare: 2 s and 5 ns give 2000000005. The cast comes before
// the multiplication so that it is done in 64 bits.
std::int64_t Nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// What Acquire compares to decide whether a kept key still matches its file. Mode and owner are
// included, so a change of permissions also causes a new read, which runs the access checks again.
FileIdentity IdentityOf(const struct stat& info) {
  FileIdentity id;
  id.device = info.st_dev;
  id.inode = info.st_ino;
  id.size = info.st_size;
  id.modifiedNs = Nanoseconds(info.st_mtim);
  id.changedNs = Nanoseconds(info.st_ctim);
  id.mode = info.st_mode;
  id.owner = info.st_uid;
  return id;
}

const char* NotRegular(mode_t mode) {
  return S_ISDIR(mode)    ? "a directory"
         : S_ISFIFO(mode) ? "a FIFO"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISSOCK(mode) ? "a socket"
                          : "not a file";
}

// Turns a library error into a Fault and fills `status`, except for kOk, which leaves `status`
// untouched. `keyShown` becomes the detail; a caller that passes it empty can write its own detail
// afterwards, as ReadKeyFile does.
Fault FromLibrary(const Error& error, Status& status, std::string_view keyShown) {
  Fault fault = Fault::kInternal;
  switch (error.code()) {
    case ErrorCode::kOk:
      return Fault::kNone;
    case ErrorCode::kInvalidKeySize:
      fault = Fault::kKeySize;
      break;
    case ErrorCode::kRandomSource:
      fault = Fault::kRandomSource;
      break;
    case ErrorCode::kInvalidBase64:
      fault = Fault::kInvalidBase64;
      break;
    // A text that is too short and one that fails authentication share one fault; only the message
    // copied below still tells them apart.
    case ErrorCode::kTooShort:
    case ErrorCode::kAuthenticationFailed:
      fault = Fault::kOpenFailed;
      break;
    case ErrorCode::kMessageTooLong:
      fault = Fault::kTooLong;
      break;
    case ErrorCode::kInternal:
      // The library has one code for all internal errors, so running out of memory is recognised
      // by the exact message text. If that wording changes, the fault becomes kInternal.
      fault = error.message() == "out of memory" ? Fault::kOutOfMemory : Fault::kInternal;
      break;
  }
  // Must come before the detail is written, because SetStatus clears it.
  SetStatus(status, fault, "%s", error.message().c_str());
  if (!keyShown.empty()) {
    (void)std::snprintf(status.detail, sizeof status.detail, "%.*s",
                        static_cast<int>(keyShown.size()), keyShown.data());
  }
  return fault;
}

// Writes a list such as: keys "a", "b". `out` must hold at least one character.
void ShowKeys(const KeySet& set, std::span<char> out) {
  std::size_t at = 0;
  out[0] = '\0';
  for (std::size_t i = 0; i < set.size() && at + 1 < out.size(); ++i) {
    std::array<char, kMaxKeyName + 1> shown{};
    ShowName(set.name(i), shown);
    const int n = std::snprintf(out.data() + at, out.size() - at, "%s\"%s\"",
                                i == 0 ? (set.size() == 1 ? "key " : "keys ") : ", ", shown.data());
    if (n < 0) break;
    // snprintf returns the length it wanted, not what fitted, so `at` can pass the end of `out`
    // when a name is cut. The loop condition then stops before the subtraction above could wrap.
    at += static_cast<std::size_t>(n);
  }
}

Fault OutOfMemory(Status& status) {
  SetStatus(status, Fault::kOutOfMemory, "out of memory");
  return Fault::kOutOfMemory;
}

// Gives a kept buffer back when it grew big; its contents must be wiped already.
void Shrink(std::string& buffer) noexcept {
  // Swapping with an empty string releases the memory; clear() alone would keep the capacity.
  if (buffer.capacity() > kKeptBufferLimit) std::string().swap(buffer);
}

}  // namespace

void Wipe(void* data, std::size_t size) noexcept {
  // explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
  // again.
  if (size != 0) explicit_bzero(data, size);
}

// A C-style variadic function, for printf's format checking (the attribute on its declaration).
void SetStatus(Status& status, Fault fault, const char* format,  // NOLINT(cert-dcl50-cpp)
               ...) noexcept {
  // Every field is reset, so nothing from an earlier failure remains. Callers set sysErrno and
  // detail after this call, never before it.
  status.fault = fault;
  status.sysErrno = 0;
  status.detail[0] = '\0';
  va_list args;
  va_start(args, format);
  (void)std::vsnprintf(status.message, sizeof status.message, format, args);
  va_end(args);
}

// True when 16 hexadecimal digits stand in a row anywhere in the text. Any other character
// restarts the count, so 15 digits, a dash and 15 more digits do not count as a key.
bool LooksLikeKey(std::string_view text) noexcept {
  std::size_t run = 0;
  for (const char c : text) {
    run = (HexNibble(c) & kNotHex) != 0 ? 0 : run + 1;
    if (run >= 16) return true;
  }
  return false;
}

// Makes a name fit for a message. One that is too long, holds a byte outside printable ASCII or
// looks like a key is replaced whole, so a key passed by mistake as a name is not echoed into an
// error.
void ShowName(std::string_view name, std::span<char> out) noexcept {
  bool printable = name.size() <= kMaxKeyName;
  for (const char c : name) printable = printable && c >= 0x20 && c < 0x7f;
  const std::string_view shown = printable && !LooksLikeKey(name) ? name : "(not shown)";
  (void)std::snprintf(out.data(), out.size(), "%.*s", static_cast<int>(shown.size()), shown.data());
}

// Allows lower-case letters, digits, '_' and '-'. Without '/' and '.', a name cannot lead out of
// the key directory, and State::Join can use '/' as its separator.
Fault CheckKeyName(std::string_view name, Status& status) noexcept {
  bool valid = !name.empty() && name.size() <= kMaxKeyName;
  for (const char c : name) {
    valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  }
  if (valid) return Fault::kNone;
  std::array<char, kMaxKeyName + 1> shown{};
  ShowName(name, shown);
  SetStatus(status, Fault::kKeyName, "invalid key name \"%s\"", shown.data());
  return Fault::kKeyName;
}

Fault ReadKeyFile(const std::string& path, std::string_view shown, uid_t serverUser, Sealer& sealer,
                  FileIdentity& identity, Status& status) noexcept {
  const int shownLength = static_cast<int>(shown.size());
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat info = {};
  // The checks use fstat on the open descriptor, not stat on the path, so they apply to the very
  // file that is read even if the path is replaced meanwhile.
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    // Saved at once, because close may overwrite errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    SetStatus(status, Fault::kKeyFileAccess, "could not open key file \"%.*s\": %s", shownLength,
              shown.data(), std::strerror(error));
    status.sysErrno = error;
    return Fault::kKeyFileAccess;
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    SetStatus(status, Fault::kKeyFileKind, "key file \"%.*s\" is %s, not a regular file",
              shownLength, shown.data(), NotRegular(info.st_mode));
    return Fault::kKeyFileKind;
  }
  if (info.st_uid != serverUser) {
    ::close(fd);
    SetStatus(status, Fault::kKeyFileOwner,
              "key file \"%.*s\" belongs to another user than the server's", shownLength,
              shown.data());
    (void)std::snprintf(status.detail, sizeof status.detail,
                        "It belongs to user ID %u; the server runs as user ID %u.",
                        static_cast<unsigned>(info.st_uid), static_cast<unsigned>(serverUser));
    return Fault::kKeyFileOwner;
  }
  // Modes such as 0600 and 0400 pass, and 0640 is refused for its group read bit. Execute bits are
  // not looked at.
  if ((info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    ::close(fd);
    SetStatus(status, Fault::kKeyFileMode,
              "key file \"%.*s\" may be read or written by its group or others (mode %04o)",
              shownLength, shown.data(), static_cast<unsigned>(info.st_mode & 07777));
    return Fault::kKeyFileMode;
  }

  // One byte more than the most that is read tells a file that is too long.
  std::array<char, kMaxKeyFileSize + 1> text{};
  std::size_t size = 0;
  int error = 0;
  // A read may return fewer bytes than asked, so it repeats until end of file, an error or a full
  // buffer. An interrupted read is simply tried again.
  while (size < text.size()) {
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);

  // The digits decoded, and whether any character was not one; every character is read.
  std::array<std::uint8_t, kMaxKeyName> bytes{};
  Fault fault = Fault::kNone;
  std::string_view digits(text.data(), size);
  const char* shape = KeyTextShape(digits);
  if (error != 0) {
    SetStatus(status, Fault::kKeyFileAccess, "could not read key file \"%.*s\": %s", shownLength,
              shown.data(), std::strerror(error));
    status.sysErrno = error;
    fault = Fault::kKeyFileAccess;
  } else if (size > kMaxKeyFileSize) {
    SetStatus(status, Fault::kKeyFileText,
              "key file \"%.*s\" is longer than %zu bytes; a key is 64 digits", shownLength,
              shown.data(), kMaxKeyFileSize);
    fault = Fault::kKeyFileText;
  } else if (shape != nullptr) {
    SetStatus(status, Fault::kKeyFileText, "key file \"%.*s\" %s", shownLength, shown.data(),
              shape);
    fault = Fault::kKeyFileText;
  } else {
    if (digits.ends_with("\r\n")) {
      digits.remove_suffix(2);
    } else if (digits.ends_with('\n')) {
      digits.remove_suffix(1);
    }
    std::uint32_t bad = 0;
    // The results are joined with OR and tested once after the loop, so one bad character anywhere
    // leaves the kNotHex bit set.
    for (const char c : digits) bad |= HexNibble(c);
    const std::size_t count = digits.size();
    if ((bad & kNotHex) != 0) {
      SetStatus(status, Fault::kKeyFileText,
                "key file \"%.*s\" holds a character that is not a hexadecimal digit "
                "(0-9, a-f, A-F)",
                shownLength, shown.data());
      fault = Fault::kKeyFileText;
    } else if (count % 2 != 0 || count > 2 * bytes.size()) {
      SetStatus(status, Fault::kKeySize,
                "key file \"%.*s\" has %zu characters; a key is 32, 48 or 64 hexadecimal digits",
                shownLength, shown.data(), count);
      fault = Fault::kKeySize;
    } else {
      for (std::size_t i = 0; i < count / 2; ++i) {
        // Two digits make one byte, the high half first: '4' and '1' give 0x41.
        bytes[i] = static_cast<std::uint8_t>(HexNibble(digits[2 * i]) << 4U |
                                             HexNibble(digits[2 * i + 1]));
      }
      Result<Sealer> made = Sealer::New(std::span<const std::uint8_t>(bytes.data(), count / 2));
      if (made.error) {
        fault = FromLibrary(made.error, status, {});
        (void)std::snprintf(status.detail, sizeof status.detail,
                            "key file \"%.*s\" holds %zu hexadecimal digits", shownLength,
                            shown.data(), count);
      } else {
        // The outputs are written only on success. The identity dates from before the read, so a
        // write that lands after the fstat is compared with the older times at the next Acquire.
        sealer = std::move(made.value);
        identity = IdentityOf(info);
      }
    }
  }
  // Every path that has read from the file ends here, so the digits and the decoded key are wiped
  // on failure too. The returns further up happen before anything is read.
  Wipe(bytes.data(), bytes.size());
  Wipe(text.data(), text.size());
  return fault;
}

// Order counts: a, b is a different set from b, a, because the first key is the one that seals.
bool KeySet::Is(std::span<const std::string_view> names) const noexcept {
  if (names.size() != names_.size()) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != names_[i]) return false;
  }
  return true;
}

// Owns the key sets and the counters. `last` points into `sets`, so it must be reset before the
// set it names is erased.
struct KeyCache::State {
  std::unordered_map<std::string, std::unique_ptr<KeySet>> sets;
  std::unordered_map<std::string, SealCounter> counters;  // nodes stay put: sets point at them
  KeySet* last = nullptr;
  std::string joined;

  // The names as one string, which no name can hold: '/' is not in a name.
  const std::string& Join(std::span<const std::string_view> names) {
    joined.clear();
    for (const std::string_view name : names) {
      if (!joined.empty()) joined += '/';
      joined.append(name);
    }
    return joined;
  }
};

// Looks only in memory and never touches the key files, so it can return a set whose files have
// since changed; Acquire is what checks them. Repeated calls with the same names are answered by
// `last` without building the joined string or hashing it.
KeySet* KeyCache::Find(std::span<const std::string_view> names) noexcept {
  if (state_ == nullptr) return nullptr;
  if (state_->last != nullptr && state_->last->Is(names)) return state_->last;
  try {
    const auto it = state_->sets.find(state_->Join(names));
    if (it == state_->sets.end()) return nullptr;
    state_->last = it->second.get();
    return state_->last;
  } catch (...) {
    return nullptr;  // Acquire reports it
  }
}

// Returns the set for `names`, reading only files that are new or have changed. `names` must not
// be empty, since the first one chooses the counter. The pointer handed out belongs to the cache
// and ends with Clear, or with a later Acquire that drops the set.
Fault KeyCache::Acquire(std::string_view directory, std::span<const std::string_view> names,
                        KeySet*& set, Status& status) noexcept {
  set = nullptr;
  if (directory.empty()) {
    SetStatus(status, Fault::kNoKeyDirectory, "noltcrypt.key_directory is not set");
    return Fault::kNoKeyDirectory;
  }
  try {
    // Made on first use and kept from then on: Clear empties the sets but does not delete the
    // state.
    if (state_ == nullptr) state_ = new State;
    State& state = *state_;
    const uid_t serverUser = ::geteuid();
    std::string path;
    auto pathOf = [&](std::string_view name) -> const std::string& {
      path.assign(directory);
      if (!path.ends_with('/')) path += '/';
      path.append(name);
      return path;
    };
    std::array<char, kMaxKeyName + 1> shown{};

    const std::string& joined = state.Join(names);
    if (const auto it = state.sets.find(joined); it != state.sets.end()) {
      KeySet& kept = *it->second;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        struct stat info = {};
        // The path is built from the current directory setting, while sets are found by names
        // alone. After a change of directory the identities differ, and the keys are read from the
        // new place.
        if (::stat(pathOf(kept.names_[i]).c_str(), &info) == 0 &&
            IdentityOf(info) == kept.files_[i]) {
          continue;
        }
        // Changed, gone or moved: read again, and drop the set if it can no longer be used.
        ShowName(kept.names_[i], shown);
        Sealer fresh;
        FileIdentity identity;
        const Fault fault = ReadKeyFile(path, shown.data(), serverUser, fresh, identity, status);
        if (fault != Fault::kNone) {
          if (state.last == &kept) state.last = nullptr;
          state.sets.erase(it);
          return fault;
        }
        // Replaced inside the existing set, so pointers to the set stay valid and its counter goes
        // on.
        kept.sealers_[i] = std::move(fresh);
        kept.files_[i] = identity;
      }
      set = &kept;
      state.last = set;
      return Fault::kNone;
    }

    // Built apart from the cache: if any file fails, the partly filled set is discarded and
    // nothing is registered.
    auto made = std::make_unique<KeySet>();
    made->names_.reserve(names.size());
    made->files_.reserve(names.size());
    made->sealers_.reserve(names.size());
    for (const std::string_view name : names) {
      ShowName(name, shown);
      Sealer sealer;
      FileIdentity identity;
      const Fault fault =
          ReadKeyFile(pathOf(name), shown.data(), serverUser, sealer, identity, status);
      if (fault != Fault::kNone) return fault;
      made->names_.emplace_back(name);
      made->files_.push_back(identity);
      made->sealers_.push_back(std::move(sealer));
    }
    // The counter goes by the name of the sealing key, so sets that begin with the same key share
    // one.
    made->counter = Counter(names.front());
    if (made->counter == nullptr) return OutOfMemory(status);
    // Taken before the move below. The set lives on the heap, so its address stays the same when
    // the map takes ownership.
    set = made.get();
    state.sets.emplace(state.joined, std::move(made));
    state.last = set;
    return Fault::kNone;
  } catch (...) {
    return OutOfMemory(status);  // the only exception the standard containers throw here
  }
}

// Drops all sets and their keys, so KeySet pointers obtained earlier must not be used afterwards.
// The counters stay, and a set that is loaded again finds its old count.
std::size_t KeyCache::Clear() noexcept {
  if (state_ == nullptr) return 0;
  const std::size_t count = state_->sets.size();
  state_->last = nullptr;
  state_->sets.clear();
  return count;
}

// Past the limit all sets go, not just the oldest. Acquire does not call this itself, because it
// would invalidate sets the caller still holds.
void KeyCache::Trim() noexcept {
  if (state_ != nullptr && state_->sets.size() > kMaxKeySets) (void)Clear();
}

SealCounter* KeyCache::Counter(std::string_view name) noexcept {
  try {
    if (state_ == nullptr) state_ = new State;
    // Creates the counter on first use. The address remains valid as the map grows, since
    // rehashing an unordered_map does not move its elements.
    return &state_->counters[std::string(name)];
  } catch (...) {
    return nullptr;
  }
}

std::uint64_t KeyCache::LocalCount(std::string_view name) const noexcept {
  if (state_ == nullptr) return 0;
  try {
    // Uses find, not operator[], so asking about an unknown name gives 0 without adding a counter.
    const auto it = state_->counters.find(std::string(name));
    return it == state_->counters.end() ? 0 : it->second.local;
  } catch (...) {
    return 0;
  }
}

KeyCache& Cache() noexcept {
  // Constant-initialised and trivially destructible: nothing runs at load or at exit.
  static constinit KeyCache cache;
  return cache;
}

// Always seals with the first key of the set. `sealed` is a view of g_sealed, so it must be copied
// before the next Seal or ReleaseSealed.
Fault Seal(const KeySet& set, std::string_view plaintext, std::string_view associatedData,
           std::string_view& sealed, Status& status) noexcept {
  if (const Error error = set.sealers()[0].SealInto(plaintext, associatedData, g_sealed)) {
    std::array<char, 96> keys{};
    ShowKeys(set, keys);
    return FromLibrary(error, status, keys.data());
  }
  sealed = g_sealed;
  return Fault::kNone;
}

// On success `plaintext` is a view of g_plain and lasts until WipePlaintext, which the caller must
// run after copying it. `keyIndex` tells which key of the set opened the text.
Fault Open(const KeySet& set, std::string_view sealed, std::string_view associatedData,
           std::string_view& plaintext, std::size_t& keyIndex, Status& status) noexcept {
  Error error;
  keyIndex = 0;
  // With one key the text is opened straight into the kept buffer, which saves an allocation per
  // row; OpenWithAny returns a string of its own.
  if (set.size() == 1) {
    error = set.sealers()[0].OpenInto(sealed, associatedData, g_plain);
  } else {
    Result<Opened> opened = OpenWithAny(set.sealers(), sealed, associatedData);
    if (opened.error) {
      error = std::move(opened.error);
    } else {
      // g_plain is wiped between calls; swap hands its buffer to `opened`, which frees it.
      g_plain.swap(opened.value.text);
      keyIndex = opened.value.keyIndex;
    }
  }
  if (error) {
    std::array<char, 192> keys{};
    ShowKeys(set, keys);
    return FromLibrary(error, status, keys.data());
  }
  plaintext = g_plain;
  return Fault::kNone;
}

Fault Reseal(const KeySet& from, const KeySet& to, std::string_view sealed,
             std::string_view associatedData, std::string_view& resealed, bool& unchanged,
             Status& status) noexcept {
  std::string_view plaintext;
  std::size_t keyIndex = 0;
  unchanged = false;
  Fault fault = Open(from, sealed, associatedData, plaintext, keyIndex, status);
  if (fault == Fault::kNone) {
    // Compares names, not key bytes. If the key that opened the text is already the first of `to`,
    // the text is left as it is and `resealed` is not set, so callers must look at `unchanged`
    // first.
    unchanged = from.name(keyIndex) == to.name(0);
    if (!unchanged) fault = Seal(to, plaintext, associatedData, resealed, status);
  }
  // Runs whether opening or sealing failed or not, so no plaintext outlives the call.
  WipePlaintext();
  return fault;
}

void WipePlaintext() noexcept {
  // Must precede clear(), which sets the size to 0 and would leave nothing to wipe.
  Wipe(g_plain.data(), g_plain.size());
  g_plain.clear();
  Shrink(g_plain);
}

// Needs no wipe, because sealed text is not secret. A small buffer is kept for the next row; a big
// one is freed, which ends any view Seal returned.
void ReleaseSealed() noexcept { Shrink(g_sealed); }

}  // namespace noltcrypt::pg
