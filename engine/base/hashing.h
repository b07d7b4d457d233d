#pragma once
// Digests, HMAC and random identifiers (OpenSSL).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
// Lower-case hex SHA-1 of `data`: only where a signature format asks for
// SHA-1 (input signatures), never for anything that must resist forgery.
std::string sha1_hex(std::string_view data);
// Lower-case hex SHA-256 of a file, read in 1 MiB chunks. Throws
// std::system_error when the file cannot be read.
std::string sha256_file(const std::filesystem::path& path);
// Lower-case hex HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
// Constant-time equality of two texts (lengths may differ).
bool constant_time_equal(std::string_view a, std::string_view b);

// `n` bytes from the OS random source.
std::string random_bytes(size_t n);
// `n` lower-case hex digits from the OS random source.
std::string random_hex(size_t n);
// A random version-4 UUID's 32 hex digits without hyphens (uuid4().hex).
std::string uuid4_hex();

// Streaming SHA-256 for callers that see the bytes pass by (downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // Feeds the file's bytes (only its first `length` when given), read in
  // 1 MiB chunks. Throws std::system_error when the file cannot be read or
  // ends before `length`.
  void update_from_file(const std::filesystem::path& path, std::optional<uint64_t> length = std::nullopt);
  std::string hex_digest();  // finishes; call once

 private:
  void* ctx_;
};

// Streaming SHA-1 for signatures fed piece by piece.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(std::string_view data);
  std::string hex_digest();  // finishes; call once

 private:
  void* ctx_;
};

}  // namespace base
