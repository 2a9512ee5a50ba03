// SPDX-License-Identifier: Apache-2.0
#include "lifecycle.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

#include "errors.hpp"

namespace noltcrypt::lifecycle {

constinit std::atomic<Stage> gStage{Stage::kNew};

namespace {

void MarkExiting() noexcept { gStage.store(Stage::kExiting, std::memory_order_release); }

}  // namespace

Error EnterSlow() noexcept {
  Stage stage = gStage.load(std::memory_order_acquire);
  if (stage == Stage::kExiting) return errors::ProcessExiting();
  // OpenSSL registers its exit cleanup while it first initialises (unless the program asked
  // it not to); an initialised OpenSSL makes this a no-op, and its settings are left alone.
  if (OPENSSL_init_crypto(0, nullptr) != 1) return errors::OpenSslInit();
  if (gStage.compare_exchange_strong(stage, Stage::kRunning, std::memory_order_acq_rel)) {
    // Whichever thread moves the stage on registers the handler; the others go ahead.
    if (std::atexit(MarkExiting) != 0) gStage.store(Stage::kNew, std::memory_order_release);
    return {};
  }
  if (stage == Stage::kExiting) return errors::ProcessExiting();
  return {};
}

}  // namespace noltcrypt::lifecycle
