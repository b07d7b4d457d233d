#pragma once
// Router of the API family: media file streaming. The web UI's audio and
// video elements play local files by path through it, with a stream ticket.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessarine_shared/router.h"

namespace api {

// Playable suffixes (compared in lower case) and the MIME type each is served with.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> AUDIO_TYPES = {{
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".ogg", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".flac", "audio/flac"},
    {".mkv", "video/x-matroska"},
}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> VIDEO_TYPES = {{
    {".mp4", "video/mp4"},
    {".mov", "video/quicktime"},
    {".webm", "video/webm"},
    {".mkv", "video/x-matroska"},
    {".avi", "video/x-msvideo"},
}};

// The router with its own prefix "/media" and tag "media"; create_app mounts it.
tessarine_shared::Router media_router();

}  // namespace api
