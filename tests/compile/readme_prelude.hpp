// SPDX-License-Identifier: Apache-2.0
// What the README's C++ examples take as given: the helpers and values they name but do not
// define. Each example is compiled as the body of a function after this.
#ifndef NOLTCRYPT_TESTS_COMPILE_README_PRELUDE_HPP
#define NOLTCRYPT_TESTS_COMPILE_README_PRELUDE_HPP

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"

std::vector<std::uint8_t> LoadKey();
int Fail(const std::string& why);
void Use(const std::string& text);
struct Row {
  std::string card;
  std::string id;
};
extern const std::vector<Row> rows;
void Store(std::string_view id, const std::string& sealed);
void Store(const std::string& sealed);
std::string Load(std::string_view id);
extern const std::string id;
extern const std::string stored;
extern const std::string rowId;
extern const noltcrypt::Sealer sealer;
std::vector<noltcrypt::Sealer> LoadSealers();

#endif  // NOLTCRYPT_TESTS_COMPILE_README_PRELUDE_HPP
