/*
 * Asks the assistant engine for new words for voice clips and stages each answer as a proposal.
 * The runner takes its requests in order: it builds a reference text around the clip, sends the
 * request, applies the narration text policy to the answer and stages the result, so a proposal
 * exists only when the earlier steps passed. The steps report bad input by throwing, and the
 * runner turns that into a log line and an entry in the progress record. That record is the state
 * shared with other threads and lives in one process-wide registry.
 */
#include "jobs/campaign/narration_rewrite.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "base/json_text.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "marketing/hyperframes/generate_context.h"
#include "server/connections/assistant_client.h"
#include "server/connections/peer_transport.h"
#include "server/nimbrel_proposals_store.h"
#include "jobs/campaign/compile.h"
#include "jobs/campaign/progress.h"
#include "server/timing/narration_fit.h"

namespace jobs::campaign::narration_rewrite {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using marketing::hyperframes::code_point_length;

// The static is built on the first call and then shared by the runner and get_progress, so both
// see the same records for as long as the process lives.
ProgressRegistry& progress() {
  static ProgressRegistry registry;
  return registry;
}

std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Cuts to whole seconds and has no hours part: 75.9 gives "01:15" and 3725 gives "62:05".
// Negative, infinite and NaN times read "00:00"; casting the last two to long would be undefined.
std::string mm_ss(double seconds) {
  long whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long>(seconds) : 0;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02ld:%02ld", whole / 60, whole % 60);
  return buffer;
}

std::string one_decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", base::round_half_even(value, 1));
  return buffer;
}

double required_number(const json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_number()) throw std::invalid_argument(std::string("request has no ") + key);
  return it->get<double>();
}

std::string truncated(const std::string& text, size_t count) {
  return server::connections::peer_transport::first_chars(text, count);
}

// Must run after rewrite_request has accepted the same request: the three seconds and the text are
// indexed here without a check, and operator[] on a const object has no defined result for a
// missing key.
ordered_json staged_proposal(const json& request, const std::string& clip_id, const RewriteOutcome& outcome,
                             const std::string& proposed) {
  const double visual = request["visual_seconds"].get<double>();
  const double speech = request["speech_seconds"].get<double>();
  const double target = request["target_speech_seconds"].get<double>();
  const std::string title = (text_of(request, "mode") == "expand" ? "Fill the " : "Fit inside the ") +
                            one_decimal(visual) + "s of picture";
  std::string summary = base::float_repr(speech) + "s of speech \xE2\x86\x92 ~" + one_decimal(outcome.estimated_seconds) +
                        "s (target " + one_decimal(target) + "s)";
  if (!outcome.in_band) summary += " -- still outside the tail band";
  return {{"kind", PROPOSAL_KIND},
          {"targetType", PROPOSAL_TARGET_TYPE},
          {"targetId", clip_id},
          {"origin", "nimbrel"},
          {"title", title},
          {"summary", summary},
          {"payload",
           {{"original", request["text"]},
            {"proposed", proposed},
            {"target_seconds", request["target_speech_seconds"]},
            {"estimated_seconds", outcome.estimated_seconds},
            {"in_band", outcome.in_band},
            {"facts_kept", outcome.facts_kept},
            {"task_compliant", outcome.task_compliant},
            {"proposed_speed", outcome.proposed_speed},
            {"generated_by", outcome.generated_by},
            {"attempts", outcome.attempts}}}};
}

}  // namespace

