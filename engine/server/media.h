#pragma once
// Measuring media with ffprobe. Only confined local files are ever handed to
// it: an absolute path of an existing regular file inside an allowed folder,
// passed as "file:<path>" with only the file protocol allowed, so a URL,
// "concat:" list, relative path or option-like name never reaches a network
// or another file.
//
// Confinement follows the stored settings in every process (the engine, a
// render child, the command line): what one may read, the others may too.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace server {

// The folders a client may name while asset confinement is in force: the
// browse roots of `settings`, the engine database's folder (media and music
// libraries) and the projects folder.
std::vector<std::string> media_allowed_roots(const nlohmann::ordered_json& settings);

// Whether a client may read `path` ("~" expanded): always when browsing is
// not confined, else when it lies within media_allowed_roots. Reads the
// settings. Throws base::SqliteError.
bool media_path_allowed(const std::string& path);

// Whether `path` may be measured: absolute, a regular file, and, when media
// access is confined by the stored settings, inside PROJECTS_DIR, a folder of
// `own_roots`, the "media-library" folder beside the database, or a root of
// media_allowed_roots.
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
