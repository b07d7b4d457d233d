#pragma once
// Verified, resumable downloads of dependency archives.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace tessarine_shared {

// How the installer talks to the download server. Downloads have no overall
// time-out (bundles are large); a transfer that moves fewer than
// `stall_bytes_per_second` for `stall_seconds` is aborted as a failed download
// so that a stalled server never holds the install lock for ever.
struct DependencyClient {
  double connect_timeout = 10.0;
  long stall_bytes_per_second = 1024;
  long stall_seconds = 120;
};

namespace detail {

// Makes `file` hold the archive at `url` with exactly `size` bytes and SHA-256
// `sha256` (an existing good file is kept). Resumes "<file>.partial" with a
// Range request. `on_bytes` gets the bytes of this archive so far. Throws
// AppDependencyError with the download messages; a bad download is deleted
// first, an interrupted one is kept for the next attempt.
void _download_verified(const DependencyClient& client, const std::string& url, const std::filesystem::path& file,
                        const std::string& sha256, uint64_t size, const std::function<void(uint64_t)>& on_bytes);

}  // namespace detail

}  // namespace tessarine_shared
