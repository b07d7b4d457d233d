/*
 * Holds the table of cache kinds and turns its path templates into real paths. The claim and
 * artifact paths of a kind both go through cache_path, which anchors the template at the work
 * folder and fills in the id. The name index, marker set and version map are computed from the
 * table once, at start-up, so a new or changed row reaches them without further edits. That makes
 * the order of the definitions at the end significant: the table has to be built before anything
 * derived from it.
 */
#include "domain/rendering/cache_kinds.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "base/record.h"
#include "domain/rendering/file_names.h"

namespace domain::rendering {
namespace {

// Besides being the scene kinds' claim template, this text is what derive_scene_markers compares
// against to recognise a scene kind.
constexpr const char* kSceneClaim = "{work}/{scene_id}/.cache_key";

std::vector<std::string> scene_markers() {
  return {"segment.mp4", "segment.master.mkv", "props.json"};
}

// Order is preference: finished files come before raw ones, and .mov before .mp4 within each pair.
std::vector<std::string> overlay_artifacts() {
  return {"effect_{id}.mov", "effect_{id}.mp4", "effect_{id}_raw.mov", "effect_{id}_raw.mp4"};
}

// Scene kinds register no artifact templates, so artifact_paths gives an empty list for them;
// their file names serve only as folder markers.
CacheKind scene_kind(const char* name, int version, const char* status, const char* note) {
  return CacheKind(name, version, kSceneClaim, status, note, {}, scene_markers());
}

// One pass over the template, so an id that itself reads like a placeholder
// is never substituted again.
std::string fill_ids(std::string_view tmpl, const std::string& id) {
  // Neither placeholder is a prefix of the other, so their order here does not affect which one
  // matches.
  static constexpr std::string_view kPlaceholders[] = {"{scene_id}", "{id}"};
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    const auto* hit = std::find_if(std::begin(kPlaceholders), std::end(kPlaceholders),
                                   [&](std::string_view p) { return tmpl.substr(i).starts_with(p); });
    // Anything that is not a known placeholder is copied one character at a time, so an unknown
    // name in braces stays in the path literally.
    if (hit == std::end(kPlaceholders)) {
      out.push_back(tmpl[i++]);
      continue;
    }
    // The id is checked only when a placeholder is reached, which is why a template without one
    // accepts any id, including the empty default. For id "a1", "effect_{id}_pip.mov" becomes
    // "effect_a1_pip.mov".
    out += usable_file_name(id);
    i += hit->size();
  }
  return out;
}

NameSet derive_scene_markers(const std::vector<CacheKind>& kinds) {
  NameSet markers;
  for (const auto& kind : kinds) {
    // Selection goes by the claim template and not by name, so "audio", whose claim sits in the
    // same scene folder under another file name, adds no markers. The set also folds the identical
    // lists of the scene kinds into one.
    if (kind.sidecar() == kSceneClaim) markers.insert(kind.gc_markers().begin(), kind.gc_markers().end());
  }
  return markers;
}

NameSet derive_unapplied(const std::vector<CacheKind>& kinds) {
  NameSet names;
  for (const auto& kind : kinds) {
    if (kind.version() == 0) names.insert(kind.name());
  }
  return names;
}

std::map<std::string, int, std::less<>> derive_versions(const std::vector<CacheKind>& kinds) {
  std::map<std::string, int, std::less<>> versions;
  // emplace keeps the first entry, so if two rows shared a name the later version would be
  // ignored; CacheKindIndex resolves such a clash the same way.
  for (const auto& kind : kinds) versions.emplace(kind.name(), kind.version());
  return versions;
}

}  // namespace

CacheKind::CacheKind(std::string name, int version, std::string sidecar, std::string status,
                     std::string note, std::vector<std::string> artifact_templates,
                     std::vector<std::string> gc_markers, std::string duration_policy)
    : name_(std::move(name)),
      version_(version),
      sidecar_(std::move(sidecar)),
      status_(std::move(status)),
      note_(std::move(note)),
      artifact_templates_(std::move(artifact_templates)),
      gc_markers_(std::move(gc_markers)),
      duration_policy_(std::move(duration_policy)) {
  // The test reads the member because the parameter has already been moved from. For rows of the
  // static table a throw here happens before main and ends the program, so a mistyped policy shows
  // up at start-up.
  if (duration_policy_ != "positive" && duration_policy_ != "zero_allowed" &&
      duration_policy_ != "not_applicable") {
    throw base::ValueError("Unknown duration policy: '" + duration_policy_ + "'");
  }
}

fs::path CacheKind::claim_path(const fs::path& work, const std::string& id) const {
  return cache_path(sidecar_, work, id);
}

std::vector<fs::path> CacheKind::artifact_paths(const fs::path& work, const std::string& id) const {
  std::vector<fs::path> paths;
  paths.reserve(artifact_templates_.size());
  for (const auto& tmpl : artifact_templates_) paths.push_back(cache_path(tmpl, work, id));
  return paths;
}

// The prefix is removed because the result is joined to the work folder anyway:
// "{work}/.music_cache_key" and ".music_cache_key" name the same path. Only a leading "{work}/" is
// recognised; elsewhere in a template it would remain as plain text.
fs::path cache_path(std::string_view tmpl, const fs::path& work, const std::string& id) {
  constexpr std::string_view kWork = "{work}/";
  if (tmpl.starts_with(kWork)) tmpl.remove_prefix(kWork.size());
  return work / fill_ids(tmpl, id);
}

