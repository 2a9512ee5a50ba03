// SPDX-License-Identifier: Apache-2.0
// Result<T>: checked with ok() or through its members, and taken apart with structured
// bindings; every entry point's result works both ways.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

// Structured bindings and aggregate initialisation rely on these.
static_assert(std::is_aggregate_v<Result<std::string>>);
static_assert(std::is_aggregate_v<Result<Sealer>>);
static_assert(std::is_aggregate_v<Result<Opened>>);
// Invoking the member pointer on a const Result pins ok() as const and noexcept, so a change that
// drops either stops the build here.
static_assert(std::is_nothrow_invocable_r_v<bool, decltype(&Result<std::string>::ok),
                                            const Result<std::string>&>);

TEST(Result, OkIsTrueExactlyWhenThereIsNoError) {
  // Designated initialisers must follow declaration order, so value has to stay declared before
  // error. The bindings below rely on the same order.
  const Result<int> good{.value = 7, .error = {}};
  EXPECT_TRUE(good.ok());
  const Result<int> bad{.value = 0, .error = Error(ErrorCode::kInternal, "x")};
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error.code(), ErrorCode::kInternal);
}

TEST(Result, EncryptAndDecryptResultsWorkThroughOkAndThroughBindings) {
  const auto key = test::MakeKey(kKeySize256);

  const Result<std::string> sealed = Encrypt("text", key);
  ASSERT_TRUE(sealed.ok()) << sealed.error;
  const Result<std::string> opened = Decrypt(sealed.value, key);
  ASSERT_TRUE(opened.ok()) << opened.error;
  EXPECT_EQ(opened.value, "text");

  auto [text, err] = Decrypt(sealed.value, key);
  EXPECT_FALSE(err);
  EXPECT_EQ(text, "text");

  // Five bytes is no AES key length. The sealed text opened fine above, so the key alone causes
  // this refusal, and value must stay empty.
  const std::vector<std::uint8_t> shortKey(5, 1);
  const auto refused = Decrypt(sealed.value, shortKey);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error.code(), ErrorCode::kInvalidKeySize);
  EXPECT_TRUE(refused.value.empty());
  // Here the key is good and the text is at fault: '!' lies outside the base64 alphabet, so the
  // failure is reported as a decoding error, not an authentication one.
  auto [none, why] = Decrypt("garbage!", key);
  EXPECT_TRUE(why);
  EXPECT_EQ(why.code(), ErrorCode::kInvalidBase64);
  EXPECT_TRUE(none.empty());
}

TEST(Result, SealerAndOpenWithAnyResultsWorkThroughOkAndThroughBindings) {
  const auto key = test::MakeKey(kKeySize128);
  Result<Sealer> made = Sealer::New(key);
  ASSERT_TRUE(made.ok()) << made.error;
  const auto sealed = made.value.Seal("row", "ad");
  ASSERT_TRUE(sealed.ok()) << sealed.error;

  auto [sealer, err] = Sealer::New(key);
  ASSERT_FALSE(err);
  // Moving from the binding moves the Sealer out of the unnamed Result behind it, so sealer must
  // not be used afterwards. This Sealer is a separate object from made.value but has the same key,
  // which is why it can open that one's text.
  const std::array<Sealer, 1> sealers{std::move(sealer)};
  const Result<Opened> opened = OpenWithAny(sealers, sealed.value, "ad");
  ASSERT_TRUE(opened.ok()) << opened.error;
  EXPECT_EQ(opened.value.text, "row");
  // Key and text are the same as in the call above; only the associated data differs, and that
  // alone must fail authentication.
  auto [found, err2] = OpenWithAny(sealers, sealed.value, "other");
  EXPECT_EQ(err2.code(), ErrorCode::kAuthenticationFailed);
  EXPECT_TRUE(found.text.empty());

  // An empty span is a key of length zero, which must come back as an error in the Result.
  EXPECT_FALSE(Sealer::New(std::span<const std::uint8_t>{}).ok());
}

}  // namespace
}  // namespace noltcrypt
