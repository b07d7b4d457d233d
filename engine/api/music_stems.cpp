/*
 * Renders a track's lanes one take at a time, swaps a lane's takes, and mixes the lanes into the
 * track's current audio. The one-lane route and the batch route both go through _render_stem,
 * which works from a track read beforehand and stores its result through update_track, finding the
 * lane again by id because the row may have changed during the render. A lane moves from
 * "generating" to "ready" or "error", and exceptions from the generator are left to the handlers
 * to record. Both ways of mixing end in make_mix_current, so a batch mix and a plain mix leave the
 * row in the same shape.
 */
#include "api/music_stems.h"

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "server/music/music_dsp.h"
#include "server/music/music_errors.h"
#include "server/music/music_gen.h"
#include "api/music_routes.h"
#include "server/music/music_runs.h"
#include "server/music_store.h"
#include "tessarine_shared/http_error.h"

namespace api::music {

using nlohmann::json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

namespace {

constexpr const char* NO_OUTPUT = "Stem generation returned no output";

// Returns a pointer into `record`, good only while its stems array is neither resized nor
// replaced. A missing "stems" is inserted as null by the lookup and then counts as no lane. The
// first lane with the id wins, and an id that is not a string matches nothing.
json* find_lane(json& record, const std::string& stem_id) {
  json& stems = record["stems"];
  if (!stems.is_array()) return nullptr;
  for (auto& lane : stems)
    if (lane.is_object() && lane.value("id", json(nullptr)) == stem_id) return &lane;
  return nullptr;
}

// Sets `fields` on lane `stem_id` of the row as read again, so edits of
// other lanes and fields stored meanwhile stay; returns the stored track.
json write_lane(const std::string& track_id, const std::string& stem_id, const json& fields,
                const std::function<void(json&)>& also = {}) {
  return server::music::update_track(track_id, [&](json& record) {
    if (json* lane = find_lane(record, stem_id))
      for (auto it = fields.begin(); it != fields.end(); ++it) (*lane)[it.key()] = *it;
    // Runs even when the lane is gone, so a message meant for the track is still stored.
    if (also) also(record);
  });
}

// Zero, a missing key and a non-number all count as not set. A negative number does come back, and
// _render_stem refuses it by its range check instead of replacing it with a default.
std::optional<double> positive(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number() || it->get<double>() == 0) return std::nullopt;
  return it->get<double>();
}

// Serves tracks as well as lanes. Missing, null and non-string values all become "", so callers
// need one emptiness test.
std::string lane_text(const json& object, const char* key) {
  const json v = object.is_object() ? object.value(key, json(nullptr)) : json(nullptr);
  return v.is_string() ? v.get<std::string>() : "";
}

// The lane's own prompt wins over the track's, and a fixed phrase stands in when both are empty.
// Type, genre, tempo, key and things to avoid are then added as text, the last two only when they
// are set.
std::string stem_prompt(const json& track, const json& lane) {
  std::string prompt = lane_text(lane, "prompt");
  if (prompt.empty()) prompt = lane_text(track, "prompt");
  if (prompt.empty()) prompt = "instrumental music stem";
  const std::string type = lane_text(lane, "type").empty() ? "music" : lane_text(lane, "type");
  const json bpm = track.value("bpm", json(nullptr));
  // With type "bass" and genre "ambient" this adds ". Isolated bass stem for a larger composition,
  // ambient at ", followed by the tempo.
  prompt += ". Isolated " + type + " stem for a larger composition, " + lane_text(track, "genre") + " at " +
            (bpm.is_null() ? "" : server::music::number_text(bpm)) + " bpm";
  if (const std::string key = server::music::_key_descriptor(track); !key.empty()) prompt += ", in the key of " + key;
  prompt += ", clean production, no vocals. Keep timing stable and leave headroom for mixing";
  if (const std::string avoid = lane_text(track, "avoid"); !avoid.empty()) prompt += ". Avoid: " + avoid;
  return prompt;
}

// Keeps the last MAX_STEM_ALTERNATES entries.
void keep_last(json& alternates) {
  while (alternates.size() > MAX_STEM_ALTERNATES) alternates.erase(alternates.begin());
}

// The lane's current take as an alternate entry; "prev" when it had no id.
json current_take(const json& lane) {
  const std::string take_id = lane_text(lane, "take_id");
  const std::string generated = lane_text(lane, "generated_at");
  // The lookup of "file_path" on a const object needs the key to be present, so callers test
  // has_file first.
  return {{"id", take_id.empty() ? "prev" : take_id}, {"file_path", lane["file_path"]}, {"created_at", generated}};
}

bool has_file(const json& lane) { return !lane_text(lane, "file_path").empty(); }

// Gives a copy, so a caller that changes the list must write it back to the lane.
json alternates_of(const json& lane) {
  const json list = lane.value("alternates", json::array());
  return list.is_array() ? list : json::array();
}

}  // namespace

