/*
 * Serves local audio and video files through two GET routes that share one handler and differ in
 * their suffix table and error wording. The handler checks suffix, allowed folders and existence
 * in that order, so a path outside the allowed folders gets 403 whether or not a file is there.
 */
#include "api/media.h"

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/record.h"
#include "base/text.h"
#include "pellowin_core/paths.h"
#include "pellowin_core/settings.h"
#include "server/db.h"
#include "server/media.h"
#include "api/route_params.h"
#include "api/settings.h"
#include "tessarine_shared/http_error.h"

namespace api {

namespace fs = std::filesystem;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

namespace {

// Only the last extension counts: "Take.MP3" becomes ".mp3" and matches "audio/mpeg", while
// "a.mp3.txt" yields ".txt" and no type.
template <size_t N>
std::optional<std::string> mime_for(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                                    const fs::path& path) {
  const std::string suffix = base::ascii_lower(path.extension().string());
  for (const auto& [ext, mime] : table)
    if (suffix == ext) return std::string(mime);
  return std::nullopt;
}

template <size_t N>
Response play(const Request& request, const std::array<std::pair<std::string_view, std::string_view>, N>& table,
              const std::string& kind, const std::string& noun) {
  const std::string raw = required_query(request, "path");
  base::require_path_text(raw, {"query", "path"});
  const fs::path path = base::env::expand_user(raw);
  auto mime = mime_for(table, path);
  if (!mime) throw HttpError(400, "Not " + kind + " file: " + path.filename().string());
  if (!server::media_path_allowed(path.string())) throw HttpError(403, "Path is outside the allowed asset folders.");
  // With an error code, a path that cannot be examined ends in the 404 below instead of a
  // filesystem exception.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw HttpError(404, noun + " file not found: " + path.string());
  return tessarine_shared::file_response(request, path, *mime);
}

}  // namespace

tessarine_shared::Router media_router() {
  tessarine_shared::Router router("/media", "media");
  router.get("/audio", [](Request& request) { return play(request, AUDIO_TYPES, "an audio", "Audio"); });
  router.get("/video", [](Request& request) { return play(request, VIDEO_TYPES, "a video", "Video"); });
  return router;
}

}  // namespace api
