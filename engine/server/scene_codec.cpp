#include "server/scene_codec.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/record.h"
#include "marketing/timeline/fields.h"
#include "marketing/timeline/positions.h"

namespace server {

using nlohmann::json;
using namespace server::models;

namespace {

using marketing::timeline::fields::truthy;

const json* find(const json& obj, std::string_view key) { return marketing::timeline::fields::get(obj, key); }

bool not_null(const json* v) { return v && !v->is_null(); }

// Not null and not an empty text, list or object.
bool non_empty(const json* v) {
  if (!not_null(v)) return false;
  if (v->is_string() || v->is_array() || v->is_object()) return !v->empty();
  return true;
}

// Not null and not 0.
bool non_zero(const json* v) {
  if (!not_null(v)) return false;
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_boolean()) return v->get<bool>();
  return true;
}

json without_nulls(const json& obj) {
  if (!obj.is_object()) return obj;
  json out = json::object();
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!it->is_null()) out[it.key()] = *it;
  return out;
}

bool is_type(std::string_view type) {
  for (std::string_view t : {"talking_head", "screen", "stat_card", "title_card", "outro", "demo", "media_card",
                             "chapter_marker", "custom", "blank", "lower_third"})
    if (type == t) return true;
  return false;
}

// ---- writer ----

struct Writer {
  const json& full;
  json& out;

  void always(const char* key) const {
    if (const json* v = find(full, key)) out[key] = *v;
  }
  template <class Pred>
  void when(const char* key, Pred pred) const {
    if (const json* v = find(full, key); pred(v)) out[key] = *v;
  }
  void lower_third() const {
    const json* lt = find(full, "lower_third");
    if (!not_null(lt)) return;
    json plate = {{"title", lt->value("title", json())}};
    if (const json* sub = find(*lt, "subtitle"); non_empty(sub)) plate["subtitle"] = *sub;
    out["lower_third"] = plate;
  }
};

void write_common(const Writer& w, bool anchored) {
  w.when("duration_source", non_empty);
  w.when("start", not_null);
  if (anchored) {
    if (const json* anchor = find(w.full, "anchor"); not_null(anchor)) w.out["anchor"] = without_nulls(*anchor);
  }
  w.when("locked", not_null);
  if (anchored) {
    w.when("track", non_empty);
    w.when("duration_anchor", not_null);
    w.when("tail_hold_seconds", non_zero);
  }
  w.when("trim_in", non_zero);
  w.when("trim_out", non_zero);
  for (const char* key : {"transition_in", "transition_out", "gap_fade_out", "gap_fade_in"}) w.when(key, non_empty);
}

void write_type(const Writer& w, std::string_view type) {
  if (type == "talking_head") {
    w.always("text");
    w.when("voice", non_empty);
    w.when("face", non_empty);
    w.when("pip_hide", non_empty);
    w.when("speed", not_null);
    w.when("duration", not_null);
    w.when("pip_mode", [](const json* v) { return v && v->is_boolean() && v->get<bool>(); });
  } else if (type == "screen") {
    for (const char* key : {"screenshot", "caption", "duration", "animation"}) w.always(key);
    w.when("asset_id", non_empty);
    w.when("stat", non_empty);
    w.lower_third();
  } else if (type == "stat_card") {
    for (const char* key : {"screenshot", "caption", "duration", "stat"}) w.always(key);
    w.when("asset_id", non_empty);
  } else if (type == "title_card") {
    for (const char* key : {"product", "tagline", "duration"}) w.always(key);
    w.when("accent_color", non_empty);
  } else if (type == "outro") {
    for (const char* key : {"product", "url", "tagline", "duration"}) w.always(key);
    w.when("accent_color", non_empty);
    w.when("emoji", non_empty);
  } else if (type == "demo") {
    w.out["choreography"] = w.full.value("choreography", json());
    w.always("caption");
    w.always("duration");
    if (const json* beats = find(w.full, "beats"); non_empty(beats) && beats->is_array()) {
      json list = json::array();
      for (const auto& beat : *beats) list.push_back(without_nulls(beat));
      w.out["beats"] = list;
    }
    for (const char* key : {"base_url", "base_url_env", "zoom_region"}) w.when(key, non_empty);
    w.lower_third();
    w.when("lower_third_exit_frame", not_null);
    w.when("caption_start_frame", non_zero);
    // The reader takes a missing capture mode as "screenshots".
    w.when("capture_mode", [](const json* v) { return not_null(v) && *v != "screenshots"; });
    w.when("zoom_windows", non_empty);
    w.when("capture_nonce", non_zero);
    w.when("aspect_crops", non_empty);
  } else if (type == "media_card") {
    for (const char* key : {"path", "duration", "fade_in", "fade_out"}) w.always(key);
    for (const char* key : {"asset_id", "audio", "label"}) w.when(key, non_empty);
  } else if (type == "lower_third") {
    for (const char* key : {"title", "side", "start_at", "duration"}) w.always(key);
    w.when("subtitle", non_empty);
    w.when("accent", non_empty);
  } else if (type == "chapter_marker") {
    w.always("title");
  } else if (type == "custom") {
    w.always("composition");
    w.always("duration");
  } else if (type == "blank") {
    w.always("duration");
  }
}

