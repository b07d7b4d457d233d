/*
 * Predicts, without rendering, what a render of a project could reuse, as a JSON report with one
 * node per artifact. build_cache_plan follows the pipeline: scenes, effects, music tracks, the
 * assembly, the effects composite and the finishing stages, where a step that is not cached makes
 * what is built on it stale. Each node first gets a candidate state, from the per-item status or
 * from a claim file held against an expected key; _node then weighs it with the file on disk
 * through CacheDecision. Last, the nodes are compared with the legacy states and the metrics are
 * summed.
 */
#include "marketing/cache_plan.h"

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/files.h"
#include "base/numbers.h"
#include "base/text.h"
#include "marketing/cache_plan_keys.h"
#include "marketing/effects_composite.h"
#include "marketing/pipeline.h"
#include "marketing/project_loader.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/cache_kinds.h"
#include "domain/rendering/input_signatures.h"
#include "domain/rendering/records.h"
#include "domain/rendering/render_context.h"
#include "domain/rendering/render_fingerprint.h"
#include "server/projects.h"
#include "server/models/allowed_values.h"

namespace marketing {

namespace r = domain::rendering;
using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// Rounds halves to the even number, so 2.5 ms counts as 2 and 3.5 ms as 4.
int64_t elapsed_ms(Clock::time_point since) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - since).count();
  return std::max<int64_t>(0, static_cast<int64_t>(base::round_half_even(ms, 0)));
}

// Adds its wall time to one entry of the validator timings, so a phase
// entered twice accumulates.
class Phase {
 public:
  Phase(ordered_json& validators, const char* name) : validators_(validators), name_(name), start_(Clock::now()) {}
  // The entry must already hold a number: get on a null entry would throw, and an exception
  // leaving a destructor ends the process. build_cache_plan therefore starts all four entries at 0
  // before the first Phase.
  ~Phase() { validators_[name_] = validators_[name_].get<int64_t>() + elapsed_ms(start_); }

 private:
  ordered_json& validators_;
  const char* name_;
  Clock::time_point start_;
};

// The first entry with the id wins. An id that is not listed gives nullopt, which callers report
// as "missing" and treat as not cached.
std::optional<std::string> lookup(const StatusMap& status, const std::string& id) {
  for (const auto& [key, state] : status)
    if (key == id) return state;
  return std::nullopt;
}

// The plan's view of one node before the decision: its candidate state and
// what the decision weighs.
struct NodeInput {
  // Call sites fill this struct by position, so a field that is added or moved has to be matched
  // in each of them.
  std::string id;
  std::string kind;
  // Only a proposal: the node's reported state is the one CacheDecision settles on.
  std::string candidate;
  // Shown in the report only; the decision looks at dependency_state.
  ordered_json dependency = nullptr;
  std::string path;     // relative to the project folder, forward slashes
  fs::path artifact;    // the file examined
  // The result of the claim check: nullopt when there is no claim file or none was looked at, true
  // when it holds, false when it is empty, unreadable or different.
  std::optional<bool> verdict;
  // Has an effect only when it is "stale" and the candidate is stale as well.
  std::optional<std::string> dependency_state;
};

std::string forward_slashes(const fs::path& path) { return path.generic_string(); }

// Gives the full path only for an artifact outside the project folder. With the project at /p,
// /p/work/a.mp4 becomes "work/a.mp4" and yields nullopt, while /q/a.mp4 becomes "../q/a.mp4" and
// is reported. An empty result, as between a relative and an absolute path, counts as outside too.
// Links are not resolved.
std::optional<std::string> _external_path(const fs::path& artifact, const fs::path& project_dir) {
  const fs::path relative = artifact.lexically_normal().lexically_relative(project_dir.lexically_normal());
  if (!relative.empty() && *relative.begin() != "..") return std::nullopt;
  return artifact.string();
}

