// SPDX-License-Identifier: Apache-2.0
// SealCount: every seal under the key counted once, nothing else counted.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

Sealer MustNew(std::uint8_t seed) {
  auto [sealer, err] = Sealer::New(test::MakeKey(kKeySize256, seed));
  EXPECT_FALSE(err) << err;
  return std::move(sealer);
}

TEST(SealCount, CountsSealsAndNothingElse) {
  const Sealer sealer = MustNew(1);
  EXPECT_EQ(sealer.SealCount(), 0u);
  std::string sealed;
  for (std::uint64_t i = 1; i <= 5; ++i) {
    sealed = sealer.Seal(std::string(i * 7000, 'x'), "ad").value;
    EXPECT_EQ(sealer.SealCount(), i);
  }
  std::string out;
  ASSERT_FALSE(sealer.SealInto("into", "", out));
  EXPECT_EQ(sealer.SealCount(), 6u);
  // Opens, failed ones too, and OpenWithAny are not seals.
  ASSERT_FALSE(sealer.Open(sealed, "ad").error);
  ASSERT_FALSE(sealer.OpenInto(out, "", out));
  EXPECT_TRUE(sealer.Open(sealed, "other").error);
  EXPECT_TRUE(sealer.Open("!!").error);
  ASSERT_FALSE(OpenWithAny(std::span<const Sealer>(&sealer, 1), sealed, "ad").error);
  EXPECT_EQ(sealer.SealCount(), 6u);
  // Another Sealer under another key counts its own.
  const Sealer other = MustNew(2);
  ASSERT_FALSE(other.Seal("x").error);
  EXPECT_EQ(other.SealCount(), 1u);
  EXPECT_EQ(sealer.SealCount(), 6u);
}

// A seal refused before its nonce is drawn uses none up, and is not counted.
TEST(SealCount, RefusedSealsAreNotCounted) {
  const Sealer sealer = MustNew(3);
  const std::size_t n = static_cast<std::size_t>(kMaxPlaintextSize) + 1;
  void* text = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (text == MAP_FAILED) GTEST_SKIP() << "no room for a 64 GiB mapping";
  const std::string_view huge(static_cast<const char*>(text), n);
  EXPECT_EQ(sealer.Seal(huge).error.code(), ErrorCode::kMessageTooLong);
  std::string out;
  EXPECT_EQ(sealer.SealInto(huge, "", out).code(), ErrorCode::kMessageTooLong);
  munmap(text, n);
  EXPECT_EQ(sealer.SealCount(), 0u);
}

TEST(SealCount, EmptyAndMovedFromSealersCountNothing) {
  const Sealer empty;
  EXPECT_EQ(empty.SealCount(), 0u);
  EXPECT_TRUE(empty.Seal("x").error);
  EXPECT_EQ(empty.SealCount(), 0u);

  Sealer first = MustNew(4);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(first.Seal("x").error);
  Sealer second = std::move(first);
  EXPECT_EQ(std::as_const(first).SealCount(), 0u);
  EXPECT_EQ(second.SealCount(), 3u);
  // The count belongs to the key: assigning moves it along and drops the target's own.
  Sealer third = MustNew(5);
  ASSERT_FALSE(third.Seal("y").error);
  third = std::move(second);
  EXPECT_EQ(third.SealCount(), 3u);
  EXPECT_EQ(std::as_const(second).SealCount(), 0u);
  ASSERT_FALSE(third.Seal("z").error);
  EXPECT_EQ(third.SealCount(), 4u);
}

}  // namespace
}  // namespace noltcrypt
