#pragma once
// What the project routes share: the project-not-found answer, the media
// types of served files, ffmpeg and ffprobe runs, durations and the cached
// FLAC audio of lossless masters.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/models/project.h"
#include "server/models/scenes.h"
#include "server/store_errors.h"
#include "tessarine_shared/http_error.h"

namespace api {

// Runs `work` and answers the store's not-found error with 404 "Project not
// found". Other errors pass through.
template <class Work>
auto with_project(Work&& work) -> decltype(work()) {
  try {
    return std::forward<Work>(work)();
  } catch (const server::NotFoundError&) {
    throw tessarine_shared::HttpError(404, "Project not found");
  }
}

// The stored project `project_id`; HttpError 404 "Project not found" when
// there is none.
server::models::ProjectData load_project_or_404(const std::string& project_id);

// The scenes as the save takes them. A scene of a type this engine does not
// know cannot be written back through the save: HttpError 422.
std::vector<server::models::SceneModel> savable(const std::vector<server::models::AnySceneModel>& scenes);

// The media type of a served file by its suffix, compared in lower case:
// ".mp4", ".mp3", ".wav", ".srt", ".png", ".jpg", else
// "application/octet-stream".
std::string media_type_for(const std::filesystem::path& path);

// How one ffmpeg or ffprobe run ended.
struct ToolRun {
  bool ok = false;     // exit code 0 within the time limit
  std::string output;  // standard output
  std::string error;   // standard error, trimmed, at most 300 characters
};

// Runs `tool` ("ffmpeg", "ffprobe") with `args` (argv only, never a shell)
// within `limit`. Never throws: a tool that cannot start, a time-out or a
// non-zero exit give ok false with what is known in `error`.
ToolRun run_media_tool(const std::string& tool, const std::vector<std::string>& args,
                       std::chrono::seconds limit = std::chrono::seconds(300));

// A file given to a media tool: "file:" and the absolute path, so no name is
// read as an option, a URL or another protocol.
std::string media_file_arg(const std::filesystem::path& path);


// The duration in seconds (2 decimals) of an existing media file; nullopt
// when it is missing or cannot be measured.
std::optional<double> _probe_duration(const std::filesystem::path& path);

// The FLAC audio of a lossless Matroska master, cached beside it (its last
// suffix replaced by ".flac") and extracted again only when the master is
// newer. The first audio stream is copied, never re-encoded. Throws HttpError
// 500 "Could not extract master audio: " and the tool's words; a failed
// extraction leaves no FLAC and no temporary file.
std::filesystem::path _extract_master_flac(const std::filesystem::path& master);

}  // namespace api
