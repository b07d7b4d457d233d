/*
 * Lets a pass put an earlier encoded sound under a new picture. kept_sound_for derives the key
 * from the source's sound digest and the pass's settings, copy_with_kept_sound muxes the kept file
 * while its claim still carries that key, and keep_sound publishes a fresh one once a pass has
 * made it. ffmpeg copies the streams in child processes without encoding them again.
 */
#include "marketing/kept_sound.h"

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/json_text.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/process_runners.h"
#include "domain/rendering/publication.h"

namespace marketing::detail {

namespace r = domain::rendering;

std::optional<std::string> sound_digest(const fs::path& file) {
  // The packets' times and sizes with their bytes' digest: the same sound
  // stored again gives the same text, whatever picture shares its file.
  const auto result = r::default_capture_runner()({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:a:0",
                                                   "-c", "copy", "-f", "framehash", "-hash", "sha256", "-"});
  if (result.exit_code != 0 || result.output.empty()) return std::nullopt;
  return base::sha256_hex(result.output);
}

std::optional<KeptSound> kept_sound_for(const fs::path& work, const std::string& name, const fs::path& source,
                                        const nlohmann::json& settings) {
  const auto digest = sound_digest(source);
  if (!digest) return std::nullopt;
  // Hashing sound and settings together means a change in either gives a new key, so an older
  // claim no longer matches.
  const std::string key = base::sha256_hex(
      base::canonical_json(nlohmann::json{{"kept_sound", 1}, {"sound", *digest}, {"settings", settings}}));
  return KeptSound{work / name, work / ("." + name + ".key"), key};
}

bool copy_with_kept_sound(const KeptSound& kept, const fs::path& picture, const fs::path& output,
                          const std::vector<std::string>& options) {
  if (!r::artifact_is_reusable(kept.file, kept.claim, kept.key)) return false;
  std::vector<std::string> argv{"ffmpeg", "-y", "-loglevel", "error", "-i", picture.string(), "-i",
                                kept.file.string(), "-map", "0:v", "-map", "1:a:0", "-c", "copy"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(output.string());
  // A zero exit code is not enough, the file must also be complete; otherwise it is removed, so
  // the caller can render to the same path.
  if (r::default_capture_runner()(argv).exit_code == 0 && r::is_complete_artifact(output)) return true;
  r::remove_quietly(output);
  return false;
}

void keep_sound(const KeptSound& kept, const fs::path& made) {
  try {
    r::publish_rendered(kept.file, kept.claim, kept.key, [&](const fs::path& temporary) {
      const auto result = r::default_capture_runner()(
          {"ffmpeg", "-y", "-loglevel", "error", "-i", made.string(), "-map", "0:a:0", "-c", "copy", temporary.string()});
      // Throwing tells publish_rendered that the copy failed; the handler below then drops the
      // error, because the pass already has its own result.
      if (result.exit_code != 0) throw std::runtime_error("the sound could not be copied: " + result.error);
    });
  } catch (const std::exception&) {
  }
}

}  // namespace marketing::detail
