#pragma once
// The take routes of a project (scene, effect and PIP takes, browser
// previews of effect artifacts, lossless masters) and its audio-track routes
// (one-property changes, delete, rendered audio, takes pinned, published or
// added as a second track).
#include <filesystem>

#include "tessarine_shared/router.h"

namespace api {

void add_project_take_routes(tessarine_shared::Router& router);
void add_project_audio_track_routes(tessarine_shared::Router& router);

// Builds (or keeps, while fresh by modification times) a browser-playable
// H.264 preview of `source` at `preview`, flattening alpha onto a dark
// background and muxing `audio` in when it exists. Returns whether the
// source carried alpha. Throws HttpError 500 when ffmpeg fails.
bool _build_browser_preview(const std::filesystem::path& source, const std::filesystem::path* audio,
                            const std::filesystem::path& preview);

}  // namespace api
