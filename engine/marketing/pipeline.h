#pragma once
// The render driver: one stored project, narrowed to what was selected, runs
// its stages in a fixed order (placeholders, scene segments, black base,
// music, manifest) and then the master chain that delivers a lossless
// master, a browser preview and a transcript. Progress goes to the render
// console; every failure is raised to the caller.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/held_folder.h"
#include "marketing/script.h"

namespace marketing {

namespace fs = std::filesystem;

// The six stages a render may run; the default set is all of them.
const std::vector<std::string>& _ALL_STAGES();
inline constexpr const char* PREVIEW_RESOLUTION = "640x360";

// The options of one render, as the command line gives them. The id lists
// are comma-separated; `skip_existing` is the reuse switch.
struct PipelineOptions {
  std::string project_ref;  // "project:" + id
  std::string assets_dir;
  std::optional<std::string> output;
  // An open descriptor of `output`'s folder, handed over by the engine that
  // checked the path: the delivered files go into that folder.
  std::optional<int> output_folder_fd;
  // The delivered files' names that were new when the engine checked the
  // path: each is delivered only where nothing lies yet.
  std::set<std::string> output_new;
  std::optional<std::string> music;
  bool skip_existing = true;
  std::set<std::string> stages;
  std::optional<std::string> only;
  std::optional<std::string> only_effect;
  std::optional<std::string> only_pips;
  std::optional<std::string> only_voiceovers;
  bool prepare = false;
  std::optional<std::string> only_audio;
  std::optional<std::string> preview_scene;
  std::optional<fs::path> work_dir;
  std::optional<std::string> resolution_override;
};

// Runs one render. Returns the delivered output when the full road (or the
// effects-only road) ran, nullopt when the render ended earlier. Throws
// base::Error with the texts the render error line shows.
std::optional<fs::path> _run_pipeline(const PipelineOptions& options);

// A copy of `model` holding only the scenes with `scene_id`, at 640x360.
// Throws base::ValueError "Scene 'x' not found in project (ids: [...])".
MarketingScript _apply_preview_overrides(const MarketingScript& model, const std::string& scene_id);

// Where outputs go when no path is given: the "render.output_root" setting,
// else "renders" beside the projects folder, else "renders" in the
// application data folder.
fs::path default_output_root();
// default_output_root (made) / "{project name}_{YYYYMMDD}.mp4", today's local
// date. Throws base::ValueError "not a usable file name: x" for a name that
// cannot be one file name.
fs::path _default_output(const std::string& project_name);

// The files a full render writes for the output path `output`: the preview
// at the path itself, and beside it the lossless master and the transcript,
// named by the path with its last extension replaced.
struct DeliveredFiles {
  fs::path preview, master, transcript;
};
DeliveredFiles delivered_files(const fs::path& output);

// The folder a render delivers `output` into, held from before its first
// file is written: the folder handed over in `options` when there is one,
// else the output's folder, made when missing and opened now; the names of
// `options.output_new` are delivered there only as new files. Throws
// std::system_error when it cannot be.
base::HeldFolder delivery_folder(const PipelineOptions& options, const fs::path& output);

// The assembler's segment label of a scene record.
std::string _scene_type(const SceneRecord& scene);

// ['a', 'b']: ids as messages list them.
std::string _quoted_ids(const std::vector<std::string>& ids);

// The spans in which a talking-head scene hides the PIP cards (absent when
// none), and a scene's (trim_in, trim_out), each at least 0: what the
// assembly takes from every scene.
std::optional<std::vector<Span>> _scene_pip_hide(const SceneRecord& scene);
std::pair<double, double> _scene_trims(const SceneTiming& timing);

// The project's own music file: its bare file name in the "music" folder of
// the application data folder, when that file exists. Throws
// base::ValueError "not a usable file name: x" for a name with a folder.
std::optional<fs::path> _project_music_file(const MarketingScript& model);

// Where the effect clip ends on the timeline: start + trim_in (less the
// audio pause of a picture-in-picture clip, not below 0) + its played length.
double _effect_end(const EffectClip& clip);

}  // namespace marketing
