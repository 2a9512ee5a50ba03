// SPDX-License-Identifier: Apache-2.0
// Loads the shared library named by its argument, seals on several threads, unloads it while
// those threads live, lets them end, and loads it again. Exits 0 when every call worked; a
// thread-exit destructor left pointing into unmapped code kills it instead.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"

namespace {

using Seal = noltcrypt::Result<std::string> (*)(std::string_view,
                                                std::span<const std::uint8_t>) noexcept;
// Itanium ABI names of noltcrypt::Encrypt and noltcrypt::Decrypt(text, key).
constexpr const char* kEncrypt =
    "_ZN9noltcrypt7EncryptB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEESt4spanIKhLm18446744"
    "073709551615EE";
constexpr const char* kDecrypt =
    "_ZN9noltcrypt7DecryptB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEESt4spanIKhLm18446744"
    "073709551615EE";
constexpr std::uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

struct Library {
  void* handle = nullptr;
  Seal encrypt = nullptr;
  Seal decrypt = nullptr;
};

bool Load(const char* path, Library& lib) {
  lib.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib.handle == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return false;
  }
  lib.encrypt = reinterpret_cast<Seal>(dlsym(lib.handle, kEncrypt));
  lib.decrypt = reinterpret_cast<Seal>(dlsym(lib.handle, kDecrypt));
  return lib.encrypt != nullptr && lib.decrypt != nullptr;
}

bool RoundTrip(const Library& lib) {
  auto [sealed, err] = lib.encrypt("plugin", std::span<const std::uint8_t>(kKey));
  return !err && lib.decrypt(sealed, std::span<const std::uint8_t>(kKey)).value == "plugin";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Library lib;
  if (!Load(argv[1], lib)) return 3;
  constexpr int kThreads = 6;
  std::atomic<int> sealed{0};
  std::atomic<int> failures{0};
  std::atomic<bool> unloaded{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      if (!RoundTrip(lib)) ++failures;
      ++sealed;
      while (!unloaded) std::this_thread::yield();
      // Ends after the library was closed: its exit destructors run now.
    });
  }
  while (sealed < kThreads) std::this_thread::yield();
  if (dlclose(lib.handle) != 0) return 4;
  unloaded = true;
  for (auto& t : threads) t.join();

  Library again;
  if (!Load(argv[1], again)) return 5;
  bool ok = RoundTrip(again);
  std::thread([&] { ok = RoundTrip(again) && ok; }).join();
  if (dlclose(again.handle) != 0) return 6;
  std::puts(ok && failures == 0 ? "ok" : "failed");
  return ok && failures == 0 ? 0 : 1;
}