// Base 5 with key "ab" gives 1 × 97 + 2 × 98 = 293, then 298. Base -300 with the same key gives
// -7, which the last line lifts to 2147483640.
std::optional<int64_t> _stable_seed(std::optional<int64_t> base, const std::string& key) {
  if (!base) return std::nullopt;
  constexpr int64_t MODULUS = 2147483647;
  int64_t sum = 0;
  int64_t position = 0;
  // Code points, so a key's non-ASCII characters count once each.
  for (size_t i = 0; i < key.size();) {
    const unsigned char lead = key[i];
    // The lead byte tells how many continuation bytes follow, and the mask keeps its payload bits.
    // For "é" (C3 A9) one byte follows: 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 is 233. The bound on i
    // + k stops a sequence cut off at the key's end from reading past it.
    const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    int64_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < key.size(); ++k) cp = (cp << 6) | (key[i + k] & 0x3F);
    i += extra + 1;
    // Reducing at each step keeps the sum below the modulus, so a long key cannot overflow it.
    sum = (sum + ++position * cp) % MODULUS;
  }
  // The base is reduced before the addition, so a base near the int64 limits cannot overflow. The
  // remainder takes the sign of the base, hence the correction below.
  const int64_t r = (*base % MODULUS + sum) % MODULUS;
  return r < 0 ? r + MODULUS : r;
}

