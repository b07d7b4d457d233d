#pragma once
// The sound of a pass after the assembly, kept apart from its picture: an
// edit that changes only the picture (a caption, a screenshot) leaves the
// mix as it was, so mastering and the preview's sound encode are taken
// from the last render's output instead of being redone. Each pass keeps
// its own key over the whole file it reads; the kept sound sits beside it
// under a key of the sound alone.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marketing::detail {

namespace fs = std::filesystem;

// The first audio stream of `file` as stored, every packet's timing and
// bytes, read without decoding; nullopt when the file has no sound or
// cannot be read.
std::optional<std::string> sound_digest(const fs::path& file);

// A pass's sound output in `file`, claimed at `claim` under `key`: the
// digest of the sound the pass read and the settings it ran with.
struct KeptSound {
  fs::path file;
  fs::path claim;
  std::string key;
};

// The kept sound named `name` in `work` for a pass over the sound of
// `source` with `settings`; nullopt when `source` has no sound.
std::optional<KeptSound> kept_sound_for(const fs::path& work, const std::string& name, const fs::path& source,
                                        const nlohmann::json& settings);

// Writes `output` from the picture of `picture` and the kept sound, both
// copied, with `options` before the output's name. False, with nothing
// written, when the kept sound is missing, claimed under another key or
// the copy fails.
bool copy_with_kept_sound(const KeptSound& kept, const fs::path& picture, const fs::path& output,
                          const std::vector<std::string>& options = {});

// Keeps the first audio stream of `made`, copied, as the kept sound. Best
// effort: a failure leaves no claim, so the next render redoes the pass.
void keep_sound(const KeptSound& kept, const fs::path& made);

}  // namespace marketing::detail
