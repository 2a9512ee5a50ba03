// SPDX-License-Identifier: Apache-2.0
// Sealers for gtest tests: a key the library refuses fails the test that gave it.
#ifndef NOLTCRYPT_TESTS_SEALER_UTIL_HPP
#define NOLTCRYPT_TESTS_SEALER_UTIL_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt::test {

inline Sealer MustNew(const std::vector<std::uint8_t>& key) {
  auto [sealer, err] = Sealer::New(key);
  EXPECT_FALSE(err) << err;
  return std::move(sealer);
}

}  // namespace noltcrypt::test

#endif  // NOLTCRYPT_TESTS_SEALER_UTIL_HPP
