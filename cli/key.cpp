// SPDX-License-Identifier: Apache-2.0
#include "cli/key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "tools/common/hex.hpp"

namespace noltcrypt::cli {

using common::HexDigit;
using common::HexNibble;
using common::kNotHex;

namespace {

// The reason is worded to follow a name and a colon, as LoadKeys prints it: "key file k: is a
// FIFO, not a regular file". A directory gets the system's own text instead.
std::string NotRegular(mode_t mode) {
  if (S_ISDIR(mode)) return std::strerror(EISDIR);
  const char* what = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "not a file";
  return std::string("is ") + what + ", not a regular file";
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

std::string KeySizesText(std::size_t scale) {
  std::string text;
  for (std::size_t i = 0; i < kKeySizes.size(); ++i) {
    // The last size is joined with " or " and those between with ", ": sizes 16, 24 and 32 at
    // scale 2 give "32, 48 or 64".
    if (i > 0) text += i + 1 == kKeySizes.size() ? " or " : ", ";
    text += std::to_string(kKeySizes[i] * scale);
  }
  return text;
}

std::string KeyFileShape(std::string_view text) {
  // An editor's marks, not digits: named, so that the fix is plain. Only the first and last
  // characters are looked at, which in a good key are digits.
  if (text.starts_with("\xEF\xBB\xBF") || text.starts_with("\xFF\xFE") ||
      text.starts_with("\xFE\xFF")) {
    return "starts with a byte order mark; save it as plain text without one";
  }
  // Tested before any line break is dropped, so a file holding just "\n" is reported here. An
  // empty text passes this function and is refused by DecodeKeyText for its length.
  if (!text.empty() && IsBlank(text.front())) {
    return "has a space, tab or line break before the digits";
  }
  // "\r\n" has to be tried first: dropping the "\n" alone would leave a "\r" that IsBlank then
  // reports as a stray blank.
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  if (!text.empty() && IsBlank(text.back())) {
    return "has a space, tab or more than one line break after the digits";
  }
  return "";
}

std::string DecodeKeyText(std::string_view text, std::vector<std::uint8_t>& key) {
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  // The parity test is needed because the division rounds down: 65 characters would otherwise pass
  // as a 32-byte key.
  if (text.size() % 2 != 0 || !IsKeySize(text.size() / 2)) {
    return "has " + std::to_string(text.size()) + " characters; a key is " + KeySizesText(2) +
           " hexadecimal digits";
  }
  std::vector<std::uint8_t> bytes(text.size() / 2);
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint32_t hi = HexNibble(text[2 * i]);
    const std::uint32_t lo = HexNibble(text[2 * i + 1]);
    // HexNibble marks a non-digit with kNotHex bits; they gather here and are tested once after
    // the loop. For "3f", hi is 3 and lo is 15, which makes 0x3f.
    bad |= hi | lo;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if ((bad & kNotHex) != 0) {
    // The digits before and after a bad one are still key material, so they are wiped; `key` is
    // left as it was.
    noltcrypt::Wipe(bytes);
    return "holds a character that is not a hexadecimal digit (0-9, a-f, A-F)";
  }
  key = std::move(bytes);
  return "";
}

bool LooksLikeKey(std::string_view text) noexcept {
  std::size_t run = 0;
  for (const char c : text) {
    run = (HexNibble(c) & kNotHex) != 0 ? 0 : run + 1;
    if (run >= kKeyLikeRun) return true;
  }
  return false;
}

std::string HideKeyLikeRuns(std::string_view text) {
  std::string shown;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && (HexNibble(text[end]) & kNotHex) == 0) ++end;
    // With a 16-byte shortest key the limit is 16 digits: a run of 15 is copied, one of 16 is
    // replaced whole.
    if (end - at >= kKeyLikeRun) {
      shown += "(not shown)";
    } else {
      shown.append(text.substr(at, end - at));
    }
    if (end < text.size()) shown += text[end];
    // Steps over the non-digit just copied; after a run that reaches the end of the text, this
    // passes text.size() and ends the loop.
    at = end + 1;
  }
  return shown;
}

std::string EncodeHex(std::span<const std::uint8_t> bytes) {
  std::string text(2 * bytes.size(), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = HexDigit(bytes[i] >> 4U);
    text[2 * i + 1] = HexDigit(bytes[i] & 0xfU);
  }
  return text;
}

std::string ReadKeyFile(const std::string& path, std::vector<std::uint8_t>& key,
                        bool& othersMayRead) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below. Links
  // are followed: a key file kept behind a symbolic link is ordinary.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  struct stat info = {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    return std::strerror(error);
  }
  // Judged on the open descriptor, not the path, so the file checked is the one read even if the
  // path is changed meanwhile.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return NotRegular(info.st_mode);
  }
  // Set before the content is examined, so LoadKeys can warn even when the key turns out
  // malformed.
  othersMayRead = (info.st_mode & (S_IRGRP | S_IROTH)) != 0;

  // One byte more than the most that is read tells a file that is too long.
  std::array<char, kMaxKeyFileSize + 1> text{};
  std::size_t size = 0;
  int error = 0;
  // Stops at end of file, at an error, or once all 4097 bytes are filled, which means the file is
  // over the limit.
  while (size < text.size()) {
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string problem;
  if (error != 0) {
    problem = std::strerror(error);
  } else if (size > kMaxKeyFileSize) {
    problem = "longer than " + std::to_string(kMaxKeyFileSize) + " bytes; a key is " +
              std::to_string(2 * kKeySizes.back()) + " digits";
  } else {
    // The shape comes first so that a stray blank is named as such rather than reported as a wrong
    // character count.
    problem = KeyFileShape({text.data(), size});
    if (problem.empty()) problem = DecodeKeyText({text.data(), size}, key);
  }
  // Reached after failed reads and refused texts too; the messages in `problem` hold none of the
  // text.
  noltcrypt::Wipe(std::span<char>(text));
  return problem;
}

}  // namespace noltcrypt::cli
