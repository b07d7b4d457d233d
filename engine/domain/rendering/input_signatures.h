#pragma once
// JSON-ready signatures of the render inputs that key builders fold into
// their keys: files (bound to their path, or to their bytes alone), the
// fonts fontconfig resolves, the Remotion project's sources and a lower
// third. Digests are SHA-1: these detect change, they resist no forgery.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace server::models {
struct LowerThird;
}

namespace domain::rendering {

namespace fs = std::filesystem;

// Files up to this size are digested on every call; larger ones once per
// identity (path, size, modification and status-change times).
inline constexpr int64_t FULL_HASH_LIMIT = 67108864;

// null for an empty path; [path, "missing"] when it is not a regular file;
// [path, size, "sha1", digest] up to FULL_HASH_LIMIT bytes; above it
// [path, size, mtime_ns, ctime_ns, "sha1", digest] (digest memoised). The
// path is the caller's, in lexically normal form, links not resolved.
// Throws std::system_error when an existing file cannot be read.
nlohmann::json _file_sig(const fs::path& path);
// The same without path and times: null, ["missing"] or [size, "sha1", digest].
nlohmann::json _content_sig(const fs::path& path);

// SHA-1 hex of the whole file, read in 64 KiB chunks; the bytes read are
// added to digest_bytes_read(). Throws std::system_error.
std::string _hash_file_full(const fs::path& path);
// _hash_file_full remembered by (path, size, mtime_ns, ctime_ns), at most 128
// entries, the least recently used dropped. Safe across threads.
std::string _hash_file_strong(const fs::path& path, int64_t size, int64_t mtime_ns, int64_t ctime_ns);

// Bytes read for full-file digests by this thread since the last reset. A
// render, and each engine request that computes keys, resets it first.
uint64_t digest_bytes_read();
void reset_digest_bytes_read();

// SHA-1 hex over the sorted `fc-list` lines (family, file size and time), or
// over "no-fontconfig" when fc-list is absent, fails or gives nothing.
// Remembered for the process until reset_render_env_sig_cache.
std::string _font_env_sig();
// SHA-1 hex of the Remotion project's "src" tree (relative paths and bytes)
// followed by ":" and _font_env_sig(). Remembered like the font signature.
std::string _remotion_bundle_sig();
// Forgets both environment signatures (each status check starts with it, so
// a font installed a minute ago is seen).
void reset_render_env_sig_cache();

// The Remotion project renders use. Development: "engine/marketing/remotion"
// in the code root. Installed: QUORVANE_REMOTION_DIR when not blank, else the
// installed "quorvane-remotion" dependency; nullopt when there is none. Only
// with `provision` (a render about to run it) is a missing dependency
// installed first, which may download and throws QuorvaneComponentError;
// signatures never provision.
std::optional<fs::path> remotion_project_dir(bool provision = false);

// [title, subtitle, side] of a lower third (absent fields null); null when
// `lower_third` is not an object.
nlohmann::json _lt_sig(const nlohmann::json& lower_third);
// The same for a scene's lower-third record, which carries no side.
nlohmann::json _lt_sig(const std::optional<server::models::LowerThird>& lower_third);

}  // namespace domain::rendering