// Collects in two passes, scenes and then clips, and sorts at the end. Only the second pass can
// mark a target, because the proposals point at effect clips.
std::vector<ScriptLine> script_lines(const json& scenes, const json& effects, const std::string& target_id) {
  std::vector<ScriptLine> lines;
  if (scenes.is_array()) {
    const auto starts = server::timing::_resolve_starts(scenes);
    for (const auto& scene : scenes) {
      if (!scene.is_object()) continue;
      std::string type = text_of(scene, "type");
      if (type.empty()) type = "scene";
      double start = 0;
      if (auto own = scene.find("start"); own != scene.end() && own->is_number()) {
        start = own->get<double>();
      } else if (auto it = starts.find(text_of(scene, "id")); it != starts.end()) {
        start = it->second;
      }
      if (auto text = base::trim(text_of(scene, "text")); !text.empty()) lines.push_back({start, type + " (on camera)", text});
      if (auto beats = scene.find("beats"); beats != scene.end() && beats->is_array()) {
        // Beats carry durations, not starts, so the cursor adds them up: a scene at 10 with beats
        // of 2 and 3 seconds puts them at 10 and 12. A beat without text still moves the cursor,
        // else the later ones would be listed too early.
        double cursor = start;
        for (const auto& beat : *beats) {
          if (!beat.is_object()) continue;
          if (auto text = base::trim(text_of(beat, "text")); !text.empty())
            lines.push_back({cursor, type + " beat (on screen)", text});
          if (auto d = beat.find("duration"); d != beat.end() && d->is_number()) cursor += d->get<double>();
        }
      }
      if (auto text = base::trim(text_of(scene, "caption")); !text.empty())
        lines.push_back({start, type + " caption (on screen)", text});
      if (auto text = base::trim(text_of(scene, "tagline")); !text.empty())
        lines.push_back({start, type + " (on screen)", text});
    }
  }
  if (effects.is_array()) {
    for (const auto& clip : effects) {
      if (!clip.is_object()) continue;
      const std::string kind = text_of(clip, "kind");
      if (std::find(server::timing::VOICE_EFFECT_KINDS.begin(), server::timing::VOICE_EFFECT_KINDS.end(), kind) ==
          server::timing::VOICE_EFFECT_KINDS.end())
        continue;
      const std::string text = base::trim(text_of(clip, "text"));
      const bool is_target = clip.contains("id") && clip["id"] == target_id;
      // An empty clip is dropped unless it is the target, which stays as "(empty)" so that the
      // context still shows where the new words go.
      if (text.empty() && !is_target) continue;
      double at = clip.contains("start") && clip["start"].is_number() ? clip["start"].get<double>() : 0;
      lines.push_back({at, kind == "voiceover" ? "voiceover" : "presenter PiP", text.empty() ? "(empty)" : text,
                       is_target});
    }
  }
  // The stable sort is what keeps scenes ahead of clips at equal times, since they were pushed
  // first; std::sort gives no such promise.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  return lines;
}

std::string build_context(const std::string& project_name, const std::optional<std::string>& product,
                          const json& scenes, const json& effects, const std::string& target_id,
                          const std::optional<std::string>& storyboard, const std::optional<std::string>& brand_voice) {
  std::string context = "# Project: " + project_name + "\n";
  if (product && !product->empty()) context += "Product: " + *product + "\n";
  context += "\n## Script (timeline order -- rewrite only the line flagged as the target)\n";
  bool first = true;
  for (const auto& line : script_lines(scenes, effects, target_id)) {
    context += (first ? "" : "\n") + ("[" + mm_ss(line.at) + "] " + line.label + ": " + line.text);
    if (line.is_target) context += "   >>> TARGET";
    first = false;
  }
  // Signed, because the script has not been cut at this point and may already exceed the limit; an
  // unsigned difference would wrap to a huge room.
  long long room = static_cast<long long>(CONTEXT_MAX_CHARS) - static_cast<long long>(code_point_length(context));
  const std::pair<const char*, const std::optional<std::string>*> sections[] = {
      {"Brand voice (design.md)", &brand_voice}, {"Storyboard", &storyboard}};
  for (const auto& [title, text] : sections) {
    if (!*text || base::trim(**text).empty()) continue;
    const std::string heading = std::string("\n\n## ") + title + "\n";
    const auto heading_length = static_cast<long long>(code_point_length(heading));
    if (room <= heading_length) continue;
    const long long available = room - heading_length;
    std::string body = **text;
    // The ellipsis takes one code point of the room: with 100 available, a body of 250 becomes 99
    // plus the ellipsis, and the room drops to 0.
    if (static_cast<long long>(code_point_length(body)) > available)
      body = truncated(body, static_cast<size_t>(available - 1)) + "\xE2\x80\xA6";
    context += heading + body;
    room -= heading_length + static_cast<long long>(code_point_length(body));
  }
  // Takes effect only when the header and script alone pass the limit, as the sections never take
  // more than their room.
  return truncated(context, CONTEXT_MAX_CHARS);
}

