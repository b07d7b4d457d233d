/*
 * Converts scenes between typed records and compact stored JSON, with the same field tables
 * driving both directions. Writing dumps the whole record and drops the keys its rules leave out.
 * Reading picks the record type by the "type" tag, fills in missing keys and validates the result;
 * a scene whose type matches no tagged record becomes a raw scene. The migration at the end takes
 * loaded scenes, turns lower thirds into effect clips and times them from the scenes that remain.
 */
#include "server/scene_codec.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/record_fields.h"
#include "domain/timeline/fields.h"
#include "domain/timeline/positions.h"

namespace server {

using nlohmann::json;
using namespace server::models;

namespace {

using base::record::CompactRule;
using base::record::FieldSpec;
using base::record::RecordTable;
using domain::timeline::fields::truthy;
using Write = CompactRule::Write;
using Read = CompactRule::Read;

const json* find(const json& obj, std::string_view key) { return domain::timeline::fields::get(obj, key); }

// An empty text, list or object.
bool is_empty_value(const json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// False counts as zero, so a non_zero rule drops it as well; texts, lists and objects never count
// as zero.
bool is_zero(const json& v) {
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_boolean()) return !v.get<bool>();
  return false;
}

// "type" and "id" are written and read apart from the field walk.
bool is_key_field(const FieldSpec& f) { return f.name == "type" || f.name == "id"; }

[[noreturn]] void refuse(const std::string& type, const std::string& key, const std::string& msg, const json& input) {
  throw base::ValidationError::single(type, {key}, msg, input);
}

// ---- writer ----

bool written(const CompactRule& rule, const json& v) {
  // This test must precede the null check: always is the one rule under which a null is stored.
  if (rule.write == Write::always) return true;
  if (v.is_null()) return false;
  switch (rule.write) {
    case Write::non_empty: return !is_empty_value(v);
    case Write::non_zero: return !is_zero(v);
    // A value equal to the rule's missing value can be dropped, because expand_scene puts that
    // same value back. A rule that names none writes whatever is not null.
    case Write::not_as_missing: return !rule.missing || v != rule.missing->get();
    default: return true;
  }
}

json compact_fields(const RecordTable& table, const json& full, bool top);

// A nested record (or a list of them) keeps what its own table writes.
json compact_nested(const RecordTable& table, const json& v) {
  if (v.is_object()) return compact_fields(table, v, false);
  if (!v.is_array()) return v;
  json out = json::array();
  for (const auto& item : v) out.push_back(compact_nested(table, item));
  return out;
}

// The keys of `full` (the record's whole JSON form) that the fields' rules
// write.
json compact_fields(const RecordTable& table, const json& full, bool top) {
  json out = json::object();
  for (const FieldSpec& f : table.fields) {
    // Only the top level skips these keys, since write_scene sets them itself. A nested record has
    // no such later step, so its "type" and "id" must come out of this walk.
    if (top && is_key_field(f)) continue;
    const json* v = find(full, f.name);
    if (!v || !written(f.compact, *v)) continue;
    out[f.name] = f.nested ? compact_nested(f.nested(), *v) : *v;
  }
  return out;
}

template <class T>
const char* stored_type() {
  // A record with kStoredType is stored under that tag instead of its own kType. The reader then
  // chooses by the stored tag, so a round trip can change the record type.
  if constexpr (requires { T::kStoredType; }) return T::kStoredType;
  else return T::kType;
}

template <class T>
json write_scene(const T& scene) {
  // A scene of a type this system does not know keeps every key it came with.
  if constexpr (std::is_same_v<T, RawSceneModel>) {
    return base::dump(scene);
  } else {
    json out = compact_fields(T::table(), base::dump(scene), true);
    out["type"] = stored_type<T>();
    out["id"] = scene.id;
    return out;
  }
}

// ---- reader ----

// Python's int() of a stored frame number: numbers truncate, texts must hold
// a whole number.
json whole_number(const json& value, const std::string& key) {
  // Null is passed on for the record's validation to judge.
  if (value.is_null()) return value;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value;
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) refuse("int_parsing", key, "Input should be a finite number", value);
    // Truncation goes toward zero: 2.9 becomes 2 and -2.9 becomes -2.
    return static_cast<int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    std::string s = value.get<std::string>();
    // For a text of blanks alone the search gives npos and this erase empties the string. In the
    // next line npos + 1 wraps to 0, so that erase is harmless.
    s.erase(0, s.find_first_not_of(" \t\n\r\f\v"));
    s.erase(s.find_last_not_of(" \t\n\r\f\v") + 1);
    // The number of sign characters to skip; a lone "+" or "-" fails the size test below.
    size_t digits = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    bool ok = s.size() > digits && std::all_of(s.begin() + static_cast<long>(digits), s.end(),
                                               [](unsigned char c) { return std::isdigit(c); });
    // Eighteen characters, sign included, cannot overflow a 64-bit integer, so stoll does not
    // throw here. " +42 " gives 42, while "4.0", an empty text and longer digit strings are
    // refused.
    if (ok && s.size() <= 18) return std::stoll(s);
  }
  refuse("int_parsing", key, "Input should be a valid integer, unable to parse string as an integer", value);
}

