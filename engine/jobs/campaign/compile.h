#pragma once
// The campaign compile: a parsed storyboard, with its optional script and
// brief, becomes a project payload (scenes, effect clips, the music bed,
// HyperFrames panel records, demo capture documents, generation and
// narration-rewrite requests) plus every warning and fatal error noticed.
// Writes nothing; committing is a separate act (commit.h). Besides the
// campaign texts it reads only the block catalogue (cached per process), the
// cached text policy and the voice timing.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "jobs/campaign/storyboard.h"

namespace jobs::campaign {

struct CompileResult {
  std::string project_name;
  ojson scenes = ojson::array();
  ojson effects_tracks = ojson::array();
  ojson audio_tracks = ojson::array();
  ojson capture_documents = ojson::array();
  ojson hyperframes_scenes = ojson::array();
  ojson generation_requests = ojson::array();
  ojson narration_rewrite_requests = ojson::array();
  ojson voice_lines = ojson::array();
  std::vector<ParseWarning> warnings;
  std::vector<std::string> errors;
  std::string storyboard_source;
  std::optional<std::string> brand;
  std::optional<std::string> voice;
  std::optional<std::string> default_avatar_profile;
  std::string output_resolution = "1920x1080";
  std::vector<std::string> render_profiles;
  double total_duration = 0.0;
  // The panels that took a place on the timeline (a positive duration); the
  // summary's header counts them.
  int placed_panels = 0;

  bool ok() const { return errors.empty(); }
  // Problems that may stand in a plan but must not reach a project: stub
  // demo captures and media cards without a source.
  std::vector<std::string> commit_blockers() const;
  // The dry-run report, lines joined with "\n".
  std::string summary() const;
};

using VoiceoverOverrides = std::map<int, std::string>;

// Compiles storyboard Markdown (with an optional script and brief). Never
// throws on anything the parsers accept.
CompileResult compile_campaign(const std::string& storyboard_text,
                               const std::optional<std::string>& script_text = std::nullopt,
                               const std::optional<std::string>& project_name = std::nullopt,
                               const std::optional<std::string>& brief_text = std::nullopt,
                               const std::optional<VoiceoverOverrides>& voiceover_overrides = std::nullopt);

// Reads the folder's files (the names are joined to `campaign_dir` as given;
// callers that take names from outside check them first) and compiles them
// under `project_name`, else the folder's name. A storyboard that is not a
// regular file gives the single error "no storyboard at {path}"; a file that
// is not UTF-8 the error "{path} is not UTF-8 text".
CompileResult compile_campaign_from_dir(const std::filesystem::path& campaign_dir,
                                        const std::string& storyboard = "STORYBOARD.16x9.md",
                                        const std::string& script = "SCRIPT.md", const std::string& brief = "BRIEF.md",
                                        const std::optional<std::string>& project_name = std::nullopt,
                                        const std::optional<VoiceoverOverrides>& voiceover_overrides = std::nullopt);

// The text policy's "speech" block rules applied to narration. With a
// result, the fixes made and any editorial leakage become warnings at `line`
// of `panel`. Returns the cleaned text.
std::string _apply_narration_text_policy(const std::string& text, CompileResult* result, std::optional<int> panel,
                                         std::optional<int> line);

// The variable ids the catalogue page of `block_name` declares (empty for no
// block, a name that is not a bare file name, a missing file, or a page
// without a readable schema). Cached per process, up to 64 names.
std::set<std::string> _resolve_block_variable_schema(const std::string& block_name);

// The id the compile gives a panel's scene and the clips made from it:
// "p" + the two-digit panel number (else position) + "-" + the title's slug.
std::string panel_scene_id(const Panel& panel);

// The eight Remotion compositions a "remotion" panel may name.
inline const std::vector<std::string> REMOTION_COMPOSITIONS = {
    "StatCard", "LogoOutro", "TitleCard", "LowerThird", "ScreenDemo", "TessarineIntro", "ScreenSlide",
    "CustomComposition"};

}  // namespace jobs::campaign