RewriteOutcome rewrite_request(const json& request, const std::string& context,
                               const std::optional<server::timing::VoiceTiming>& timing, const RewriteCall& call) {
  auto text = request.find("text");
  if (text == request.end() || !text->is_string()) throw std::invalid_argument("request has no text");
  const double target = required_number(request, "target_speech_seconds");
  const double visual = required_number(request, "visual_seconds");
  const double speech = required_number(request, "speech_seconds");
  const double per_char =
      timing && timing->seconds_per_char > 0 ? timing->seconds_per_char : server::timing::DEFAULT_SECONDS_PER_CHAR;
  // The mode is derived from the seconds, not read from the request: a target of 6.0 against 4.5
  // seconds of speech is "expand", and equal values count as "shrink".
  json body = {{"text", *text},
               {"mode", target > speech ? "expand" : "shrink"},
               {"visualSeconds", visual},
               {"secondsPerChar", per_char},
               {"requiredFacts", required_facts(text->get<std::string>())},
               {"context", context},
               {"kind", text_of(request, "kind") == "talking_head_pip" ? "talking_head_pip" : "voiceover"}};
  if (auto speed = request.find("speed"); speed != request.end() && !speed->is_null()) body["speed"] = *speed;
  if (auto provider = request.find("provider"); provider != request.end() && !provider->is_null())
    body["provider"] = *provider;
  // An empty std::function selects the assistant client with its 300-second limit; a call that is
  // passed in replaces it whole, timeout included.
  const json answer = call ? call(body) : server::connections::assistant_client::_ostrevan_rewrite(body, REWRITE_TIMEOUT_SECONDS);

  // Gives null for a missing key, so the type tests below cover absent and mistyped members alike.
  // An answer that is no object has no members to find and fails on its text.
  auto member = [&answer](const char* key) {
    auto it = answer.find(key);
    return it == answer.end() ? json() : *it;
  };
  const json new_text = member("text"), estimated = member("estimatedSeconds"), in_band = member("inBand");
  if (!new_text.is_string()) throw std::invalid_argument("rewrite answer has no text");
  if (!estimated.is_number()) throw std::invalid_argument("rewrite answer has no estimatedSeconds");
  if (!in_band.is_boolean()) throw std::invalid_argument("rewrite answer has no inBand");
  RewriteOutcome outcome;
  outcome.text = new_text.get<std::string>();
  outcome.estimated_seconds = base::round_half_even(estimated.get<double>(), 3);
  outcome.in_band = in_band.get<bool>();
  // From here on the members are optional: a missing or mistyped one leaves a default in place, so
  // an answer without factsKept counts as having kept them. proposedSpeed is taken whatever its
  // type.
  const json by = member("generatedBy");
  outcome.generated_by = by.is_string() && !by.get<std::string>().empty() ? by.get<std::string>() : "local:unknown";
  if (const json attempts = member("attempts"); attempts.is_number_integer()) outcome.attempts = attempts.get<int64_t>();
  outcome.proposed_speed = member("proposedSpeed");
  if (const json kept = member("factsKept"); kept.is_boolean()) outcome.facts_kept = kept.get<bool>();
  if (const json compliant = member("taskCompliant"); compliant.is_boolean())
    outcome.task_compliant = compliant.get<bool>();
  return outcome;
}

void run_narration_rewrites(const std::string& project_id, const json& requests, const std::string& project_name,
                            const std::optional<std::string>& product, const json& scenes, const json& effects,
                            const std::optional<std::string>& storyboard, const std::optional<std::string>& brand_voice,
                            const TimingLookup& timing, const RewriteCall& call) {
  const size_t total = requests.is_array() ? requests.size() : 0;
  progress().start(project_id, {{"status", "running"}, {"done", 0}, {"total", total}});
  for (size_t i = 0; i < total; ++i) {
    const json& request = requests[i];
    // Declared outside the try so that the handler can name the clip; it is still empty when the
    // request was no object.
    std::string clip_id;
    try {
      if (!request.is_object()) throw std::invalid_argument("rewrite request is not an object");
      const json id = request.contains("clip_id") ? request["clip_id"] : json();
      clip_id = id.is_string() ? id.get<std::string>() : id.dump();
      std::optional<server::timing::VoiceTiming> voice_timing;
      if (timing) {
        const json voice = request.contains("voice") ? request["voice"] : json();
        voice_timing = timing(voice.is_string() ? std::optional<std::string>(voice.get<std::string>()) : std::nullopt);
      }
      const std::string context =
          build_context(project_name, product, scenes, effects, clip_id, storyboard, brand_voice);
      const RewriteOutcome outcome = rewrite_request(request, context, voice_timing, call);
      // The null result means that the fixes raise no warnings; the cleaned words, not the
      // engine's own, are what gets staged.
      const std::string proposed = _apply_narration_text_policy(outcome.text, nullptr, std::nullopt, std::nullopt);
      server::nimbrel_proposals_store::stage_proposal(staged_proposal(request, clip_id, outcome, proposed));
    } catch (const std::exception& e) {
      base::log::get("quorvane.narration_rewrite")
          ->warn("narration_rewrite_failed project={} clip={} error={}", project_id, clip_id, e.what());
      // The registry holds its non-recursive mutex while the lambda runs, so the lambda must not
      // call the registry again.
      progress().update(project_id, [&](json& record) {
        // The starting record has no errors member; operator[] adds it as null and push_back turns
        // null into an array, so readers find it only after a failure.
        record["errors"].push_back({{"clip_id", clip_id}, {"error", e.what()}});
      });
    }
    // Stands outside the try, so a failed request counts too and done still reaches total.
    progress().update(project_id, [](json& record) { record["done"] = record["done"].get<int64_t>() + 1; });
  }
  // Says only that the run is over; whether lines failed is read from errors.
  progress().update(project_id, [](json& record) { record["status"] = "done"; });
}

std::optional<json> get_progress(const std::string& project_id) { return progress().get(project_id); }

}  // namespace jobs::campaign::narration_rewrite
