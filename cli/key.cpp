// SPDX-License-Identifier: Apache-2.0
#include "cli/key.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "demo/hex.hpp"

namespace noltcrypt::cli {
namespace {

// '0'-'9' for 0-9, 'a'-'f' for 10-15.
constexpr char Digit(std::uint32_t nibble) {
  const std::uint32_t letter = 0U - ((9U - nibble) >> 31);
  return static_cast<char>(nibble + '0' + (letter & ('a' - '0' - 10)));
}

}  // namespace

std::string DecodeKeyText(std::string_view text, std::vector<std::uint8_t>& key) {
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  if (text.size() != 32 && text.size() != 48 && text.size() != 64) {
    return "has " + std::to_string(text.size()) +
           " characters; a key is 32, 48 or 64 hexadecimal digits";
  }
  std::vector<std::uint8_t> bytes(text.size() / 2);
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint32_t hi = demo::HexNibble(text[2 * i]);
    const std::uint32_t lo = demo::HexNibble(text[2 * i + 1]);
    bad |= hi | lo;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if ((bad & demo::kNotHex) != 0) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return "holds a character that is not a hexadecimal digit (0-9, a-f, A-F)";
  }
  key = std::move(bytes);
  return "";
}

std::string EncodeHex(std::span<const std::uint8_t> bytes) {
  std::string text(2 * bytes.size(), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = Digit(bytes[i] >> 4U);
    text[2 * i + 1] = Digit(bytes[i] & 0xfU);
  }
  return text;
}

std::string ReadKeyFile(const std::string& path, std::vector<std::uint8_t>& key,
                        bool& othersMayRead) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::strerror(errno);
  struct stat info = {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return std::strerror(error);
  }
  othersMayRead = (info.st_mode & (S_IRGRP | S_IROTH)) != 0;

  // One byte more than the most that is read tells a file that is too long.
  std::array<char, kMaxKeyFileSize + 1> text{};
  std::size_t size = 0;
  int error = 0;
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
    problem = "longer than " + std::to_string(kMaxKeyFileSize) + " bytes; a key is 64 digits";
  } else {
    problem = DecodeKeyText({text.data(), size}, key);
  }
  OPENSSL_cleanse(text.data(), text.size());
  return problem;
}

}  // namespace noltcrypt::cli