// ---- reader ----

[[noreturn]] void refuse(const std::string& type, const char* key, const std::string& msg, const json& input) {
  throw base::ValidationError::single(type, {key}, msg, input);
}

// Python's int() of a stored frame number: numbers truncate, texts must hold
// a whole number.
json whole_number(const json& value) {
  if (value.is_null()) return value;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value;
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) refuse("int_parsing", "caption_start_frame", "Input should be a finite number", value);
    return static_cast<int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    std::string s = value.get<std::string>();
    s.erase(0, s.find_first_not_of(" \t\n\r\f\v"));
    s.erase(s.find_last_not_of(" \t\n\r\f\v") + 1);
    size_t digits = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    bool ok = s.size() > digits && std::all_of(s.begin() + static_cast<long>(digits), s.end(),
                                               [](unsigned char c) { return std::isdigit(c); });
    if (ok && s.size() <= 18) return std::stoll(s);
  }
  refuse("int_parsing", "caption_start_frame",
         "Input should be a valid integer, unable to parse string as an integer", value);
}

struct Reader {
  const json& stored;
  json& out;

  void key(const char* name, const json& fallback) const {
    const json* v = find(stored, name);
    out[name] = v ? *v : fallback;
  }
  void trim(const char* name) const {
    const json* v = find(stored, name);
    out[name] = truthy(v) ? *v : json(0.0);
  }
  void lower_third() const {
    const json* lt = find(stored, "lower_third");
    if (!truthy(lt)) {
      out["lower_third"] = nullptr;
    } else if (!lt->is_object()) {
      out["lower_third"] = *lt;  // refused by the record
    } else {
      json plate = json::object();
      for (const char* k : {"title", "subtitle"})
        if (const json* v = find(*lt, k)) plate[k] = *v;
      out["lower_third"] = plate;
    }
  }
};

void read_common(const Reader& r, std::string_view type) {
  for (const char* name : {"start", "locked", "transition_in", "transition_out", "gap_fade_in", "gap_fade_out"})
    r.key(name, nullptr);
  r.trim("trim_in");
  r.trim("trim_out");
  if (type == "chapter_marker") return;  // no duration source, no anchor
  r.key("duration_source", nullptr);
  r.key("anchor", nullptr);
  if (type == "lower_third") return;
  r.key("track", nullptr);
  r.key("duration_anchor", nullptr);
  r.key("tail_hold_seconds", 0.0);
}

void read_type(const Reader& r, std::string_view type) {
  const json empty_text = "";
  if (type == "talking_head") {
    r.key("text", empty_text);
    for (const char* k : {"voice", "face", "speed", "duration", "pip_hide"}) r.key(k, nullptr);
    r.out["pip_mode"] = truthy(find(r.stored, "pip_mode"));
  } else if (type == "screen") {
    r.key("screenshot", empty_text);
    r.key("asset_id", nullptr);
    r.key("caption", empty_text);
    r.key("duration", 8.0);
    r.key("animation", "fade_in_slide_up");
    r.key("stat", nullptr);
    r.lower_third();
  } else if (type == "stat_card") {
    r.key("screenshot", empty_text);
    r.key("asset_id", nullptr);
    r.key("stat", empty_text);
    r.key("caption", empty_text);
    r.key("duration", 8.0);
  } else if (type == "title_card") {
    r.key("product", empty_text);
    r.key("tagline", empty_text);
    r.key("duration", 4.0);
    r.key("accent_color", nullptr);
  } else if (type == "outro") {
    for (const char* k : {"product", "url", "tagline"}) r.key(k, empty_text);
    r.key("duration", 6.0);
    r.key("accent_color", nullptr);
    r.key("emoji", nullptr);
  } else if (type == "demo") {
    r.key("choreography", empty_text);
    r.key("base_url", nullptr);
    r.key("base_url_env", nullptr);
    r.key("caption", empty_text);
    r.key("duration", 12.0);
    r.key("beats", json::array());
    r.key("zoom_region", nullptr);
    r.lower_third();
    r.key("lower_third_exit_frame", nullptr);
    const json* frame = find(r.stored, "caption_start_frame");
    r.out["caption_start_frame"] = frame ? whole_number(*frame) : json(0);
    r.key("capture_mode", "screenshots");
    r.key("zoom_windows", json::array());
    r.key("capture_nonce", 0);
    r.key("aspect_crops", json::object());
  } else if (type == "media_card") {
    r.key("path", empty_text);
    for (const char* k : {"asset_id", "audio", "label"}) r.key(k, nullptr);
    r.key("duration", 0.0);
    r.key("fade_in", 0.0);
    r.key("fade_out", 0.5);
  } else if (type == "lower_third") {
    r.key("title", empty_text);
    r.key("subtitle", nullptr);
    r.key("side", "left");
    r.key("start_at", 0.0);
    r.key("duration", 5.0);
    r.key("accent", nullptr);
  } else if (type == "chapter_marker") {
    r.key("title", empty_text);
  } else if (type == "custom") {
    r.key("composition", empty_text);
    r.key("duration", 5.0);
  } else if (type == "blank") {
    r.key("duration", 3.0);
  }
}

