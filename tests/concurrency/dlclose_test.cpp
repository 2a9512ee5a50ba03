// SPDX-License-Identifier: Apache-2.0
// A plugin host that loads the shared library, seals on several threads and unloads it while
// they live: the threads must end normally, and the library load again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "test_util.hpp"

namespace {

TEST(Dlclose, ThreadsThatSealedEndAfterTheLibraryIsClosedAndItLoadsAgain) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(NOLTCRYPT_DLCLOSE_HELPER, NOLTCRYPT_DLCLOSE_HELPER, NOLTCRYPT_SHARED_LIBRARY,
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto status = noltcrypt::test::WaitFor(pid, std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the helper hung";
  EXPECT_EQ(*status, 0) << "exit status, or 128 + the signal that ended it";
}

}  // namespace
