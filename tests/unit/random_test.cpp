// SPDX-License-Identifier: Apache-2.0
#include "random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace noltcrypt::random {
namespace {

using Nonce = std::array<std::uint8_t, 12>;

TEST(Random, BothWaysFillEveryByte) {
  for (auto fill : {&Fill, &FillBySystemCall}) {
    for (std::size_t n : {1, 12, 33, 256, 257, 5000}) {
      // Two fills of n bytes agree on a position by chance with probability 1/256; many
      // positions agreeing means bytes were left unwritten.
      std::vector<std::uint8_t> a(n, 0), b(n, 0);
      ASSERT_FALSE(fill(a));
      ASSERT_FALSE(fill(b));
      std::size_t same = 0;
      for (std::size_t i = 0; i < n; ++i) same += a[i] == b[i];
      EXPECT_LE(same, 2 + n / 32) << n;
    }
  }
}

// A forked child must not repeat what the parent draws next.
TEST(Random, ForkedChildDrawsItsOwnBytes) {
  Nonce warm{};
  ASSERT_FALSE(Fill(warm));  // the parent's state exists before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Nonce n{};
    const bool ok = !Fill(n);
    _exit(ok && write(fds[1], n.data(), n.size()) == static_cast<ssize_t>(n.size()) ? 0 : 1);
  }
  close(fds[1]);
  Nonce parent{}, child{};
  ASSERT_FALSE(Fill(parent));
  ASSERT_EQ(read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(parent, child);
}

}  // namespace
}  // namespace noltcrypt::random