// All checks run before the first write, so a refused request leaves the lane's status as it was.
// Prompt, duration, seed and model come from `track` as passed in, while the result goes into the
// row as it stands after the render. The answer is a null value when the lane was removed in the
// meantime.
json _render_stem(const json& track, const std::string& stem_id, bool save_as_alternate) {
  // find_lane needs a mutable record and may insert "stems", so it gets a copy.
  json copy = track;
  const json* found = find_lane(copy, stem_id);
  if (!found) throw HttpError(404, "Stem not found");
  const json lane = *found;
  if (!server::music::music_gen::available())
    throw HttpError(400, "videopost conda env not found - cannot generate music");
  // The lane's duration comes first, then the track's, then 18 seconds. A lane with 0 in a track
  // of 45 renders 45 seconds, and a lane with -5 is refused below.
  double duration = positive(lane, "duration").value_or(positive(track, "duration").value_or(18.0));
  if (duration < 1 || duration > 300) throw HttpError(400, "Stem duration must be between 1 and 300 seconds");
  const json guidance_value = track.value("guidance_scale", json(nullptr));
  const double guidance = guidance_value.is_number() ? guidance_value.get<double>() : 3.0;
  // Written as a negation so that NaN would be refused too.
  if (!(guidance > 0)) throw HttpError(400, "Guidance scale must be greater than 0");

  const std::string track_id = track["id"].get<std::string>();
  const std::string take_id = server::music::new_short_id();
  const fs::path output = server::music::_stem_output_path(track_id, stem_id, take_id);
  write_lane(track_id, stem_id, {{"status", "generating"}});

  const json seed = track.value("seed", json(nullptr));
  server::music::music_gen::GenerateArgs args;
  args.prompt = stem_prompt(track, lane);
  args.duration = duration;
  args.output_path = output;
  args.model = lane_text(track, "model").empty() ? server::music::DEFAULT_MUSICGEN_MODEL : lane_text(track, "model");
  // The take id is part of the key, so rendering the lane again under the same track seed derives
  // the seed from a different key. A track seed that is not an integer counts as none.
  args.seed = _stable_seed(seed.is_number_integer() ? std::optional<int64_t>(seed.get<int64_t>()) : std::nullopt,
                           stem_id + ":" + take_id);
  args.guidance_scale = guidance;
  args.raise_on_error = true;
  // An exception from here leaves this function with the lane still "generating". Only an empty
  // result is marked as an error below.
  const auto result = server::music::music_gen::generate_music(args);
  if (!result) {
    write_lane(track_id, stem_id, {{"status", "error"}});
    throw HttpError(500, NO_OUTPUT);
  }

  json stored_lane;
  server::music::update_track(track_id, [&](json& record) {
    json* current = find_lane(record, stem_id);
    // The lane was deleted during the render: nothing is stored, and stored_lane stays null.
    if (!current) return;
    json& now_lane = *current;
    const json take = {{"id", take_id}, {"file_path", result->string()}, {"created_at", server::music::_now()}};
    json alternates = alternates_of(now_lane);
    if (save_as_alternate) {
      alternates.push_back(take);
      // A lane without a file also takes the alternate as its current audio, while the take stays
      // listed among the alternates.
      if (!has_file(now_lane)) {
        now_lane["file_path"] = take["file_path"];
        now_lane["generated_at"] = take["created_at"];
      }
    } else {
      // The current take has to be saved among the alternates before the next lines overwrite its
      // path, time and id.
      if (has_file(now_lane)) alternates.push_back(current_take(now_lane));
      now_lane["file_path"] = take["file_path"];
      now_lane["generated_at"] = take["created_at"];
      now_lane["take_id"] = take_id;
    }
    // New entries go to the back, so a fifth one pushes out the oldest. Only the entry is dropped
    // here; its audio file is not touched.
    keep_last(alternates);
    now_lane["alternates"] = alternates;
    now_lane["status"] = "ready";
    // Copied inside the callback, because now_lane refers into a record that belongs to the
    // update.
    stored_lane = now_lane;
  });
  return stored_lane;
}

