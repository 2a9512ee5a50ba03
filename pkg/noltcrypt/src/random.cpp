// SPDX-License-Identifier: Apache-2.0
#include "random.hpp"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace noltcrypt::random {
namespace {

Error SourceError(const char* what, int err) noexcept {
  try {
    return {ErrorCode::kRandomSource,
            std::string("random: ") + what + " failed: " + std::generic_category().message(err)};
  } catch (...) {
    return {ErrorCode::kRandomSource, "random: failed"};
  }
}

Error FromOpenSsl(std::span<std::uint8_t> out) noexcept {
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return SourceError("RAND_bytes", E2BIG);
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  try {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return {ErrorCode::kRandomSource, std::string("random: RAND_bytes failed: ") + text};
  } catch (...) {
    return {ErrorCode::kRandomSource, "random: failed"};
  }
}

// The kernel's generator in user space: what a getrandom call gives, without the cost of
// entering the kernel, which is most of the cost of a seal on small texts. The kernel
// defines its state's layout and memory (wiped on fork, dropped under memory pressure);
// we only hand each thread a state of its own, as the interface requires.
class VdsoGenerator {
 public:
  static VdsoGenerator& Instance() noexcept {
    static VdsoGenerator generator;
    return generator;
  }

  [[nodiscard]] bool available() const noexcept { return fn_ != nullptr; }

  // bytes written, or -errno
  ssize_t Generate(std::uint8_t* buf, std::size_t len, void* state) const noexcept {
    return fn_(buf, len, 0, state, params_.sizeOfOpaqueState);
  }

  // A state for one thread, or nullptr when none can be had.
  void* Acquire() noexcept try {
    const std::lock_guard lock(mutex_);
    if (free_.empty()) {
      const std::size_t perPage = pageSize_ / params_.sizeOfOpaqueState;
      void* mem = mmap(nullptr, pageSize_, static_cast<int>(params_.mmapProt),
                       static_cast<int>(params_.mmapFlags), -1, 0);
      if (mem == MAP_FAILED) return nullptr;
      free_.reserve(free_.size() + perPage);
      // States lie whole within the page.
      for (std::size_t i = 0; i < perPage; ++i) {
        free_.push_back(static_cast<char*>(mem) + i * params_.sizeOfOpaqueState);
      }
    }
    void* state = free_.back();
    free_.pop_back();
    return state;
  } catch (...) {
    return nullptr;
  }

  void Release(void* state) noexcept try {
    const std::lock_guard lock(mutex_);
    free_.push_back(state);
  } catch (...) {
    // Leaks one state; the generator stays correct.
  }

 private:
  struct Params {  // the kernel's struct vgetrandom_opaque_params
    std::uint32_t sizeOfOpaqueState;
    std::uint32_t mmapProt;
    std::uint32_t mmapFlags;
    std::uint32_t reserved[13];
  };
  using Fn = ssize_t (*)(void* buf, std::size_t len, unsigned flags, void* state,
                         std::size_t stateSize);

  VdsoGenerator() noexcept {
    void* vdso = dlopen("linux-vdso.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (vdso == nullptr) return;
    auto fn = reinterpret_cast<Fn>(dlsym(vdso, "__vdso_getrandom"));
    if (fn == nullptr) return;
    Params params{};
    // This call shape asks for the parameters of its state instead of random bytes.
    if (fn(nullptr, 0, 0, &params, ~std::size_t{0}) != 0) return;
    const long page = sysconf(_SC_PAGESIZE);
    if (params.sizeOfOpaqueState == 0 || page <= 0 ||
        params.sizeOfOpaqueState > static_cast<std::size_t>(page)) {
      return;
    }
    params_ = params;
    pageSize_ = static_cast<std::size_t>(page);
    fn_ = fn;
  }

  Fn fn_ = nullptr;
  Params params_{};
  std::size_t pageSize_ = 0;
  std::mutex mutex_;
  std::vector<void*> free_;
};

// This thread's generator state, handed back for reuse when the thread ends.
struct ThreadState {
  void* state = nullptr;
  bool tried = false;
  ThreadState() = default;
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
  ~ThreadState() {
    if (state != nullptr) VdsoGenerator::Instance().Release(state);
  }
};

void* ThisThreadsState() noexcept {
  thread_local ThreadState tls;
  if (!tls.tried) {
    tls.tried = true;
    VdsoGenerator& generator = VdsoGenerator::Instance();
    if (generator.available()) tls.state = generator.Acquire();
  }
  return tls.state;
}

}  // namespace

bool HaveVdsoGenerator() noexcept { return VdsoGenerator::Instance().available(); }

Error FillBySystemCall(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Kernels before 3.17, or a sandbox that filters the call.
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) return FromOpenSsl(out);
    return SourceError("getrandom", n < 0 ? errno : EIO);
  }
  return {};
}

// Either way the bytes come from the kernel's generator, which blocks only until it has
// been seeded once at boot, and nothing in this process holds bytes that a fork could
// hand out twice.
Error Fill(std::span<std::uint8_t> out) noexcept {
  void* state = ThisThreadsState();
  if (state == nullptr) return FillBySystemCall(out);
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        VdsoGenerator::Instance().Generate(out.data() + done, out.size() - done, state);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == -EINTR) continue;
    return FillBySystemCall(out.subspan(done));
  }
  return {};
}

}  // namespace noltcrypt::random