template <class T>
StoredSceneModel read_as(const json& full) {
  return base::validate<T>(full);
}

}  // namespace

json compact_scene_dict(const json& full) {
  const json* type_value = find(full, "type");
  if (!type_value || !type_value->is_string() || !is_type(type_value->get_ref<const std::string&>()))
    return full;  // a raw scene: every key as it came
  const std::string& type = type_value->get_ref<const std::string&>();
  json out = json::object();
  out["type"] = type == "stat_card" ? "screen" : type;
  out["id"] = full.value("id", json());
  Writer w{full, out};
  write_common(w, type != "chapter_marker");
  write_type(w, type);
  return out;
}

json expand_scene_dict(const json& stored) {
  if (!stored.is_object()) refuse("model_type", "type", "Input should be a valid dictionary", stored);
  const json* type_value = find(stored, "type");
  if (!type_value) refuse("missing", "type", "Field required", stored);
  if (!type_value->is_string() || !is_type(type_value->get_ref<const std::string&>())) return stored;
  const std::string& type = type_value->get_ref<const std::string&>();
  json out = json::object();
  out["type"] = type;
  if (const json* id = find(stored, "id")) out["id"] = *id;  // missing: refused by the record
  Reader r{stored, out};
  read_common(r, type);
  read_type(r, type);
  return out;
}

namespace {

template <class Variant>
json scene_to_dict(const Variant& scene) {
  return std::visit([](const auto& s) { return compact_scene_dict(base::dump(s)); }, scene);
}

}  // namespace

json _scene_to_dict(const StoredSceneModel& scene) { return scene_to_dict(scene); }
json _scene_to_dict(const AnySceneModel& scene) { return scene_to_dict(scene); }
json _scene_to_dict(const SceneModel& scene) { return scene_to_dict(scene); }

StoredSceneModel _scene_from_dict(const json& stored) {
  json full = expand_scene_dict(stored);
  const std::string type = full.at("type").is_string() ? full.at("type").get<std::string>() : "";
  if (type == "talking_head") return read_as<TalkingHeadSceneModel>(full);
  if (type == "screen") return read_as<ScreenSceneModel>(full);
  if (type == "stat_card") return read_as<StatCardSceneModel>(full);
  if (type == "title_card") return read_as<TitleCardSceneModel>(full);
  if (type == "outro") return read_as<OutroSceneModel>(full);
  if (type == "demo") return read_as<DemoSceneModel>(full);
  if (type == "media_card") return read_as<MediaCardSceneModel>(full);
  if (type == "chapter_marker") return read_as<ChapterMarkerSceneModel>(full);
  if (type == "custom") return read_as<CustomSceneModel>(full);
  if (type == "blank") return read_as<BlankSceneModel>(full);
  if (type == "lower_third") return read_as<LowerThirdSceneModel>(full);
  return read_as<RawSceneModel>(full);
}

LowerThirdMigration _migrate_lower_third_scenes(std::vector<StoredSceneModel> scenes) {
  auto is_lower_third = [](const StoredSceneModel& s) { return std::holds_alternative<LowerThirdSceneModel>(s); };
  auto to_any = [](StoredSceneModel&& s) {
    return std::visit(
        [](auto&& v) -> AnySceneModel {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, LowerThirdSceneModel>)
            throw std::logic_error("lower third is not a scene");
          else
            return std::move(v);
        },
        std::move(s));
  };
  LowerThirdMigration result;
  if (std::none_of(scenes.begin(), scenes.end(), is_lower_third)) {
    for (auto& s : scenes) result.scenes.push_back(to_any(std::move(s)));
    return result;
  }
  // Lower thirds no longer take part in the scene sequence: starts come from
  // the kept scenes alone.
  json kept = json::array();
  for (const auto& s : scenes)
    if (!is_lower_third(s)) kept.push_back(_scene_to_dict(s));
  marketing::timeline::SceneTimes starts = marketing::timeline::compute_scene_starts(kept);

  std::optional<std::string> preceding;
  for (auto& s : scenes) {
    if (!is_lower_third(s)) {
      preceding = std::visit([](const auto& v) { return v.id; }, s);
      result.scenes.push_back(to_any(std::move(s)));
      continue;
    }
    const auto& lt = std::get<LowerThirdSceneModel>(s);
    double base = 0.0;
    if (preceding && !preceding->empty())
      if (auto it = starts.find(*preceding); it != starts.end()) base = it->second;
    result.clips.push_back({{"id", lt.id},
                            {"kind", "lower_third"},
                            {"start", base::round3(base + lt.start_at)},
                            {"duration", lt.duration},
                            {"duration_source", lt.duration_source ? json(*lt.duration_source) : json()},
                            {"lower_third_title", lt.title},
                            {"lower_third_subtitle", lt.subtitle ? json(*lt.subtitle) : json()},
                            {"lower_third_side", lt.side},
                            {"lower_third_accent", lt.accent ? json(*lt.accent) : json()},
                            {"z_index", 0}});
  }
  return result;
}

}  // namespace server
