// SPDX-License-Identifier: Apache-2.0
// Known-answer vectors: with the nonce fixed through the explicit-nonce core, the sealed
// text is exactly base64(nonce || ciphertext || tag) of the published values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core_util.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

using test::FromHex;

struct Vector {
  std::string key, iv, plaintext, ciphertext, tag;
  std::string aad = {};
};

// Seals through the core and opens through Decrypt and a Sealer; with associated data,
// opening without it must fail.
void CheckVector(const Vector& v, const std::string& name) {
  const auto key = FromHex(v.key), nonce = FromHex(v.iv), plaintext = FromHex(v.plaintext);
  const std::string aad = test::AsText(FromHex(v.aad));
  std::vector<std::uint8_t> expected = nonce;
  for (const auto& part : {FromHex(v.ciphertext), FromHex(v.tag)}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  auto [sealed, err] =
      test::SealWithNonce(test::AsText(plaintext), key, test::MakeNonce(nonce), aad);
  ASSERT_FALSE(err) << name << ": " << err;
  EXPECT_EQ(sealed, test::OpenSslBase64(expected)) << name;
  auto [opened, err2] = Decrypt(sealed, key, aad);
  EXPECT_FALSE(err2) << name << ": " << err2;
  EXPECT_EQ(opened, test::AsText(plaintext)) << name;
  auto sealer = Sealer::New(key);
  ASSERT_FALSE(sealer.error) << name;
  EXPECT_EQ(sealer.value.Open(sealed, aad).value, test::AsText(plaintext)) << name;
  if (!aad.empty()) {
    EXPECT_EQ(Decrypt(sealed, key).error.code(), ErrorCode::kAuthenticationFailed) << name;
  }
}

// The GCM paper's test cases with a 96-bit IV.
TEST(KnownAnswer, PublishedGcmTestCases) {
  const std::string p64 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  const Vector cases[] = {
      {std::string(32, '0'), std::string(24, '0'), "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {std::string(32, '0'), std::string(24, '0'), std::string(32, '0'),
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", p64,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {std::string(48, '0'), std::string(24, '0'), "", "", "cd33b28ac773f74ba00ed1f312572435"},
      {std::string(48, '0'), std::string(24, '0'), std::string(32, '0'),
       "98e7247c07f0fe411c267e4384b0f600", "2ff58d80033927ab8ef4d4587514f0fb"},
      {std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", p64,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
      // Test case 16: with associated data (its 60-byte plaintext, not the 64 above).
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", p64.substr(0, 120),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b", "feedfacedeadbeeffeedfacedeadbeefabaddad2"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    CheckVector(cases[i], "case " + std::to_string(i));
}

// Wycheproof's AES-GCM file, kept in tests/data/wycheproof/. Only the groups this format can
// express are used: 96-bit IV, 128-bit tag; associated data is given to the call, as it is
// not carried.
TEST(KnownAnswer, Wycheproof) {
  const std::filesystem::path file =
      std::filesystem::path(NOLTCRYPT_TEST_DATA_DIR) / "wycheproof" / "aes_gcm_test.json";
  // The vectors are part of the tree: a missing file is a broken checkout, never a skip.
  ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file << " is missing";
  const auto doc = nlohmann::json::parse(std::ifstream(file));
  int valid = 0, invalid = 0, withAad = 0;
  for (const auto& group : doc.at("testGroups")) {
    if (group.at("ivSize") != 96 || group.at("tagSize") != 128) continue;
    for (const auto& t : group.at("tests")) {
      const std::string name = "tcId " + std::to_string(t.at("tcId").get<int>());
      const Vector v{t.at("key"), t.at("iv"), t.at("msg"), t.at("ct"), t.at("tag"), t.at("aad")};
      if (!v.aad.empty()) ++withAad;
      if (t.at("result") == "valid") {
        CheckVector(v, name);
        ++valid;
      } else {
        auto bytes = FromHex(v.iv);
        for (const auto& part : {FromHex(v.ciphertext), FromHex(v.tag)}) {
          bytes.insert(bytes.end(), part.begin(), part.end());
        }
        auto [opened, err] =
            Decrypt(test::OpenSslBase64(bytes), FromHex(v.key), test::AsText(FromHex(v.aad)));
        EXPECT_EQ(err.code(), ErrorCode::kAuthenticationFailed) << name;
        EXPECT_TRUE(opened.empty()) << name;
        ++invalid;
      }
    }
  }
  EXPECT_GT(valid, 50);
  EXPECT_GT(invalid, 50);
  EXPECT_GT(withAad, 50);
}

}  // namespace
}  // namespace noltcrypt
