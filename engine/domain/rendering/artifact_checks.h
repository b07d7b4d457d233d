#pragma once
// Checks that a produced file is what its consumers expect before it is
// reused or enters the history. Each gives (ok, reason): "ok" on success,
// else a sentence naming the first failure. None throws for a bad file.
// The two ffprobe questions are remembered per file identity (path, size,
// modification time), so a repeated check of an unchanged file runs nothing
// and a rewritten file is probed again.
#include <filesystem>
#include <string>
#include <utility>

namespace domain::rendering {

using Validation = std::pair<bool, std::string>;

// Complete, then ffprobe's stream types, then the required streams, then a
// positive container duration when asked.
Validation validate_media_artifact(const std::filesystem::path& path, bool require_video = false,
                                   bool require_audio = false, bool require_positive_duration = false);
// validate_media_artifact with an audio stream required.
Validation validate_audio_artifact(const std::filesystem::path& path);
// Complete, and decoded in full by the image decoder with both dimensions above 0.
Validation validate_image_artifact(const std::filesystem::path& path);
// UTF-8 (an optional byte-order mark) holding at least one complete SRT cue.
Validation validate_srt_artifact(const std::filesystem::path& path);
// UTF-8 text that parses as JSON.
Validation validate_json_artifact(const std::filesystem::path& path);

}  // namespace domain::rendering