ordered_json _node(const NodeInput& in, const fs::path& project_dir) {
  bool valid = false;
  std::optional<int64_t> size;
  std::optional<double> age;
  std::error_code ec;
  const auto status = fs::status(in.artifact, ec);
  if (!ec && fs::exists(status)) {
    const auto bytes = fs::file_size(in.artifact, ec);
    std::error_code time_ec;
    const auto modified = fs::last_write_time(in.artifact, time_ec);
    // Size, age and completeness are taken together or not at all: if the file vanishes between
    // the calls, both numbers stay null and valid stays false.
    if (!ec && !time_ec) {
      size = fs::is_regular_file(status) ? static_cast<int64_t>(bytes) : 0;
      const auto now = fs::file_time_type::clock::now();
      age = std::max(0.0, std::chrono::duration<double>(now - modified).count());
      valid = r::is_complete_artifact(in.artifact);
    }
  }
  // Separates a node that is stale because its source is stale from one that is stale for a reason
  // of its own, whose dependency_state is then empty or another word.
  const bool dependency_changed = in.candidate == "stale" && in.dependency_state == std::optional<std::string>("stale");
  const auto decision = r::CacheDecision::resolve(in.candidate, valid, in.verdict, size, age, dependency_changed);
  const auto family = family_for_kind(in.kind);
  const auto external = _external_path(in.artifact, project_dir);
  return ordered_json{{"id", in.id},
                      {"kind", in.kind},
                      {"family", family ? ordered_json(*family) : ordered_json(nullptr)},
                      {"state", std::string(r::to_text(decision.state()))},
                      {"reason_code", decision.reason_code()},
                      {"reason", decision.reason()},
                      {"dependency", in.dependency},
                      {"path", in.path},
                      {"external_path", external ? ordered_json(*external) : ordered_json(nullptr)},
                      {"size_bytes", size ? ordered_json(*size) : ordered_json(nullptr)},
                      {"age_seconds", age ? ordered_json(*age) : ordered_json(nullptr)},
                      {"reusable_bytes", decision.reusable_bytes()},
                      {"expected_work", decision.expected_work()}};
}

// The claim's trimmed text: nullopt when the file is absent, an empty inner
// optional when it cannot be read or is not UTF-8 (never "absent").
std::optional<std::optional<std::string>> claim_text(const fs::path& claim) {
  std::error_code ec;
  const bool present = fs::exists(claim, ec);
  // exists() returns false on an error too. Only a definite "not there" counts as absent; after an
  // error the read below decides, and its failure makes the claim unreadable.
  if (!present && !ec) return std::nullopt;
  const auto text = base::read_text(claim);
  // Text that the replacement alters held invalid UTF-8.
  if (!text || base::utf8_replace_invalid(*text) != *text) return std::optional<std::string>();
  return std::optional<std::string>(base::trim(*text));
}

// null when the claim is absent; true for non-empty trimmed text; false when
// empty or unreadable.
std::optional<bool> _claim_state(const fs::path& claim) {
  const auto text = claim_text(claim);
  if (!text) return std::nullopt;
  return *text && !(*text)->empty();
}

// Without an expected key this falls back to the weaker test, where any non-empty claim passes.
// With one, the trimmed text has to be equal: a file holding "ab12" and a line feed matches the
// key "ab12".
std::optional<bool> _claim_matches(const fs::path& claim, const std::optional<std::string>& expected) {
  if (!expected) return _claim_state(claim);
  const auto text = claim_text(claim);
  if (!text) return std::nullopt;
  return *text && **text == *expected;
}

// Dirt outranks the rest: after an upstream change even a complete file with a matching claim is
// stale. A complete file without a claim is "missing", since "invalid" needs a claim that was read
// and failed.
std::string _chained_state(bool dirty, const fs::path& artifact, const std::optional<bool>& verdict) {
  if (dirty) return "stale";
  if (!r::is_complete_artifact(artifact) || !verdict) return "missing";
  return *verdict ? "cached" : "invalid";
}

// Gives the same answer as _chained_state for each mix of its inputs; a rule changed in only one
// of them would make the assembly and effects nodes disagree with the finishing stages.
std::string aggregate_state(bool dirty, const fs::path& artifact, const std::optional<bool>& verdict) {
  if (dirty) return "stale";
  const bool complete = r::is_complete_artifact(artifact);
  if (complete && verdict == std::optional<bool>(true)) return "cached";
  if (complete && verdict == std::optional<bool>(false)) return "invalid";
  return "missing";
}

