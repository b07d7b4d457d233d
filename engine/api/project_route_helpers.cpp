/*
 * Gives the project routes common ways to load a project, prepare its scenes for saving and run
 * media tools. A tool run reports failure in its result instead of throwing, and each caller
 * decides what that means; the FLAC extraction turns it into a 500. File arguments for these runs
 * are built by media_file_arg.
 */
#include "api/project_route_helpers.h"

#include <system_error>

#include "base/media_tools.h"
#include "base/temp_names.h"
#include "base/process.h"
#include "base/regex.h"
#include "base/text.h"
#include "server/media.h"
#include "server/projects.h"

namespace api {

namespace fs = std::filesystem;

namespace {

constexpr size_t kToolWordsLimit = 300;

// The first `limit` characters (UTF-8 code points) of `text`.
std::string first_characters(const std::string& text, size_t limit) {
  // Moves by whole code points, so the cut never splits a UTF-8 sequence; a text shorter than the
  // limit comes back whole.
  size_t at = 0;
  for (size_t n = 0; n < limit && at < text.size(); ++n) at += base::utf8_step(text, at);
  return text.substr(0, at);
}

}  // namespace

server::models::ProjectData load_project_or_404(const std::string& project_id) {
  return with_project([&] { return server::projects::load_project(project_id); });
}

std::vector<server::models::SceneModel> savable(const std::vector<server::models::AnySceneModel>& scenes) {
  std::vector<server::models::SceneModel> out;
  out.reserve(scenes.size());
  for (const auto& scene : scenes)
    std::visit(
        [&](const auto& s) {
          // One scene of unknown type refuses the entire list: dropping it silently would delete
          // it from the project on the next save.
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, server::models::RawSceneModel>)
            throw tessarine_shared::HttpError(422, "Scene '" + s.id + "' has a type that cannot be saved");
          else
            out.emplace_back(s);
        },
        scene);
  return out;
}

std::string media_type_for(const fs::path& path) {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {".mp4", "video/mp4"}, {".mp3", "audio/mpeg"}, {".wav", "audio/wav"},
      {".srt", "text/plain"}, {".png", "image/png"},  {".jpg", "image/jpeg"},
  };
  // Lower-casing lets "CLIP.MP4" match ".mp4".
  const std::string suffix = base::ascii_lower(path.extension().string());
  for (const auto& [s, type] : table)
    if (suffix == s) return type;
  return "application/octet-stream";
}

ToolRun run_media_tool(const std::string& tool, const std::vector<std::string>& args, std::chrono::seconds limit) {
  base::ProcessSpec spec;
  spec.argv = {tool};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.argv = base::media_tool_argv(std::move(spec.argv));
  // Keeps standard error apart from standard output, so warnings do not mix with the output a
  // caller may parse.
  spec.merge_stderr = false;
  ToolRun run;
  try {
    auto result = base::run_process(spec, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    run.output = std::move(result.output);
    // On a time-out this message takes the place of whatever the tool had written to standard
    // error.
    run.error = result.timed_out ? tool + " did not finish in time" : base::trim(result.error);
    run.ok = !result.timed_out && result.exit_code == 0;
  } catch (const base::ProcessError& e) {
    run.error = e.what();
  }
  // Cut here, after the catch, so the limit also holds for start failures and time-outs.
  run.error = first_characters(run.error, kToolWordsLimit);
  return run;
}

std::string media_file_arg(const fs::path& path) { return "file:" + fs::absolute(path).string(); }


std::optional<double> _probe_duration(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return server::probe_duration(fs::absolute(path));
}

fs::path _extract_master_flac(const fs::path& master) {
  fs::path flac = master;
  flac.replace_extension(".flac");
  std::error_code ec;
  if (fs::exists(flac, ec)) {
    auto flac_time = fs::last_write_time(flac, ec);
    auto master_time = fs::last_write_time(master, ec);
    // Equal times count as fresh. If the master's time cannot be read, the cache is not trusted
    // and extraction runs.
    if (!ec && flac_time >= master_time) return flac;
  }
  // ffmpeg picks the container by the suffix, so the partial file ends in
  // ".flac" too; only a finished extraction takes the cache's name.
  const fs::path partial = base::temp_sibling(flac);
  ToolRun run = run_media_tool("ffmpeg", {"-y", "-loglevel", "error", "-i", media_file_arg(master), "-map", "0:a:0",
                                          "-c:a", "copy", media_file_arg(partial)});
  bool made = run.ok && fs::is_regular_file(partial, ec);
  if (made) {
    // The partial file lies beside the cache, so this is a rename within one folder, and an older
    // FLAC stays in place until the new one is complete.
    fs::rename(partial, flac, ec);
    // The tool itself succeeded here, so the rename's error supplies the reason for the message
    // below.
    if (ec) run.error = ec.message();
    made = !ec;
  }
  if (!made) {
    fs::remove(partial, ec);
    throw tessarine_shared::HttpError(500, "Could not extract master audio: " + run.error);
  }
  return flac;
}

}  // namespace api