// Key builders live beside their renderers; this table only records the
// kinds. Raising a version invalidates every artifact of that kind.
const std::vector<CacheKind> CACHE_KINDS{
    scene_kind("title_card", 1, "input_diff", "Title-card scene segment."),
    scene_kind("outro", 1, "input_diff", "Outro scene segment."),
    scene_kind("screen", 2, "input_diff", "Screenshot scene segment."),
    scene_kind("demo", 2, "input_diff", "Live-application demo capture segment."),
    scene_kind("talking_head", 2, "input_diff",
               "Lip-synced presenter segment; lives in the shared work folder."),
    scene_kind("media_card", 2, "input_diff", "Media drop-in segment; plain-text key."),
    scene_kind("clip", 2, "input_diff", "Clip scene segment; plain-text key."),
    scene_kind("blank_scene", 0, "input_diff", "Keyed by duration and resolution only."),
    scene_kind("custom_scene", 0, "provenance_diff",
               "Full-frame composition; its key embeds props made only while rendering."),
    CacheKind("voiceover_audio", 2, "{work}/voiceovers/{id}/.audio_cache_key", "input_diff",
              "Resolution-independent speech of a voice-over clip.",
              {"voiceovers/{id}/audio.wav"}),
    CacheKind("voiceover_carrier", 0, "{work}/voiceovers/{id}/.carrier_cache_key", "input_diff",
              "Transparent video holding a voice-over's slot, keyed to its speech file.",
              {"voiceovers/{id}/transparent.mov"}),
    CacheKind("lower_third_trim", 0, "{work}/effect_{id}.trim_cache_key", "input_diff",
              "Trimmed copy of a lower-third raw render, keyed to the source's signature.",
              {"effect_{id}.mov"}),
    CacheKind("audio", 2, "{work}/{scene_id}/.audio_cache_key", "none",
              "Speech sub-cache of a talking-head scene."),
    CacheKind("auto_black_base", 0, "{work}/_auto_black_base/.cache_key", "none",
              "Synthesised base segment of a project that has only effects."),
    CacheKind("composition_effect", 2, "{work}/effect_{id}.cache_key", "input_diff",
              "Transparent overlay render; shares its claim name with lower_third_effect.",
              overlay_artifacts()),
    CacheKind("lower_third_effect", 0, "{work}/effect_{id}.cache_key", "presence",
              "Transparent lower-third overlay; shares its claim name with composition_effect.",
              overlay_artifacts()),
    CacheKind("pip", 1, "{work}/effect_{id}_pip.cache_key", "provenance_diff",
              "Talking-head PIP card.", {"effect_{id}_pip.mov", "effect_{id}_pip.mp4"}),
    CacheKind("pip_matte", 0, "{work}/effect_{id}_matte.cache_key", "none",
              "Matte intermediate of a keyed PIP card."),
    CacheKind("hyperframes_trim", 0, "{work}/effect_{id}.trim_cache_key", "none",
              "Trimmed copy of a HyperFrames raw render, keyed to the source's signature."),
    CacheKind("music", 1, "{work}/.music_cache_key", "presence", "Generated music bed."),
    CacheKind("music_track", 1, "{work}/.music_{id}_cache_key", "presence",
              "One generated track take."),
    CacheKind("music_batch", 0, "{work}/.music_batch_cache_key", "none",
              "Lease identity of one batched music producer; writes no claim of its own."),
    CacheKind("talking_head_batch", 0, "{work}/.talking_head_batch_cache_key", "none",
              "Lease identity of one batched talking-head producer; writes no claim of its own."),
    CacheKind("assembly", 1, "{work}/.assembly_cache_key", "none", "Assembled master."),
    CacheKind("effects_comp", 1, "{work}/.effects_comp_cache_key", "none", "Effects composite."),
    CacheKind("final_preview", 1, "{work}/.final_preview_cache_key", "none", "Browser preview."),
    CacheKind("caption_master", 1, "{work}/.caption_master_cache_key", "none",
              "Captioned master."),
    CacheKind("post_master", 1, "{work}/.post_master_cache_key", "none",
              "Post-processed master."),
    CacheKind("edge_fades_master", 0, "{work}/.edge_fades_master_cache_key", "none",
              "Edge-faded master."),
    CacheKind("transcript", 1, "{work}/.transcript_cache_key", "none", "Caption transcript."),
    CacheKind("final_mastering", 1, "{work}/.final_mastering_cache_key", "none",
              "Loudness-mastered master."),
};

// The index stores pointers into the vector it is given. That vector must outlive the index and
// must not grow or be reassigned afterwards, or the pointers would dangle; a temporary must not be
// passed.
CacheKindIndex::CacheKindIndex(const std::vector<CacheKind>& kinds) {
  for (const auto& kind : kinds) by_name_.emplace(kind.name(), &kind);
}

const CacheKind& CacheKindIndex::operator[](std::string_view name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) {
    throw std::out_of_range("unregistered cache kind: '" + std::string(name) + "'");
  }
  return *it->second;
}

bool CacheKindIndex::contains(std::string_view name) const { return by_name_.contains(name); }

// Objects in one source file are initialised from top to bottom, so this and the derived sets must
// stay below CACHE_KINDS. Static initialisers in other source files have no such guarantee and
// should not read them.
const CacheKindIndex BY_NAME(CACHE_KINDS);
const NameSet SCENE_GC_MARKERS = derive_scene_markers(CACHE_KINDS);
const NameSet UNAPPLIED_VERSION = derive_unapplied(CACHE_KINDS);
// A fixed list, not derived from the table. The CacheKind constructor checks only the duration
// policy, so it does not consult this set.
const NameSet VALID_STATUS_RULES{"none", "presence", "input_diff", "provenance_diff"};
// _scene_cache_key passes this map to the key function. Raising "clip" from 2 to 3 in the table
// changes "_cache_v" in its key text, so claims written under 2 stop matching.
const std::map<std::string, int, std::less<>> CACHE_VERSIONS = derive_versions(CACHE_KINDS);

}  // namespace domain::rendering