// Key rebuilding failures of these kinds leave the key absent.
template <class F>
auto or_absent(F&& build) -> decltype(build()) {
  // The callable must return an optional, as nullopt has to convert to its return type. An absent
  // key is no error later on: _claim_matches then accepts any non-empty claim.
  try {
    return build();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the render would refuse the project's music file name (one that is
// no plain file name, such as "../../etc/passwd"): the plan must not promise
// an assembly that the render will not make.
bool render_refuses_music(const MarketingScript& script) {
  try {
    // Called for its exception alone. Only a ValueError means a refusal; other exceptions are not
    // caught here.
    _project_music_file(script);
    return false;
  } catch (const base::ValueError&) {
    return true;
  }
}

std::unique_ptr<MarketingScript> _load_render_script(const std::string& project_id) {
  try {
    return std::make_unique<MarketingScript>(load_project_script(project_id));
  } catch (const std::exception&) {
    // The plan goes on without a script: no effect is checked for currency, the assembly is not
    // tested for a refused music name, and the finishing stages are left out.
    return nullptr;
  }
}

std::map<std::string, bool> _effect_child_currency(const MarketingScript* script, const fs::path& work,
                                                   const std::optional<std::string>& profile,
                                                   const std::string& project_id) {
  std::map<std::string, bool> currency;
  if (!script) return currency;
  // The profile's resolution comes before the script's own, so that an effect is judged at the
  // size the render would use.
  const std::string resolution = _profile_resolution(profile).value_or(script->output_resolution);
  for (const auto& effect : script->effects_tracks) {
    try {
      currency[effect.id] = _effect_artifact_is_current_for_composite(effect, work, resolution, project_id,
                                                                      script->voice, script->source);
    } catch (const std::exception&) {
      // A check that fails counts as "not current", which costs a new render in the plan instead
      // of promising a reuse. The other effects are still examined.
      currency[effect.id] = false;
    }
  }
  return currency;
}

// The finished render of a HyperFrames clip's composition; never starts one.
std::optional<fs::path> _resolve_hyperframes_artifact(const server::models::EffectClipModel& effect) {
  if (!effect.composition || effect.composition->empty()) return std::nullopt;
  try {
    const auto lookups = default_effect_lookups();
    if (!lookups.resolve_hyperframes_render) return std::nullopt;
    auto found = lookups.resolve_hyperframes_render(*effect.composition);
    // A file that exists but is incomplete counts as no render, so its node becomes "blocked" and
    // not "cached".
    if (!found || !r::is_complete_artifact(*found)) return std::nullopt;
    return found;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Apart from "hyperframes_effect", the names returned here index r::BY_NAME to find the artifact's
// paths, so a new one needs an entry there. An effect kind that is not listed is taken as a
// composition.
std::string effect_node_kind(const std::string& kind) {
  if (kind == "voiceover") return "voiceover_audio";
  if (kind == "hyperframes") return "hyperframes_effect";
  if (kind == "talking_head_pip") return "pip";
  if (kind == "lower_third") return "lower_third_effect";
  return "composition_effect";
}

// Holds references to build_cache_plan's locals and is meant for the length of one call only.
struct Finishing {
  const MarketingScript& script;
  const fs::path& project_dir;
  // Relative to the project folder, which is why it is joined to project_dir before files are
  // examined and used alone for the reported path.
  const fs::path& work_root;
  const std::map<std::string, std::string>& exact_keys;
  bool exact;
};

// Walks the finishing stages as a chain in which each enabled stage depends on the last enabled
// one before it. With captions off, upscale 1.0 and interpolate_fps 0, the first two nodes are
// "not_applicable" and final_preview depends directly on "effects". The transcript stands outside
// the chain.
std::vector<ordered_json> _finalization_nodes(const Finishing& f, const std::string& upstream_state) {
  const fs::path work = f.project_dir / f.work_root;
  const auto& s = f.script;
  bool narration = false;
  // One speech effect with text is enough; text made only of white space does not count.
  for (const auto& c : s.effects_tracks)
    if (server::models::is_speech_kind(c.kind) && c.text && !base::trim(*c.text).empty())
      narration = true;
  const std::map<std::string, bool> enabled{{"caption_master", s.captions},
                                            {"post_master", s.upscale > 1.0 || s.interpolate_fps > 0},
                                            {"final_preview", true},
                                            {"transcript", narration}};
  // Even in an exact plan, a stage that has no rebuilt key gets the weaker test for a non-empty
  // claim.
  const auto verdict_of = [&](const std::string& stage, const fs::path& claim) {
    const auto key = f.exact_keys.find(stage);
    if (f.exact && key != f.exact_keys.end()) return _claim_matches(claim, key->second);
    return _claim_state(claim);
  };
  const auto kind = [](const std::string& stage) -> const r::CacheKind& { return r::BY_NAME[stage]; };

  std::vector<ordered_json> nodes;
  std::string previous = "effects";
  // Missing, invalid and blocked upstream work dirties the chain just as stale work does.
  bool dirty = upstream_state != "cached";
  const std::pair<std::string, const char*> stages[] = {{"caption_master", "captioned.master.mkv"},
                                                         {"post_master", "post.master.mkv"},
                                                         {"final_preview", "final.preview.mp4"}};
  for (const auto& [stage, file] : stages) {
    const fs::path artifact = work / file;
    NodeInput in{stage, stage, "not_applicable", previous, forward_slashes(f.work_root / artifact.filename()), artifact};
    if (enabled.at(stage)) {
      in.verdict = verdict_of(stage, kind(stage).claim_path(work));
      in.candidate = _chained_state(dirty, artifact, in.verdict);
      // Goes with the "stale" candidate that dirt has just produced; _node needs both to name the
      // dependency as the cause.
      if (dirty) in.dependency_state = "stale";
      previous = stage;
      // Both variables change only for an enabled stage, so a disabled one passes the dirt and the
      // dependency name through untouched.
      dirty = in.candidate != "cached";
    }
    nodes.push_back(_node(in, f.project_dir));
  }
  const fs::path transcript = work / "transcript.srt";
  NodeInput in{"transcript", "transcript", "not_applicable", "authored narration",
               forward_slashes(f.work_root / "transcript.srt"), transcript};
  if (enabled.at("transcript")) {
    in.verdict = verdict_of("transcript", kind("transcript").claim_path(work));
    // Dirt is fixed at false because the transcript depends on the authored narration, not on the
    // masters: a stale video chain leaves it cached if its own claim holds.
    in.candidate = _chained_state(false, transcript, in.verdict);
  }
  nodes.push_back(_node(in, f.project_dir));
  return nodes;
}

}  // namespace

json resolve_shadow_disagreement(const std::string& legacy_state, const std::string& plan_state,
                                 const std::optional<std::string>& family) {
  // Loads the rollout on each call; compare_legacy_cache_states loads it once for all its nodes.
  return resolve_disagreement(legacy_state, plan_state, family, load_rollout());
}

ordered_json compare_legacy_cache_states(const StatusMap& status, const ordered_json& nodes,
                                         const std::optional<RolloutMap>& rollout_in) {
  const RolloutMap rollout = rollout_in ? *rollout_in : load_rollout();
  // The pointers lead into `nodes`, which must stay unchanged while they are in use. If two nodes
  // share an id, the later one is compared.
  std::map<std::string, const ordered_json*> by_id;
  for (const auto& node : nodes) by_id[node.at("id").get<std::string>()] = &node;
  int64_t compared = 0;
  ordered_json disagreements = ordered_json::array();
  for (const auto& [id, legacy] : status) {
    const auto found = by_id.find(id);
    // A status entry without a node is neither counted nor reported.
    if (found == by_id.end()) continue;
    ++compared;
    const ordered_json& node = *found->second;
    const std::string state = node.value("state", "unknown");
    if (state == legacy) continue;
    std::optional<std::string> family;
    // A null family falls through to the kind. The contains() checks come first because operator[]
    // on a const json is undefined for a key that is not there.
    if (node.contains("family") && node["family"].is_string()) family = node["family"].get<std::string>();
    else if (node.contains("kind")) family = family_for_kind(node["kind"].get<std::string>());
    const json resolution = resolve_disagreement(legacy, state, family, rollout);
    disagreements.push_back(ordered_json{{"id", id},
                                         {"legacy_state", legacy},
                                         {"v2_state", state},
                                         {"v2_reason_code", node.value("reason_code", "unknown")},
                                         {"family", family ? ordered_json(*family) : ordered_json(nullptr)},
                                         {"resolution", resolution["resolution"]},
                                         {"authority", resolution["authority"]},
                                         {"safe_for_execution", resolution["safe_for_execution"]}});
  }
  ordered_json families = ordered_json::object();
  // Lists the rollout of each family, whether or not one of its nodes disagreed.
  for (auto family : CACHE_FAMILIES) families[std::string(family)] = family_status(std::string(family), rollout);
  return ordered_json{{"legacy_version", 1},
                      {"compared_nodes", compared},
                      {"rollout", families},
                      {"disagreements", disagreements}};
}

ordered_json build_cache_plan(const std::string& project_id, const std::optional<std::string>& profile, bool exact) {
  const auto plan_start = Clock::now();
  const auto project = server::projects::load_project(project_id);
  const fs::path project_dir = server::projects::_project_dir(project_id);
  const auto context = r::RenderContext::for_project(project_dir, profile);
  const fs::path& work = context.work_dir();
  const fs::path work_root = work.lexically_relative(project_dir);
  ordered_json validators{{"status_ms", 0}, {"child_currency_ms", 0}, {"aggregate_keys_ms", 0}, {"finalization_ms", 0}};
  const uint64_t digested_before = r::digest_bytes_read();

  const auto validation_start = Clock::now();
  StatusMap status;
  {
    // The surrounding braces bound the timing: the destructor adds the elapsed time at the closing
    // one, before the script is loaded.
    Phase phase(validators, "status_ms");
    status = scene_cache_status("project:" + project_id, project_dir / "assets", work, _profile_resolution(profile));
  }
  // Judged at the resolution the render of this profile works at.
  const auto script = _load_render_script(project_id);
  if (script)
    if (auto resolution = _profile_resolution(profile)) script->output_resolution = *resolution;
  std::map<std::string, bool> currency;
  {
    Phase phase(validators, "child_currency_ms");
    try {
      currency = _effect_child_currency(script.get(), work, profile, project_id);
    } catch (const std::exception&) {
      // An effect without an entry keeps the state that the status gave it.
      currency.clear();
    }
  }

  ordered_json nodes = ordered_json::array();
  const auto status_of = [&](const std::string& id) { return lookup(status, id); };
  bool scenes_dirty = false;
  for (const auto& scene : project.scenes) {
    const std::string& id = server::models::scene_id(scene);
    const auto state = status_of(id);
    // A scene the status does not list compares unequal to "cached" and so dirties the assembly as
    // well.
    scenes_dirty = scenes_dirty || state != std::optional<std::string>("cached");
    const bool talking = server::models::scene_type(scene) == scene_types::TALKING_HEAD;
    // Talking-head segments lie under "work" whatever the profile; other scenes lie in the work
    // folder of the profile.
    const fs::path root = talking ? fs::path("work") : work_root;
    nodes.push_back(_node({id, talking ? "talking_head" : "scene", state.value_or("missing"), nullptr,
                           forward_slashes(root / id / "segment.mp4"), project_dir / root / id / "segment.mp4"},
                          project_dir));
  }

  bool effects_dirty = false;
  for (const auto& effect : project.effects_tracks) {
    std::string candidate = status_of(effect.id).value_or("missing");
    // Currency can only lower a state: "cached" becomes "stale" when the check said no, and any
    // other state stays as it was.
    if (const auto c = currency.find(effect.id); candidate == "cached" && c != currency.end() && !c->second)
      candidate = "stale";
    NodeInput in{effect.id, effect_node_kind(effect.kind), candidate};
    if (in.kind == "hyperframes_effect") {
      const std::string name = effect.composition && !effect.composition->empty() ? *effect.composition : effect.id;
      // A nominal place for the reader. The render found may lie elsewhere; _node examines that
      // file and reports it as external_path when it is outside the project.
      in.path = "hyperframes/" + name + ".mp4";
      const auto found = _resolve_hyperframes_artifact(effect);
      // Replaces the status altogether: a finished render is there or it is not, and the plan does
      // not start one.
      in.candidate = found ? "cached" : "blocked";
      in.artifact = found ? *found : project_dir / in.path;
      in.dependency = effect.composition ? ordered_json(*effect.composition) : ordered_json(nullptr);
    } else {
      const std::string registry_kind = in.kind == "voiceover_audio" ? "voiceover_audio" : in.kind;
      const auto paths = r::BY_NAME[registry_kind].artifact_paths(work, effect.id);
      // The default when no listed path holds a complete file, so that the node still names a
      // place. Otherwise the first complete one wins.
      in.artifact = paths.front();
      for (const auto& p : paths)
        if (r::is_complete_artifact(p)) {
          in.artifact = p;
          break;
        }
      in.path = forward_slashes(in.artifact.lexically_relative(project_dir));
      // A source scene takes precedence over a composition. If the status does not list the
      // dependency, dependency_state stays empty and the dependency does not count as changed.
      const auto dependency = effect.source_scene_id ? effect.source_scene_id : effect.composition;
      if (dependency) {
        in.dependency = *dependency;
        in.dependency_state = status_of(*dependency);
      }
    }
    effects_dirty = effects_dirty || in.candidate != "cached";
    nodes.push_back(_node(in, project_dir));
  }

  for (const auto& track : project.audio_tracks) {
    const auto state = status_of(track.id);
    // Music tracks feed the same flag as scenes, since the assembly mixes both; this loop
    // therefore has to run before the assembly is judged.
    scenes_dirty = scenes_dirty || state != std::optional<std::string>("cached");
    const fs::path artifact = work / ("music_" + track.id + ".wav");
    nodes.push_back(_node({track.id, "music_track", state.value_or("missing"), nullptr,
                           forward_slashes(work_root / artifact.filename()), artifact},
                          project_dir));
  }

  std::optional<std::string> assembly_key, effects_key;
  std::string assembly_state;
  {
    Phase phase(validators, "aggregate_keys_ms");
    assembly_key = or_absent([&] { return _expected_assembly_key(script.get(), project_dir, work, profile); });
    const fs::path artifact = work / "assembled.master.mkv";
    NodeInput in{"assembly", "assembly", "", "scenes and audio inputs", forward_slashes(work_root / "assembled.master.mkv"),
                 artifact, _claim_matches(work / ".assembly_cache_key", assembly_key)};
    // A refused music name outranks everything else: the assembly is "blocked" even when its file
    // and claim fit, and the composite, seeing a state other than "cached", becomes stale.
    in.candidate = script && render_refuses_music(*script) ? "blocked"
                                                            : aggregate_state(scenes_dirty, artifact, in.verdict);
    if (scenes_dirty) in.dependency_state = "stale";
    assembly_state = in.candidate;
    nodes.push_back(_node(in, project_dir));

    // Takes the assembly key, present or absent, so that one has to be built first.
    effects_key = or_absent(
        [&] { return _expected_effects_key(script.get(), project_dir, work, profile, assembly_key); });
  }
  // One effect that is not cached is enough, and so is an assembly in any other state: with all
  // effects cached and the assembly "invalid", the composite is stale even if its own claim
  // matches.
  const bool composite_dirty = assembly_state != "cached" || effects_dirty;
  const fs::path effects_artifact = work / "effects.master.mkv";
  NodeInput composite{"effects", "effects_comp", "", "assembly", forward_slashes(work_root / "effects.master.mkv"),
                      effects_artifact, _claim_matches(work / ".effects_comp_cache_key", effects_key)};
  composite.candidate = aggregate_state(composite_dirty, effects_artifact, composite.verdict);
  if (composite_dirty) composite.dependency_state = "stale";
  nodes.push_back(_node(composite, project_dir));

  // Without a script there is nothing to tell which finishing stages are enabled, so the plan then
  // ends with the composite.
  if (script) {
    Phase phase(validators, "finalization_ms");
    const auto exact_keys =
        exact ? _exact_finalization_keys(script.get(), project_dir, work_root) : std::map<std::string, std::string>{};
    for (auto& node : _finalization_nodes({*script, project_dir, work_root, exact_keys, exact}, composite.candidate))
      nodes.push_back(std::move(node));
  }
  // Taken before the legacy comparison and the fingerprint, whose time therefore shows only in
  // planning_ms.
  const int64_t validation_ms = elapsed_ms(validation_start);

  ordered_json shadow = compare_legacy_cache_states(status, nodes);
  const std::string fingerprint = r::render_input_fingerprint(
      project, r::RenderRequest(project_id, r::RenderPass::final, {}, false, profile));

  int64_t reusable = 0, read_on_miss = 0;
  for (const auto& node : nodes) {
    reusable += node["reusable_bytes"].get<int64_t>();
    const std::string state = node["state"];
    // Counts files that exist but would not be reused: a stale node of 500 bytes adds 500, while a
    // missing one with no file adds nothing, as its size is null.
    if (state != "cached" && state != "blocked" && state != "not_applicable" && node["size_bytes"].is_number())
      read_on_miss += node["size_bytes"].get<int64_t>();
  }
  // The counter is unsigned, so the comparison below guards the subtraction: going from 15 to 10
  // would otherwise wrap to a huge number where 0 is reported.
  const uint64_t digested_after = r::digest_bytes_read();
  ordered_json metrics{{"planning_ms", elapsed_ms(plan_start)},
                       {"validation_ms", validation_ms},
                       {"validators", validators},
                       {"bytes_digested", digested_after > digested_before ? digested_after - digested_before : 0},
                       {"bytes_reusable", reusable},
                       {"bytes_read_on_miss", read_on_miss}};
  return ordered_json{{"version", 1},
                      {"project_id", project_id},
                      {"profile", profile ? ordered_json(*profile) : ordered_json(nullptr)},
                      {"exact", exact},
                      {"work_dir", work.string()},
                      {"input_fingerprint", fingerprint},
                      {"metrics", metrics},
                      {"shadow", shadow},
                      {"nodes", nodes}};
}

}  // namespace marketing
