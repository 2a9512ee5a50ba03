// SPDX-License-Identifier: Apache-2.0
// Built as C++17 by a test that expects the header's one error line and nothing else.
#include "noltcrypt/noltcrypt.hpp"

int main() { return 0; }
