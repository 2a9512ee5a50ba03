// SPDX-License-Identifier: Apache-2.0
// Forking while other threads fail opens (a wrong key, or the first key of a rotation that
// OpenWithAny tries), start up and end: the child must seal, open, fail an open and exit
// through exit() (OpenSSL's own clean-up included), on its main thread and on a new one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "sealed_nonces.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

constexpr auto kKey = test::ConstantKey<kKeySize256>(11);
constexpr auto kOtherKey = test::ConstantKey<kKeySize256>(12);

enum class Churn { kWrongKey, kRotation };

// Newest key first, as a rotating program keeps them.
struct Rotation {
  std::vector<Sealer> sealers;
  bool ok = false;
};

Rotation MakeRotation() {
  Rotation r;
  auto [fresh, e1] = Sealer::New(kOtherKey);
  auto [old, e2] = Sealer::New(kKey);
  r.ok = !e1 && !e2;
  r.sealers.push_back(std::move(fresh));
  r.sealers.push_back(std::move(old));
  return r;
}

// One round of what the busy threads do: a seal, an open, and an open that fails the tag
// check on the way (a wrong key; or OpenWithAny, whose first key is the wrong one).
bool Round(Churn churn, const Rotation& rotation) {
  if (churn == Churn::kWrongKey) {
    auto [sealed, err] = Encrypt("churn", kKey);
    if (err) return false;
    return Decrypt(sealed, kKey).value == "churn" &&
           Decrypt(sealed, kOtherKey).error.code() == ErrorCode::kAuthenticationFailed;
  }
  if (!rotation.ok) return false;
  auto [sealed, err] = rotation.sealers[1].Seal("churn");
  if (err) return false;
  auto [opened, err2] = OpenWithAny(rotation.sealers, sealed);
  return !err2 && opened.keyIndex == 1 && opened.text == "churn" &&
         rotation.sealers[0].Open(sealed).error.code() == ErrorCode::kAuthenticationFailed;
}

struct Case {
  const char* name;
  Churn churn;
  bool mainCallsFirst;  // false: main's first call is in the children
};

class ForkFailedOpen : public testing::TestWithParam<Case> {};

// Under ASan a child's exit runs the leak check, which cannot see what the parent's other
// threads held and reports it as leaked. A handler registered before OpenSSL's clean-up runs
// after it: there a child ends with its status, skipping only that check.
pid_t gTestProcess = 0;
int gChildStatus = 0;
[[maybe_unused]] void EndChildBeforeTheLeakCheck() {
  if (getpid() != gTestProcess) _exit(gChildStatus);
}

TEST_P(ForkFailedOpen, ChildrenSealOpenFailAnOpenAndExit) {
  if (!test::kThreadsAfterForkWork) GTEST_SKIP() << "no threads in a forked child here";
  const Case& c = GetParam();
  // Under ASan the gate keeps forks off the churners' calls (its allocator has no fork
  // handler), and each child's exit runs the leak check: fewer forks there.
  constexpr int kForks = test::kForkUnsafeAllocator ? 150 : 1000;
  constexpr int kChurners = 8;
  constexpr auto kLimit = std::chrono::seconds(2);
  if constexpr (test::kForkUnsafeAllocator) {
    gTestProcess = getpid();
    ASSERT_EQ(std::atexit(EndChildBeforeTheLeakCheck), 0);
  }
  if (c.mainCallsFirst) {
    ASSERT_TRUE(Round(Churn::kWrongKey, {}));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> churnFailures{0};
  std::atomic<int> running{0};
  test::ForkGate gate;
  // Made by the churners themselves: in the second case main makes no call at all.
  std::vector<Rotation> rotations(kChurners);
  int hung = 0, failed = 0;
  {
    std::vector<std::jthread> churners;
    for (int t = 0; t < kChurners; ++t) {
      churners.emplace_back([&, t] {
        Rotation& mine = rotations[static_cast<std::size_t>(t)];
        if (c.churn == Churn::kRotation) mine = MakeRotation();
        bool first = true;
        while (!stop) {
          gate.Enter();
          bool ok = false;
          // Short-lived threads: each sets up and hands back its per-thread state.
          std::thread([&] { ok = Round(c.churn, mine); }).join();
          gate.Leave();
          if (!ok) ++churnFailures;
          if (first) ++running;
          first = false;
        }
      });
    }
    while (running < kChurners) std::this_thread::yield();
    for (int i = 0; i < kForks; ++i) {
      const pid_t pid = gate.Around([] { return fork(); });
      if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        break;
      }
      if (pid == 0) {
        const Rotation& parents = rotations[0];
        bool ok = Round(c.churn, parents);
        std::thread([&] { ok = Round(c.churn, parents) && ok; }).join();
        // exit, not _exit: OpenSSL's clean-up at exit runs too, and must not hang.
        gChildStatus = ok ? 0 : 1;
        std::exit(gChildStatus);
      }
      const auto status = test::WaitFor(pid, kLimit);
      hung += !status.has_value();
      failed += status.has_value() && *status != 0;
    }
    stop = true;
  }
  EXPECT_EQ(hung, 0) << "of " << kForks << " children took longer than 2 s";
  EXPECT_EQ(failed, 0) << "of " << kForks << " children";
  EXPECT_EQ(churnFailures.load(), 0);
}

const Case kCases[] = {
    {"WrongKey", Churn::kWrongKey, true},
    {"Rotation", Churn::kRotation, true},
    {"WrongKeyNoCallInMainFirst", Churn::kWrongKey, false},
    {"RotationNoCallInMainFirst", Churn::kRotation, false},
};
INSTANTIATE_TEST_SUITE_P(Churns, ForkFailedOpen, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace noltcrypt
