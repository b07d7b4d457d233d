#pragma once
// Measuring media with ffprobe. Only confined local files are ever handed to
// it: an absolute path of an existing regular file inside an allowed folder,
// passed as "file:<path>" with only the file protocol allowed, so a URL,
// "concat:" list, relative path or option-like name never reaches a network
// or another file.
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace server {

// The folders of the media file routes that may be measured besides the
// store's own, or nullopt when media access is not confined (any local file
// may then be measured).
using MediaRootsProvider = std::function<std::optional<std::vector<std::filesystem::path>>()>;

// Replaces the provider (the settings' allowed roots once they exist). The
// default answers nullopt: unconfined local use. Call at start-up, before
// requests are served.
void set_media_roots_provider(MediaRootsProvider provider);

// Whether `path` may be measured: absolute, a regular file, and, when media
// access is confined, inside PROJECTS_DIR, a folder of `own_roots`, the
// "media-library" folder beside the database, or a provider root.
bool is_measurable_media(const std::filesystem::path& path,
                         const std::vector<std::filesystem::path>& own_roots = {});

// The duration of the media file in seconds, rounded to 2 decimals, or
// nullopt when it may not be measured or cannot be read (no ffprobe, a
// non-zero exit, 30 s passed, output such as "N/A"). Never 0.0 for a failure.
std::optional<double> probe_duration(const std::filesystem::path& path,
                                     const std::vector<std::filesystem::path>& own_roots = {});

// The same measure unrounded, for callers that round it their own way.
std::optional<double> probe_seconds(const std::filesystem::path& path,
                                    const std::vector<std::filesystem::path>& own_roots = {});

}  // namespace server
