/*
 * Turns text into an expected speaking time by multiplying its speakable characters by a per-voice
 * rate, dividing by the clamped speed and adding pauses between sentences. The rate comes from a
 * calibration lookup, where both for_voice overloads feed one shared search through a small
 * adapter. Whole text is first split into sentences and then follows the same path as text that
 * arrives already split.
 */
#include "server/timing/speech_estimate.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "domain/timeline/cadence.h"
#include "domain/timeline/fields.h"
#include "server/models/catalog.h"
#include "server/timing/text_policy.h"
#include "server/timing/unicode_text.h"

namespace server::timing {

namespace {

namespace fields = domain::timeline::fields;

// What the lookup reads of one calibration entry.
struct EntryView {
  std::string id;  // folded
  std::optional<double> seconds_per_char;
  int64_t char_sample_count = 0;
};

// The view turns an entry of either source into an EntryView, so the matching rules live here
// once. The voice "anna warm" matches an entry "anna", and list order decides: an earlier "anna"
// also claims "anna2".
template <typename Entries, typename View>
VoiceTiming pick(const std::optional<std::string>& voice, const Entries& entries, View&& view) {
  if (!voice) return {};
  std::string wanted = detail::fold_name(*voice);
  if (wanted.empty()) return {};
  for (const auto& entry : entries) {
    EntryView e = view(entry);
    // An empty id is a prefix of any name and would capture the lookup.
    if (e.id.empty()) continue;
    if (wanted.compare(0, e.id.size(), e.id) != 0) continue;  // neither equal nor a prefix
    // The negated test also rejects NaN. A matching entry without a usable rate ends the search
    // instead of letting a later entry answer.
    if (!e.seconds_per_char || !(*e.seconds_per_char > 0)) return {};
    return VoiceTiming{*e.seconds_per_char, e.char_sample_count};
  }
  return {};
}

double rate_of(const VoiceTiming& timing) {
  return timing.seconds_per_char > 0 ? timing.seconds_per_char : DEFAULT_SECONDS_PER_CHAR;
}

double utterance_seconds(int64_t chars, const VoiceTiming& timing, std::optional<double> speed) {
  if (chars == 0) return 0.0;
  return rate_of(timing) * static_cast<double>(chars) / clamp_speed(speed);
}

}  // namespace

VoiceTiming VoiceTiming::for_voice(const std::optional<std::string>& voice,
                                   const std::vector<models::CalibrationEntry>& entries) {
  return pick(voice, entries, [](const models::CalibrationEntry& e) {
    return EntryView{detail::fold_name(e.voice_id), e.seconds_per_char, e.char_sample_count};
  });
}

VoiceTiming VoiceTiming::for_voice(const std::optional<std::string>& voice, const nlohmann::json& entries) {
  return pick(voice, fields::list(entries), [](const nlohmann::json& e) {
    EntryView v;
    v.id = detail::fold_name(fields::text(fields::get(e, "voice_id")));
    if (const auto* spc = fields::get(e, "seconds_per_char")) v.seconds_per_char = fields::to_number(*spc);
    if (const auto* n = fields::get(e, "char_sample_count"))
      v.char_sample_count = static_cast<int64_t>(fields::to_number(*n).value_or(0.0));
    return v;
  });
}

double clamp_speed(std::optional<double> speed) {
  double s = speed.value_or(1.0);
  // Must come before the clamp, which would pass NaN through.
  if (!(s == s)) s = 1.0;  // NaN: no usable speed
  return base::round_half_even(std::clamp(s, MIN_SPEED, MAX_SPEED), 2);
}

double estimate_utterance_seconds(std::string_view text, const VoiceTiming& timing, std::optional<double> speed) {
  return utterance_seconds(count_speakable_chars(text), timing, speed);
}

double estimate_clip_seconds(const std::vector<std::string>& sentences, const VoiceTiming& timing,
                             std::optional<double> speed) {
  double total = 0.0;
  int spoken = 0;
  for (const auto& sentence : sentences) {
    int64_t chars = count_speakable_chars(sentence);
    if (chars == 0) continue;  // punctuation alone is not spoken and adds no pause
    total += utterance_seconds(chars, timing, speed);
    ++spoken;
  }
  if (spoken == 0) return 0.0;
  // Pauses are not scaled by speed. Spoken sentences of 50 and 100 characters at the default rate
  // and speed 1.0 give 4.56 + 9.12 + 0.12 = 13.8 s.
  return total + SENTENCE_PAUSE_SECONDS * (spoken - 1);
}

double estimate_speech_seconds(std::string_view text, const VoiceTiming& timing, std::optional<double> speed) {
  if (text.empty()) return 0.0;
  std::vector<std::string> sentences;
  try {
    sentences = domain::timeline::split_sentences(std::string(text));
  } catch (const std::exception&) {
    // If splitting throws, the text counts as one sentence, so the estimate survives but has no
    // pauses.
    sentences = {std::string(text)};
  }
  return estimate_clip_seconds(sentences, timing, speed);
}

}  // namespace server::timing
