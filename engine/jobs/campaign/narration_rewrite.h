#pragma once
// Narration rewrites: a voice clip whose picture cannot move and whose speech
// still misses the picture gets a proposal of new words from the assistant
// engine, which the editor offers under the clip. The engine's answer is
// staged, never written into the clip. Lengths count Unicode code points.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/copy_naturalization.h"
#include "server/timing/speech_estimate.h"

namespace jobs::campaign::narration_rewrite {

inline constexpr size_t CONTEXT_MAX_CHARS = 20000;
inline constexpr double REWRITE_TIMEOUT_SECONDS = 300.0;
inline constexpr const char* PROPOSAL_KIND = "narration.rewrite";
inline constexpr const char* PROPOSAL_TARGET_TYPE = "effect";

struct ScriptLine {
  double at = 0;
  std::string label;
  std::string text;
  bool is_target = false;
};

struct RewriteOutcome {
  std::string text;
  double estimated_seconds = 0;  // 3 decimals
  bool in_band = false;
  std::string generated_by;
  int64_t attempts = 1;
  nlohmann::json proposed_speed;  // null by default
  bool facts_kept = true;
  bool task_compliant = true;
};

// The rewrite call: request body to answer object. Throws on any failure.
using RewriteCall = std::function<nlohmann::json(const nlohmann::json& body)>;
// The timing of a voice (null voice included).
using TimingLookup = std::function<server::timing::VoiceTiming(const std::optional<std::string>& voice)>;

// The facts a rewrite must keep (one definition, shared with copy
// naturalisation).
using server::copy_naturalization::required_facts;

// The spoken and shown lines of the timeline (scene text, beats, captions,
// taglines, voice clips) sorted by time; equal times keep scenes first.
std::vector<ScriptLine> script_lines(const nlohmann::json& scenes, const nlohmann::json& effects,
                                     const std::string& target_id);

// The reference context: header, the whole script with the target marked,
// then brand voice and storyboard cut to what room is left; at most 20,000
// code points.
std::string build_context(const std::string& project_name, const std::optional<std::string>& product,
                          const nlohmann::json& scenes, const nlohmann::json& effects, const std::string& target_id,
                          const std::optional<std::string>& storyboard, const std::optional<std::string>& brand_voice);

// One request sent and its answer mapped. Throws std::invalid_argument for a
// request without text or its seconds, and for an answer without (or with a
// wrongly typed) text, estimatedSeconds or inBand; passes the call's errors.
RewriteOutcome rewrite_request(const nlohmann::json& request, const std::string& context,
                               const std::optional<server::timing::VoiceTiming>& timing, const RewriteCall& call = {});

// Stages one "narration.rewrite" proposal per request, best effort: a failing
// line is logged at WARNING and recorded in the progress record's errors.
void run_narration_rewrites(const std::string& project_id, const nlohmann::json& requests,
                            const std::string& project_name, const std::optional<std::string>& product,
                            const nlohmann::json& scenes, const nlohmann::json& effects,
                            const std::optional<std::string>& storyboard,
                            const std::optional<std::string>& brand_voice, const TimingLookup& timing = {},
                            const RewriteCall& call = {});

// A copy of the project's progress record, or nullopt.
std::optional<nlohmann::json> get_progress(const std::string& project_id);

}  // namespace jobs::campaign::narration_rewrite
