// SPDX-License-Identifier: Apache-2.0
// A short plaintext lives inside its std::string. If an open built its result in a local and
// moved it out, the move would clear only the first byte and leave the rest in the dead stack
// frame; so the stack below the caller must hold no copy of it once the call returns.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

constexpr std::size_t kDepth = 32 * 1024;

// Each of these runs in a frame of its own at the same depth below ProbeOnce's, so that the
// scan sees exactly the stack that the call under test used.
[[maybe_unused, gnu::noinline]] void ClearStackBelow() {
  volatile char area[kDepth + 1024];
  for (auto& c : area) c = 0;
}

[[maybe_unused, gnu::noinline]] std::size_t CopiesBelow(const char* needle, std::size_t n) {
  const volatile char* top = static_cast<const char*>(__builtin_frame_address(0)) - 64;
  std::size_t copies = 0;
  for (const volatile char* p = top - kDepth; p + n <= top; ++p) {
    std::size_t i = 0;
    while (i < n && p[i] == needle[i]) ++i;
    copies += i == n ? 1 : 0;
  }
  return copies;
}

// `open` returns its Result as a prvalue, so the result is built right here, above the
// scanned stack; `text` picks the plaintext out of it.
template <typename Open, typename Text>
[[gnu::noinline]] std::size_t ProbeOnce(const Open& open, Text text, const std::string& expected) {
  ClearStackBelow();
  const auto result = open();
  if (text(result) != expected) return SIZE_MAX;
  // Bytes 1..n: the ones a move out of a short string leaves where it was.
  return CopiesBelow(expected.data() + 1, expected.size() - 1);
}

TEST(Residue, OpeningAShortTextLeavesNoCopyOnTheStack) {
#ifdef NOLTCRYPT_SANITIZED
  GTEST_SKIP() << "sanitizers move locals to stacks of their own";
#else
  const auto key = test::MakeKey(kKeySize256);
  std::vector<Sealer> sealers;
  sealers.push_back(Sealer::New(key).value);
  const auto value = [](const Result<std::string>& r) -> const std::string& { return r.value; };
  for (const std::string text : {"XQ7zJ#kP2!wV9mL", "n0t-4-c0mm0n"}) {
    const std::string sealed = Encrypt(text, key).value;
    // Round 0 only warms up: a first call resolves symbols lazily, and the dynamic linker
    // saves the vector registers (which may hold the text just compared) on the stack.
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(testing::Message() << text << ", round " << round);
      const std::size_t copies[] = {
          ProbeOnce([&] { return Decrypt(sealed, key); }, value, text),
          ProbeOnce([&] { return Decrypt(sealed, key, ""); }, value, text),
          ProbeOnce([&] { return sealers[0].Open(sealed); }, value, text),
          ProbeOnce([&] { return OpenWithAny(sealers, sealed); },
                    [](const Result<Opened>& r) -> const std::string& { return r.value.text; },
                    text),
      };
      if (round == 0) continue;
      for (std::size_t way = 0; way < std::size(copies); ++way) {
        EXPECT_EQ(copies[way], 0u) << "way " << way;
      }
    }
  }
#endif
}

}  // namespace
}  // namespace noltcrypt