// The record's own defaults, which a missing key reads as unless its field
// says otherwise.
template <class T>
const json& record_defaults() {
  // Dumped once per record type. A field whose rule names no missing value must appear in this
  // dump, or defaults.at in expand_scene throws.
  static const json defaults = base::dump(T{});
  return defaults;
}

// The mapping record T is validated from: every field the reader takes,
// missing keys filled in by the fields' rules.
template <class T>
json expand_scene(const json& stored) {
  const json& defaults = record_defaults<T>();
  json out = json::object();
  out["type"] = T::kType;
  if (const json* id = find(stored, "id")) out["id"] = *id;  // missing: refused by the record
  for (const FieldSpec& f : T::table().fields) {
    const CompactRule& rule = f.compact;
    if (is_key_field(f) || rule.read == Read::ignored) continue;
    const json& missing = rule.missing ? rule.missing->get() : defaults.at(f.name);
    const json* v = find(stored, f.name);
    json& slot = out[f.name];
    switch (rule.read) {
      // An absent key arrives here as a null pointer, so truthy has to answer false for it before
      // v is dereferenced.
      case Read::falsy_as_missing: slot = truthy(v) ? *v : missing; break;
      case Read::truth: slot = v ? json(truthy(v)) : missing; break;
      case Read::whole_number: slot = v ? whole_number(*v, f.name) : missing; break;
      default: slot = v ? *v : missing; break;
    }
  }
  return out;
}

// Calls f(std::type_identity<T>{}) for the alternative of V tagged `tag`;
// false when none is.
template <class F, class... Ts>
bool with_tagged(std::variant<Ts...>*, std::string_view tag, F&& f) {
  // The fold visits the alternatives in order and the flag lets only the first match call f.
  // Untagged alternatives are skipped at compile time. The variant pointer only carries the type
  // list and is never read, so callers may pass nullptr.
  bool found = false;
  (
      [&] {
        if constexpr (base::record::TaggedRecord<Ts>) {
          if (!found && tag == Ts::kType) {
            f(std::type_identity<Ts>{});
            found = true;
          }
        }
      }(),
      ...);
  return found;
}

template <class Variant>
json scene_to_dict(const Variant& scene) {
  return std::visit([](const auto& s) { return write_scene(s); }, scene);
}

}  // namespace

json _scene_to_dict(const StoredSceneModel& scene) { return scene_to_dict(scene); }
json _scene_to_dict(const AnySceneModel& scene) { return scene_to_dict(scene); }
json _scene_to_dict(const SceneModel& scene) { return scene_to_dict(scene); }

StoredSceneModel _scene_from_dict(const json& stored) {
  if (!stored.is_object()) refuse("model_type", "type", "Input should be a valid dictionary", stored);
  const json* type = find(stored, "type");
  if (!type) refuse("missing", "type", "Field required", stored);
  std::optional<StoredSceneModel> scene;
  if (type->is_string()) {
    // The tag picks T at run time; the stored mapping is then expanded with T's own table and
    // validated as T.
    with_tagged(static_cast<StoredSceneModel*>(nullptr), type->get_ref<const std::string&>(),
                [&]<class T>(std::type_identity<T>) { scene = base::validate<T>(expand_scene<T>(stored)); });
  }
  // Reached when "type" is not a text or matches no tagged record. A known type with bad values
  // has already thrown, so it never falls back to a raw scene.
  if (!scene) scene = base::validate<RawSceneModel>(stored);
  return std::move(*scene);
}

LowerThirdMigration _migrate_lower_third_scenes(std::vector<StoredSceneModel> scenes) {
  auto is_lower_third = [](const StoredSceneModel& s) { return std::holds_alternative<LowerThirdSceneModel>(s); };
  // AnySceneModel cannot hold a lower third, so callers must test is_lower_third before
  // converting; the throw guards that precondition.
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
  // Without lower thirds no starts are needed, so the timeline math and its possible errors are
  // skipped.
  if (std::none_of(scenes.begin(), scenes.end(), is_lower_third)) {
    for (auto& s : scenes) result.scenes.push_back(to_any(std::move(s)));
    return result;
  }
  // Lower thirds no longer take part in the scene sequence: starts come from
  // the kept scenes alone.
  json kept = json::array();
  for (const auto& s : scenes)
    if (!is_lower_third(s)) kept.push_back(_scene_to_dict(s));
  domain::timeline::SceneTimes starts = domain::timeline::compute_scene_starts(kept);

  // The id of the latest kept scene, the anchor for the lower thirds that follow it. Several in a
  // row share one anchor.
  std::optional<std::string> preceding;
  for (auto& s : scenes) {
    if (!is_lower_third(s)) {
      // The id is copied out before the next line moves the scene away.
      preceding = std::visit([](const auto& v) { return v.id; }, s);
      result.scenes.push_back(to_any(std::move(s)));
      continue;
    }
    const auto& lt = std::get<LowerThirdSceneModel>(s);
    // A lower third ahead of every kept scene, or behind one without a computed start, counts from
    // 0.
    double base = 0.0;
    if (preceding && !preceding->empty())
      if (auto it = starts.find(*preceding); it != starts.end()) base = it->second;
    // The clip's start is absolute: an anchor starting at 12.5 and a start_at of 1.25 give 13.75,
    // rounded to three decimals.
    result.clips.push_back({{"id", lt.id},
                            {"kind", "lower_third"},
                            {"start", base::round_half_even(base + lt.start_at, 3)},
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
