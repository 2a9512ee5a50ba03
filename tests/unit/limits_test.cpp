// SPDX-License-Identifier: Apache-2.0
// What a call may cost beside its result: memory sized by what the text decodes to (not by
// how long it is with its line breaks), and a small stack.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "aead.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

using test::MakeKey;

using test::RandomText;

constexpr std::size_t kLineFeeds = std::size_t{256} << 20;

struct Padded {
  std::string text;       // 20,000 bytes of plaintext
  std::string sealed;     // its sealed text with kLineFeeds line feeds in the middle
  std::string malformed;  // the sealed text, the line feeds, then one bad character
};

const Padded& PaddedTexts(const std::vector<std::uint8_t>& key) {
  static const Padded padded = [&key] {
    Padded p;
    p.text = RandomText(20'000, 1);
    const std::string sealed = Encrypt(p.text, key).value;
    const std::string feeds(kLineFeeds, '\n');
    p.sealed = sealed.substr(0, 1001) + feeds + sealed.substr(1001);
    p.malformed = sealed + feeds + "!";
    return p;
  }();
  return padded;
}

// Every way of opening, with the result's own allocation.
struct Opened {
  Result<std::string> result;
  std::size_t capacity;
};

std::vector<std::pair<const char*, Opened>> OpenEveryWay(const std::string& text,
                                                         const std::vector<std::uint8_t>& key) {
  std::vector<std::pair<const char*, Opened>> all;
  auto decrypted = Decrypt(text, key);
  const std::size_t c1 = decrypted.value.capacity();
  all.emplace_back("Decrypt", Opened{std::move(decrypted), c1});
  std::vector<Sealer> sealers;
  sealers.push_back(Sealer::New(key).value);
  auto opened = sealers[0].Open(text);
  const std::size_t c2 = opened.value.capacity();
  all.emplace_back("Sealer::Open", Opened{std::move(opened), c2});
  auto any = OpenWithAny(sealers, text);
  const std::size_t c3 = any.value.text.capacity();
  all.emplace_back("OpenWithAny", Opened{{std::move(any.value.text), std::move(any.error)}, c3});
  return all;
}

TEST(Limits, LineFeedsInsideASealedTextAreNotPaidForInMemory) {
  const auto key = MakeKey(kKeySize256);
  const Padded& p = PaddedTexts(key);
  for (auto& [way, opened] : OpenEveryWay(p.sealed, key)) {
    ASSERT_FALSE(opened.result.error) << way << ": " << opened.result.error;
    EXPECT_EQ(opened.result.value, p.text) << way;
    // Sizing from the raw length would ask for about 192 MiB here.
    EXPECT_LE(opened.capacity, p.text.size() + aead::kWindow) << way;
  }
  for (auto& [way, opened] : OpenEveryWay(p.malformed, key)) {
    EXPECT_EQ(opened.result.error.code(), ErrorCode::kInvalidBase64) << way;
    EXPECT_EQ(opened.result.error.message(),
              "illegal base64 data at input byte " + std::to_string(p.malformed.size() - 1))
        << way;
    EXPECT_TRUE(opened.result.value.empty()) << way;
  }
}

[[maybe_unused]] std::size_t AddressSpaceInUse() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long pages = 0;
  const int got = std::fscanf(f, "%lu", &pages);
  std::fclose(f);
  return got == 1 ? pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// The same under a hard limit: 64 MiB of address space beyond what the process already has
// is room for any of the results, and for none of the old allocation's size.
TEST(Limits, LineFeedsOpenUnderAnAddressSpaceLimit) {
#ifdef NOLTCRYPT_SANITIZED
  GTEST_SKIP() << "sanitizers reserve address space far beyond any such limit";
#else
  const auto key = MakeKey(kKeySize256);
  const Padded& p = PaddedTexts(key);
  const std::size_t inUse = AddressSpaceInUse();
  ASSERT_GT(inUse, 0u);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit limit{inUse + (std::size_t{64} << 20), inUse + (std::size_t{64} << 20)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    const std::string bad =
        "illegal base64 data at input byte " + std::to_string(p.malformed.size() - 1);
    int failures = 0;
    for (auto& [way, opened] : OpenEveryWay(p.sealed, key)) {
      if (opened.result.error || opened.result.value != p.text) {
        std::fprintf(stderr, "%s: %s\n", way, opened.result.error.message().c_str());
        ++failures;
      }
    }
    for (auto& [way, opened] : OpenEveryWay(p.malformed, key)) {
      if (opened.result.error.message() != bad) {
        std::fprintf(stderr, "%s: %s\n", way, opened.result.error.message().c_str());
        ++failures;
      }
    }
    _exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

struct SmallStackWork {
  std::string text;
  std::vector<std::uint8_t> key;
  const Sealer* sealer = nullptr;
  bool ok = false;
};

[[maybe_unused]] void* SealAndOpenEveryWay(void* arg) {
  auto* work = static_cast<SmallStackWork*>(arg);
  const std::string viaEncrypt = Encrypt(work->text, work->key, "ad").value;
  const std::string viaSealer = work->sealer->Seal(work->text, "ad").value;
  work->ok = Decrypt(viaSealer, work->key, "ad").value == work->text &&
             work->sealer->Open(viaEncrypt, "ad").value == work->text &&
             OpenWithAny({work->sealer, 1}, viaEncrypt, "ad").value.text == work->text;
  return nullptr;
}

// Coroutine libraries and some thread pools give threads 16 to 64 KiB of stack.
TEST(Limits, SealsAndOpensOneMebibyteOnATwentyKibStack) {
#ifdef NOLTCRYPT_SANITIZED
  GTEST_SKIP() << "sanitizers need far more stack of their own";
#else
  SmallStackWork work;
  work.text = RandomText(std::size_t{1} << 20, 2);
  work.key = MakeKey(kKeySize256);
  const Sealer sealer = Sealer::New(work.key).value;
  work.sealer = &sealer;
  // OpenSSL's own first-use setup is not what is measured here.
  ASSERT_EQ(Decrypt(sealer.Seal("warm").value, work.key).value, "warm");
  EXPECT_EXIT(test::ExitAfterSmallStackRun(SealAndOpenEveryWay, work, 20 * 1024),
              testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace noltcrypt