namespace {

// Only a JSON true switches the flag on; 1 and "true" count as false.
bool body_flag(const json& body, const char* key) {
  const json v = body.value(key, json(false));
  return v.is_boolean() ? v.get<bool>() : false;
}

// An HttpError may carry structured detail instead of text, which is dumped as JSON so that the
// message is a string in either case.
std::string failure_message(const std::exception& e) {
  if (const auto* http = dynamic_cast<const HttpError*>(&e))
    return http->detail().is_string() ? http->detail().get<std::string>() : http->detail().dump();
  return e.what();
}

Response generate_stem(Request& request) {
  const std::string id = request.path_param("track_id");
  const std::string stem_id = request.path_param("stem_id");
  const json body = optional_body_object(request);
  const json track = server::music::_read(id);
  json lane;
  try {
    lane = _render_stem(track, stem_id, body_flag(body, "save_as_alternate"));
  } catch (const HttpError&) {
    // These errors carry their own answer. The handlers for them must stand before the one for
    // std::exception, which would turn a 404 or 400 into a 500.
    throw;
  } catch (const server::music::MusicError&) {
    throw;
  } catch (const std::exception& e) {
    const std::string message = e.what();
    // Lane and track get the message in one update, so a reader does not find one without the
    // other.
    write_lane(id, stem_id, {{"status", "error"}, {"error", message}},
               [&](json& record) { record["error"] = message; });
    throw HttpError(500, message);
  }
  const json stored = server::music::_read(id);
  return tessarine_shared::json_response(
      json{{"status", "ready"}, {"id", id}, {"stem", lane}, {"stems", stored["stems"]}});
}

// Swaps the chosen alternate with the current take. With alternates a and b and current take c,
// choosing a leaves b and c as alternates and a as current. Both refusals come before the lane is
// changed.
Response select_alternate(Request& request) {
  const std::string id = request.path_param("track_id");
  const std::string stem_id = request.path_param("stem_id");
  const std::string alt_id = request.path_param("alt_id");
  server::music::_read(id);
  json chosen_lane;
  server::music::update_track(id, [&](json& record) {
    json* lane = find_lane(record, stem_id);
    if (!lane) throw HttpError(404, "Stem not found");
    json alternates = alternates_of(*lane);
    auto it = std::find_if(alternates.begin(), alternates.end(),
                           [&](const json& take) { return take.is_object() && take.value("id", json()) == alt_id; });
    if (it == alternates.end()) throw HttpError(404, "Alternate not found");
    // Copied first, because erasing invalidates the iterator.
    const json take = *it;
    alternates.erase(it);
    // The chosen entry is already out of the list, so putting the current take back does not make
    // a full list of four longer.
    if (has_file(*lane)) alternates.push_back(current_take(*lane));
    keep_last(alternates);
    const std::string created = lane_text(take, "created_at");
    (*lane)["alternates"] = alternates;
    (*lane)["file_path"] = take.value("file_path", json(nullptr));
    (*lane)["generated_at"] = created.empty() ? server::music::_now() : created;
    (*lane)["take_id"] = alt_id;
    (*lane)["status"] = "ready";
    chosen_lane = *lane;
  });
  return tessarine_shared::json_response(chosen_lane);
}

// Makes the mix file the track's current audio with its report entry.
json make_mix_current(const std::string& id, const fs::path& mix, bool from_batch) {
  return server::music::update_track(id, [&](json& record) {
    json entry = {{"created_at", server::music::_now()},
                  {"file_path", mix.string()},
                  {"rendered_stem_count", server::music::rendered_stem_count(record)}};
    if (from_batch) entry["source"] = "batch_stem_render";
    record["file_path"] = mix.string();
    record["draft_file_path"] = mix.string();
    // An earlier master was made from other audio, so it is dropped and mastering starts over from
    // "idle".
    record["mastered_file_path"] = nullptr;
    record["status"] = "ready";
    record["mastering_status"] = "idle";
    // A null or otherwise unsuitable report is replaced by an object, while an existing one keeps
    // its other entries.
    if (!record["quality_report"].is_object()) record["quality_report"] = json::object();
    record["quality_report"]["mix"] = entry;
    record["error"] = nullptr;
  });
}

// Renders the chosen lanes one after another within the request. A failing lane is noted and the
// rest still run, so the answer can hold rendered takes and errors together.
Response generate_stems(Request& request) {
  const std::string id = request.path_param("track_id");
  const json body = optional_body_object(request);
  // An absent mode means "missing", but a null or other non-string mode becomes "" and is refused
  // with a 400.
  const json mode_value = body.value("mode", json("missing"));
  const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : "";
  if (mode != "missing" && mode != "all") throw HttpError(400, "mode must be 'missing' or 'all'");
  const json track = server::music::_read(id);
  const json lanes = track["stems"].is_array() ? track["stems"] : json::array();
  std::vector<std::string> candidates;
  for (const auto& lane : lanes)
    if (lane.is_object() && lane.value("id", json()).is_string() && (mode == "all" || !has_file(lane)))
      candidates.push_back(lane["id"].get<std::string>());
  if (candidates.empty())
    return tessarine_shared::json_response(json{
        {"status", "ready"}, {"id", id}, {"rendered", json::array()}, {"skipped", lanes.size()}, {"stems", lanes}});

  json rendered = json::array();
  json errors = json::array();
  for (const auto& stem_id : candidates) {
    try {
      // The track is read again for each lane, so edits stored during an earlier render count for
      // the next one.
      rendered.push_back(_render_stem(server::music::_read(id), stem_id, false));
    } catch (const std::exception& e) {
      const std::string message = failure_message(e);
      errors.push_back({{"id", stem_id}, {"error", message}});
      server::music::update_track(id, [&](json& record) {
        json* lane = find_lane(record, stem_id);
        // A lane refused before its render began never became "generating" in this run and keeps
        // its status. One already marked "error" for missing output is left alone as well.
        if (lane && lane->value("status", json()) == "generating") {
          (*lane)["status"] = "error";
          (*lane)["error"] = message;
        }
      });
    }
  }
  json stored = server::music::update_track(id, [&](json& record) {
    if (!record["quality_report"].is_object()) record["quality_report"] = json::object();
    record["quality_report"]["stem_render"] = {{"created_at", server::music::_now()},
                                               {"mode", mode},
                                               {"requested", candidates.size()},
                                               {"rendered", rendered.size()},
                                               {"errors", errors}};
    if (!errors.empty()) record["error"] = std::to_string(errors.size()) + " stem render errors";
  });
  json file_path = nullptr;
  // One failed lane is enough to skip the mix, so a batch never replaces the track's audio with an
  // incomplete set. "file_path" is then null in the answer.
  if (body_flag(body, "mix_after") && !rendered.empty() && errors.empty()) {
    const fs::path mix = server::music::_output_path(id, "mix");
    server::music::_mix_stems(server::music::_read(id), mix);
    // Replaces the earlier copy so that the answer's report includes the new mix entry.
    stored = make_mix_current(id, mix, true);
    file_path = mix.string();
  }
  return tessarine_shared::json_response(json{{"status", errors.empty() ? "ready" : "error"},
                                              {"id", id},
                                              {"rendered", rendered},
                                              {"errors", errors},
                                              {"stems", stored["stems"]},
                                              {"file_path", file_path},
                                              {"quality_report", stored["quality_report"]}});
}

Response mix(Request& request) {
  const std::string id = request.path_param("track_id");
  // The snapshot is stored before mixing starts, since make_mix_current overwrites the paths it
  // should preserve. It stays in place when the mix fails.
  server::music::update_track(id, [](json& record) { server::music::_snapshot_version(record, "pre_mix"); });
  const fs::path destination = server::music::_output_path(id, "mix");
  try {
    server::music::_mix_stems(server::music::_read(id), destination);
  } catch (const server::music::MusicError& e) {
    // A refusal goes to the caller without marking the track as failed. Other kinds store the
    // message on the track and answer 500.
    if (e.kind() == server::music::MusicError::Kind::Refused) throw;
    server::music::update_track(id, [&](json& record) {
      record["status"] = "error";
      record["error"] = e.what();
    });
    throw HttpError(500, e.what());
  } catch (const std::exception& e) {
    server::music::update_track(id, [&](json& record) {
      record["status"] = "error";
      record["error"] = e.what();
    });
    throw HttpError(500, e.what());
  }
  const json stored = make_mix_current(id, destination, false);
  return tessarine_shared::json_response(json{
      {"status", "ready"}, {"id", id}, {"file_path", destination.string()}, {"quality_report", stored["quality_report"]}});
}

}  // namespace

json optional_body_object(Request& request) {
  // A body of nothing but whitespace is answered here, before the JSON parser could reject it.
  if (request.body.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
  json body = request.json_body();
  if (body.is_null()) return json::object();
  if (!body.is_object())
    throw base::ValidationError::single("dict_type", {"body"}, "Input should be a valid dictionary", body);
  return body;
}

// These handlers get no MusicJobs, so a render or mix finishes before its answer is sent.
void add_stem_routes(tessarine_shared::Router& router) {
  router.post("/{track_id}/stems/generate", generate_stems);
  router.post("/{track_id}/stems/{stem_id}/generate", generate_stem);
  router.post("/{track_id}/stems/{stem_id}/alternates/{alt_id}/select", select_alternate);
  router.post("/{track_id}/mix", mix);
}

}  // namespace api::music
