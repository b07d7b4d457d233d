#pragma once
// Helpers the benchmark programs share: sizes from the environment, elapsed
// time, a process's memory and large files of random bytes.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>

namespace bench {

// The whole number in environment variable `name`, or `fallback`.
inline size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return static_cast<size_t>(std::strtoull(v, nullptr, 10));
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Peak and current resident memory of `pid` in MiB, from /proc.
inline std::pair<double, double> memory_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  double hwm = 0, rss = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024.0;
  }
  return {hwm, rss};
}

// `bytes` of seeded random data, written 1 MiB at a time.
inline void write_random_file(const std::filesystem::path& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  for (size_t done = 0; done < bytes;) {
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      uint64_t r = rng();
      std::memcpy(block.data() + i, &r, 8);
    }
    size_t n = std::min(block.size(), bytes - done);
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

}  // namespace bench
