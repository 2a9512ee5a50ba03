// SPDX-License-Identifier: Apache-2.0
// Every pooled context of a Sealer held by another thread: calls in this thread, and in a
// child forked meanwhile (where that thread does not exist), still seal and open at once.
#include "sealer_pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

bool RoundTrip(const Sealer& sealer, const std::string& text) {
  return sealer.Open(sealer.Seal(text, "pool").value, "pool").value == text;
}

// Holds every pooled context until told to let go. It waits
// on a condition variable, not inside the allocator, so forking meanwhile is safe even under
// the sanitizers.
class Holder {
 public:
  explicit Holder(const Sealer& sealer) : thread_([this, &sealer] { Run(sealer); }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return holding_; });
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    {
      const std::lock_guard lock(mutex_);
      release_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  [[nodiscard]] std::size_t held() const { return held_; }

 private:
  void Run(const Sealer& sealer) {
    engine::Entry entry;
    std::vector<std::unique_ptr<SealerAccess>> out;
    for (std::size_t i = 0; i < kPooledContexts; ++i) {
      auto access = std::make_unique<SealerAccess>(sealer);
      if (access->Take(entry, engine::Direction::kSeal)) break;
      out.push_back(std::move(access));
    }
    std::unique_lock lock(mutex_);
    held_ = out.size();
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return release_; });
    out.clear();  // each gives its slot back
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool release_ = false;
  std::size_t held_ = 0;
  std::thread thread_;
};

using test::WaitFor;

TEST(SealerPool, CallsGoOnWhileAnotherThreadHoldsEveryPooledContext) {
  const Sealer sealer = Sealer::New(test::MakeKey(kKeySize256)).value;
  ASSERT_TRUE(RoundTrip(sealer, "before"));
  {
    const Holder holder(sealer);
    ASSERT_EQ(holder.held(), kPooledContexts);
    // The child first: a call that waited for a slot would hang there, where it is caught.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < 50 && ok; ++i)
        ok = RoundTrip(sealer, "in the child " + std::to_string(i));
      _exit(ok ? 0 : 1);
    }
    const auto status = WaitFor(pid, std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "the child hung";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(RoundTrip(sealer, "while held"));
    EXPECT_TRUE(RoundTrip(sealer, std::string(100'000, 'w')));
  }
  // Every slot given back works again.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(RoundTrip(sealer, "after " + std::to_string(i)));
}

}  // namespace
}  // namespace noltcrypt
