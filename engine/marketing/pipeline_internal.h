#pragma once
// What the scene loop hands to the master chain.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "domain/rendering/picture_pieces.h"
#include "marketing/music_stage.h"
#include "marketing/pipeline.h"

namespace marketing::detail {

// One entry per segment, in timeline order.
struct SegmentLists {
  std::vector<fs::path> segments;
  std::vector<std::string> types;
  std::vector<double> durations;  // the seconds each plays: its span, else as measured
  std::vector<double> spans;      // _segment_span of each
  std::vector<std::optional<std::vector<Span>>> pip_hide;
  std::vector<std::optional<std::string>> transitions_out;
  std::vector<std::optional<std::string>> transitions_in;
  std::vector<std::optional<std::string>> gap_fades_out;
  std::vector<std::optional<std::string>> gap_fades_in;
  std::vector<double> gaps;
  std::vector<std::pair<double, double>> trims;
};

// The state of one render that the full road reads.
struct RenderRun {
  const PipelineOptions& options;
  const MarketingScript& model;
  std::string project_id;
  fs::path work;
  const SegmentLists& lists;
  std::set<std::string> verified_talking_heads;
  std::optional<fs::path> music;
  MusicStageResult takes{};
};

bool has_stage(const std::set<std::string>& stages, const std::string& stage);

// Delivers a copy of `source` into `folder` under `destination`'s name
// (publish_copy, its probe answers kept in the work folder) and, for the
// engine that started the render, prints which file it delivered
// (DELIVERED_LINE). Errors as publish_copy.
void deliver(const RenderRun& run, const fs::path& source, const base::HeldFolder& folder, const fs::path& destination);

// `root` / `name`, refused unless `name` is one plain file name. Throws
// base::ValueError "not a usable file name: {name}".
fs::path usable_join(const fs::path& root, const std::string& name);

// The full road: assembly and the master chain; returns the output path.
fs::path run_full_road(const RenderRun& run);
// Removes the join's kept pieces of the work folder `work`, for a render
// that reuses nothing.
void clear_join_pieces(const fs::path& work);
// Encodes the join pieces of the full road over `prefix`, the segments of
// the first scenes, that the whole timeline's join will take as they are;
// silent and best effort. Returns when `stop` says so or when done.
void join_pieces_ahead(const RenderRun& run, const SegmentLists& prefix, const std::function<bool()>& stop);
// Effect clips composited over an earlier assembly.
fs::path run_effects_only_road(const RenderRun& run);
// The pieces of a picture kept in pieces; nullopt when it is not.
using Pieces = std::optional<std::vector<domain::rendering::PicturePiece>>;
// The effects pass of the full road over `current`, reused under its key;
// when the pass runs, `current` moves to its file "effects.master.mkv".
// `assembled`: the pieces of the assembly's picture, when it is kept in
// pieces; only those a drawn clip spans are then composited. Returns the
// pieces of the picture `current` then holds (nullopt: not in pieces).
Pieces effects_pass(const RenderRun& run, fs::path& current, bool assembly_cached,
                    const Pieces& assembled);
// `--only-effect`: the one clip rendered with reuse off.
void run_single_effect_road(const MarketingScript& model, const EffectClip& clip, const fs::path& work,
                            const std::string& project_id, const std::string& project_line);

}  // namespace marketing::detail
