// SPDX-License-Identifier: Apache-2.0
// Reading /proc status text in the tests, independently of the code under test.
#ifndef NOLTCRYPT_TESTS_DEMO_CPU_LIST_HPP
#define NOLTCRYPT_TESTS_DEMO_CPU_LIST_HPP

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace noltcrypt::test {

inline std::string ReadOwnStatus() {
  std::ifstream in("/proc/self/status");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of `name` (e.g. "Cpus_allowed_list:") in /proc/<pid>/status text, trimmed.
inline std::string StatusField(std::string_view status, std::string_view name) {
  std::istringstream lines{std::string(status)};
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name, 0) == 0) {
      const auto from = line.find_first_not_of(" \t", name.size());
      return from == std::string::npos ? "" : line.substr(from);
    }
  }
  return "";
}

// The CPUs of a kernel CPU list such as "0-3,8,10-11"; empty if malformed.
inline std::vector<int> ExpandCpuList(const std::string& list) {
  std::vector<int> cpus;
  std::istringstream parts(list);
  for (std::string part; std::getline(parts, part, ',');) {
    int low = 0;
    int high = 0;
    char dash = 0;
    std::istringstream range(part);
    if (!(range >> low)) return {};
    high = low;
    if (range >> dash && (dash != '-' || !(range >> high))) return {};
    for (int cpu = low; cpu <= high; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

// The CPUs this process may run on, as the kernel lists them in its status file.
inline std::vector<int> AllowedCpus() {
  return ExpandCpuList(StatusField(ReadOwnStatus(), "Cpus_allowed_list:"));
}

}  // namespace noltcrypt::test

#endif  // NOLTCRYPT_TESTS_DEMO_CPU_LIST_HPP
