// SPDX-License-Identifier: Apache-2.0
// A program that uses the library in main and again while it exits: from an atexit handler
// registered before its first call (so it runs after OpenSSL's own cleanup) and from the
// destructor of a static object. Prints one line per call made during exit.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "noltcrypt/noltcrypt.hpp"

namespace {

const std::uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
std::string gSealed;  // sealed in main, opened at exit

void Report(const char* where, const noltcrypt::Error& err) {
  std::printf("%s %d %s\n", where, static_cast<int>(err.code()), err.message().c_str());
  std::fflush(stdout);
}

struct SealsWhenDestroyed {
  SealsWhenDestroyed() = default;
  SealsWhenDestroyed(const SealsWhenDestroyed&) = delete;
  SealsWhenDestroyed& operator=(const SealsWhenDestroyed&) = delete;
  ~SealsWhenDestroyed() { Report("destructor", noltcrypt::Encrypt("bye", kKey).error); }
};
SealsWhenDestroyed gSealer;

void OpenAtExit() { Report("atexit", noltcrypt::Decrypt(gSealed, kKey).error); }

}  // namespace

int main() {
  std::atexit(OpenAtExit);
  auto [sealed, err] = noltcrypt::Encrypt("hello", kKey);
  if (err || noltcrypt::Decrypt(sealed, kKey).value != "hello") return 3;
  gSealed = std::move(sealed);
  return 0;
}
