// SPDX-License-Identifier: Apache-2.0
// noltcrypt-demo: seals "hello, world!" under the key in NOLTCRYPT_KEY (hexadecimal), opens
// it again, prints both and the time taken, then a short runtime report.
//
// The key comes from the environment, not the command line, where every user could read it
// in the process list. Command-line arguments are ignored. The exit status is 0 on every
// path, error lines included.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "demo/duration.hpp"
#include "demo/hex.hpp"
#include "demo/metrics.hpp"
#include "demo/output.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "tools/common/environment.hpp"

namespace {

using noltcrypt::demo::WriteOut;

// Wipes the key bytes at the latest when the run leaves, whichever way it leaves.
class KeyWipe {
 public:
  explicit KeyWipe(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  KeyWipe(const KeyWipe&) = delete;
  KeyWipe& operator=(const KeyWipe&) = delete;
  ~KeyWipe() { Now(); }

  void Now() { noltcrypt::Wipe(bytes_); }

 private:
  std::vector<std::uint8_t>& bytes_;
};

void Run() {
  constexpr std::string_view kPlaintext = "hello, world!";

  const char* keySetting = std::getenv("NOLTCRYPT_KEY");
  const std::string_view key = keySetting != nullptr ? keySetting : "";

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> keyBytes = noltcrypt::demo::DecodeHexPrefix(key);
  KeyWipe keyWipe(keyBytes);
  // The text is not needed again; nobody may read it from /proc or inherit it.
  noltcrypt::common::WipeFromEnvironment(environ, "NOLTCRYPT_KEY");

  auto [encryptedText, encryptError] = noltcrypt::Encrypt(kPlaintext, keyBytes);
  if (encryptError) {
    keyWipe.Now();
    WriteOut("Error encrypting: " + encryptError.message() + "\n");
    return;
  }
  auto [decryptedText, decryptError] = noltcrypt::Decrypt(encryptedText, keyBytes);
  const auto end = std::chrono::steady_clock::now();
  keyWipe.Now();
  if (decryptError) {
    WriteOut("Error decrypting: " + decryptError.message() + "\n");
    return;
  }
  const std::int64_t tt = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();

  WriteOut("Encrypted: " + encryptedText + "\n");
  WriteOut("Decrypted: " + decryptedText + "\n");
  WriteOut("Generated in " + noltcrypt::demo::FormatDuration(tt) + "\n");
  noltcrypt::demo::PrintOldStyleMetrics();
}

}  // namespace

int main() {
  // A reader that goes away must not kill the run; writes to it then just fail.
  (void)std::signal(SIGPIPE, SIG_IGN);
  try {
    Run();
  } catch (...) {
    // Only running out of memory can get here. The status stays 0 and stderr stays quiet.
  }
  return 0;
}
