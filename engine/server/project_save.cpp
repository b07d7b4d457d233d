// update_project and what it needs: speech fingerprints, media-card
// measurement and the anchor back-fill of audio tracks.
#include <functional>
#include <exception>
#include <map>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include "base/hashing.h"
#include "base/json_text.h"
#include "base/numbers.h"
#include "base/time_text.h"
#include "domain/rendering/file_names.h"
#include "domain/timeline/anchors.h"
#include "domain/timeline/positions.h"
#include "server/media.h"
#include "server/media_assets_store.h"
#include "server/media_references.h"
#include "server/projects.h"
#include "server/projects_internal.h"
#include "server/scene_codec.h"
#include "server/store_errors.h"
#include "server/text_policy_cache.h"
#include "server/timing/unicode_text.h"
#include "server/models/allowed_values.h"

namespace server::projects {

using nlohmann::json;
namespace {

constexpr double BASE_TRANSITION = 0.4;
// Attempts at a save whose media cards changed under it between measuring
// and writing; the last attempt keeps such cards as sent.
constexpr int SAVE_ATTEMPTS = 3;

// Columns that count as sent when their key is present, null included.
const std::vector<std::string> KEYED_COLUMNS = {
    "series_type", "voice", "source", "face", "default_avatar_profile", "music", "music_volume_db",
    "mastering_target", "brand_id", "output_resolution", "captions", "caption_style", "caption_position",
    "caption_accent", "caption_base_color", "caption_border_color", "caption_font_family", "caption_font_size",
    "caption_font_weight", "caption_text_transform", "caption_outline_width", "caption_letter_spacing",
    "caption_highlight_box_color", "caption_gradient_start_color", "caption_gradient_end_color",
    "caption_pop_direction", "strict_pronunciation", "setup_script", "teardown_script"};

using Columns = std::vector<std::pair<std::string, base::SqlParam>>;

const json* get(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

std::string text_of(const json& obj, const char* key) {
  const json* v = get(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool truthy(const json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string() || v->is_array() || v->is_object()) return !v->empty();
  return true;
}

// A column value from the request body's JSON form.
base::SqlParam column_value(const std::string& column, const json& v) {
  if (v.is_null()) {
    if (column == "captions" || column == "strict_pronunciation") return 0;
    return nullptr;
  }
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) {
    // A caption position fraction is stored as its decimal text.
    if (column == "caption_position") return base::float_repr(v.get<double>());
    return v.get<double>();
  }
  if (v.is_string()) return v.get<std::string>();
  return detail::json_text(v);
}

// The (asset_id, path) that names a media card's source, as one key.
std::string media_source_key(const json& card) {
  const json* asset = get(card, "asset_id");
  return json::array({asset ? *asset : json(nullptr), text_of(card, "path")}).dump();
}

bool is_media_card(const json& scene) { return text_of(scene, "type") == "media_card"; }

// Every run of white space one blank, none at either end (Python's
// " ".join(text.split())).
std::string fold_white_space(const std::string& text) {
  std::string out;
  bool gap = false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c >= 0 && timing::detail::is_white_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.append(text, static_cast<size_t>(begin), static_cast<size_t>(i - begin));
  }
  return out;
}

// The cached text-policy rules as read before a save. A cache that cannot be
// read fails every save that would clean narration with it: going on would
// write narration the policy never saw.
class CachedRules {
 public:
  explicit CachedRules(base::Connection& db) {
    try {
      rules_ = load_cached_text_policy(&db);
    } catch (const timing::TextPolicyError&) {
      unreadable_ = std::current_exception();
    }
  }
  // The rules, nullptr when the policy is advisory. Throws the cache's error.
  const json* get() const {
    if (unreadable_) std::rethrow_exception(unreadable_);
    return rules_ ? &*rules_ : nullptr;
  }

 private:
  std::optional<json> rules_;
  std::exception_ptr unreadable_;
};

// Applies the policy to obj["text"]; fixes are tagged with the owner.
void clean_text(json& obj, const char* owner_kind, const json& rules, json& fixes) {
  auto text = text_of(obj, "text");
  if (text.empty()) return;
  auto result = apply_text_policy(text, "speech", &rules);
  if (result.fixes.empty()) return;
  obj["text"] = result.text;
  for (const auto& fix : result.fixes) {
    json record = base::dump(fix);
    const json* id = get(obj, "id");
    record["owner_id"] = id ? (id->is_string() ? id->get<std::string>() : id->dump()) : std::string();
    record["owner_kind"] = owner_kind;
    fixes.push_back(std::move(record));
  }
}

json by_id(const json& items) {
  json out = json::object();
  for (const auto& item : items) {
    const json* id = get(item, "id");
    if (!id) continue;
    auto key = id->is_string() ? id->get<std::string>() : id->dump();
    if (!out.contains(key)) out[key] = item;
  }
  return out;
}

template <typename T>
json dump_all(const std::vector<T>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(base::dump(item, true));
  return out;
}

json stored_scenes(const std::vector<models::AnySceneModel>& scenes) {
  json out = json::array();
  for (const auto& scene : scenes) out.push_back(_scene_to_dict(scene));
  return out;
}

json stored_scenes(const std::vector<models::SceneModel>& scenes) {
  json out = json::array();
  for (const auto& scene : scenes) out.push_back(_scene_to_dict(scene));
  return out;
}

// Measured durations by media_source_key, taken before the write lock.
using Measurements = std::map<std::string, std::optional<double>>;

struct RetryMeasuring {
  std::vector<json> cards;
};

// Whether the save measures `scene`, a media card: its source is new or
// changed, or it has no length (a card saved without one plays its whole
// clip, which the timeline must lay too). Each scene of `stored_by_id`
// (id to stored scene) is the one last saved.
bool measures_card(const json& scene, const json& stored_by_id) {
  if (!is_media_card(scene)) return false;
  const json* duration = get(scene, "duration");
  if (!duration || !duration->is_number() || duration->get<double>() <= 0.0) return true;
  auto prev = stored_by_id.find(text_of(scene, "id"));
  return prev == stored_by_id.end() || media_source_key(*prev) != media_source_key(scene);
}

struct Save {
  Columns columns;
  json fixes = json::array();
};

// Steps 2 to 6 of a save against the current row; writes nothing. Media
// cards whose measurement is not in `measured` are collected in `missing`.
Save compute_save(const std::string& project_id, const UpdateProjectRequest& req, const json& body,
                  const detail::DecodedProject& current, const CachedRules& cached, base::Connection& db,
                  const Measurements& measured, std::vector<json>& missing) {
  const auto& stored = current.project;
  const auto& skipped = current.skipped;
  const auto& sent = req.fields_set;
  Save save;
  auto& cols = save.columns;
  cols.emplace_back("updated_at", base::iso_utc());
  if (req.name) cols.emplace_back("name", *req.name);
  if (req.product) cols.emplace_back("product", *req.product);
  for (const auto& column : KEYED_COLUMNS)
    if (sent.has(column)) cols.emplace_back(column, column_value(column, body.value(column, json())));

  if (req.scenes || req.effects_tracks || req.audio_tracks) {
    json stored_scene_list = stored_scenes(stored.scenes);
    json stored_by_id = by_id(stored_scene_list);
    json scenes = req.scenes ? stored_scenes(*req.scenes) : stored_scene_list;
    json stored_clips = dump_all(stored.effects_tracks);
    json clips = req.effects_tracks ? dump_all(*req.effects_tracks) : stored_clips;

    if (const json* rules = cached.get()) {
      for (auto& scene : scenes)
        if (text_of(scene, "type") == "talking_head") clean_text(scene, "scene", *rules, save.fixes);
      for (auto& clip : clips)
        if (models::is_speech_kind(text_of(clip, "kind"))) clean_text(clip, "effect", *rules, save.fixes);
    }

    for (auto& scene : scenes) {
      if (!measures_card(scene, stored_by_id)) continue;
      auto key = media_source_key(scene);
      auto hit = measured.find(key);
      if (hit == measured.end()) {
        missing.push_back(scene);
        continue;
      }
      if (!hit->second || *hit->second <= 0.0) continue;
      scene["duration"] = base::round_half_even(*hit->second, 3);
      scene["duration_source"] = "actual";
      scene.erase("trim_in");
      scene.erase("trim_out");
    }

    std::optional<std::string> timing_voice = stored.voice;
    if (sent.has("voice")) timing_voice = req.voice;
    json stored_clip_by_id = by_id(stored_clips);
    for (auto& clip : clips) {
      if (!models::is_speech_kind(text_of(clip, "kind"))) continue;
      auto fingerprint = pip_speech_fingerprint(clip, timing_voice);
      auto prev = stored_clip_by_id.find(text_of(clip, "id"));
      if (prev != stored_clip_by_id.end()) {
        auto old = text_of(*prev, "speech_fingerprint");
        if (old.empty()) old = pip_speech_fingerprint(*prev, stored.voice);
        if (truthy(get(*prev, "locked")) && old != fingerprint) {
          clip["locked"] = false;
          clip["duration_source"] = "estimated";
        }
      }
      clip["speech_fingerprint"] = fingerprint;
    }

    json tracks = req.audio_tracks ? dump_all(*req.audio_tracks) : dump_all(stored.audio_tracks);
    domain::timeline::resolve_boundary_transition_conflicts(scenes, stored_by_id);
    domain::timeline::derive_scene_anchor_starts(scenes, tracks, BASE_TRANSITION, clips);
    json markers = markers_json(load_capture_markers(project_id, scenes, &db));
    domain::timeline::layout_effects(scenes, clips, markers, BASE_TRANSITION, tracks);

    cols.emplace_back("scenes", detail::list_text(std::move(scenes), skipped.scenes));
    cols.emplace_back("effects_tracks", detail::list_text(std::move(clips), skipped.effects));
  }
  if (req.audio_tracks)
    cols.emplace_back("audio_tracks", detail::list_text(dump_all(*req.audio_tracks), skipped.audio_tracks));

  if (req.groups) {
    std::set<std::string> known;
    auto add_ids = [&](const json& items) {
      for (const auto& item : items)
        if (const json* id = get(item, "id")) known.insert(id->is_string() ? id->get<std::string>() : id->dump());
    };
    add_ids(req.scenes ? stored_scenes(*req.scenes) : stored_scenes(stored.scenes));
    add_ids(req.effects_tracks ? dump_all(*req.effects_tracks) : dump_all(stored.effects_tracks));
    add_ids(req.audio_tracks ? dump_all(*req.audio_tracks) : dump_all(stored.audio_tracks));
    for (const auto* kept : {&skipped.scenes, &skipped.effects, &skipped.audio_tracks})
      for (const auto& item : *kept) add_ids(json::array({item}));
    for (const auto& group : *req.groups) {
      std::vector<std::string> unknown;
      for (const auto& member : group.member_ids)
        if (!known.count(member)) unknown.push_back(member);
      if (unknown.empty()) continue;
      std::string list;
      for (const auto& id : unknown) list += (list.empty() ? "'" : ", '") + id + "'";
      throw InvalidInputError("Group '" + group.id + "' references unknown member id(s): [" + list + "]");
    }
    cols.emplace_back("groups", detail::list_text(dump_all(*req.groups), skipped.groups));
  }

  if (req.base_color) {
    auto row = db.query_one("SELECT extra_fields FROM projects WHERE id = ?", {project_id});
    json extra = detail::parse_extra_fields(row ? row->text("extra_fields") : std::nullopt);
    extra["base_color"] = *req.base_color;
    cols.emplace_back("extra_fields", detail::json_text(extra));
  }
  return save;
}

// Measures, outside any lock, every media card of `scenes` whose source
// differs from the stored scene of its id (in the raw stored list), or that
// has no length.
void measure_changed_cards(base::Connection& db, const std::string& project_id, const json& scenes,
                           const json& stored_list, Measurements& measured) {
  json stored_by_id = by_id(stored_list);
  for (const auto& scene : scenes) {
    if (!measures_card(scene, stored_by_id)) continue;
    auto key = media_source_key(scene);
    if (!measured.count(key)) measured[key] = _media_card_duration(db, scene, project_id);
  }
}

// ---- Save ----------------------------------------------------------------------

// The request's scalar fields as JSON (its lists left out, which the save
// reads as records); empty when no keyed column was sent.
json scalar_body(const UpdateProjectRequest& request) {
  bool any = false;
  for (const auto& column : KEYED_COLUMNS) any = any || request.fields_set.has(column);
  if (!any) return json::object();
  UpdateProjectRequest scalars = request;
  scalars.scenes.reset();
  scalars.effects_tracks.reset();
  scalars.audio_tracks.reset();
  scalars.groups.reset();
  return base::dump(scalars);
}

bool has_media_card(const std::vector<models::SceneModel>& scenes) {
  for (const auto& scene : scenes)
    if (std::holds_alternative<models::MediaCardSceneModel>(scene)) return true;
  return false;
}

}  // namespace

namespace {

// On a confined engine, a save whose scenes or audio tracks would have a
// render read a file outside the allowed folders, or a capture open a local
// file, is refused, the 422 naming the field; nothing is measured or written.
void require_allowed_media(const std::string& project_id, const UpdateProjectRequest& request) {
  if (!request.scenes && !request.audio_tracks) return;
  const auto refusal = media_references::first_refused(
      request.scenes ? stored_scenes(*request.scenes) : json::array(),
      request.audio_tracks ? dump_all(*request.audio_tracks) : json::array(), get_assets_dir(project_id));
  if (refusal) media_references::refuse_save(*refusal, {"body"});
}

ProjectData save(const std::string& project_id, const UpdateProjectRequest& request,
                 const std::function<UpdateProjectRequest(const ProjectData&)>& make) {
  if (!make) require_allowed_media(project_id, request);
  json body = make ? json::object() : scalar_body(request);
  Measurements measured;
  std::optional<CachedRules> rules;
  {
    auto db = db_conn();
    auto row = db.query_one("SELECT scenes FROM projects WHERE id = ?", {project_id});
    if (!row) throw NotFoundError(project_id);
    if (!make && request.scenes && has_media_card(*request.scenes)) {
      json stored_list = json::parse(row->text("scenes").value_or("[]"), nullptr, false);
      if (!stored_list.is_array()) stored_list = json::array();
      measure_changed_cards(db, project_id, stored_scenes(*request.scenes), stored_list, measured);
    }
    rules.emplace(db);
  }

  auto db = _get_conn();
  for (int attempt = 1;; ++attempt) {
    try {
      return base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
        auto row = detail::read_row(c, project_id);
        if (!row) throw NotFoundError(project_id);
        auto current = detail::decode_row(*row);
        std::optional<UpdateProjectRequest> built;
        if (make) {
          built = make(current.project);
          require_allowed_media(project_id, *built);
          body = scalar_body(*built);
        }
        std::vector<json> missing;
        auto save = compute_save(project_id, built ? *built : request, body, current, *rules, c, measured, missing);
        if (!missing.empty() && attempt < SAVE_ATTEMPTS) throw RetryMeasuring{std::move(missing)};
        std::string sql = "UPDATE projects SET ";
        base::SqlParams params;
        for (size_t i = 0; i < save.columns.size(); ++i) {
          // Column names are this file's constants, never request text.
          sql += (i ? ", " : "") + save.columns[i].first + " = ?";
          params.push_back(std::move(save.columns[i].second));
        }
        sql += " WHERE id = ?";
        params.emplace_back(project_id);
        c.execute(sql, params);
        auto saved = _row_to_project(*detail::read_row(c, project_id));
        for (auto& fix : save.fixes) saved.text_policy_fixes.emplace_back(std::move(fix));
        return saved;
      });
    } catch (RetryMeasuring& retry) {
      // A card changed under us after we measured: measure it, unlocked, and
      // compute the save again from a fresh read.
      for (const auto& card : retry.cards) {
        auto key = media_source_key(card);
        if (!measured.count(key)) measured[key] = _media_card_duration(db, card, project_id);
      }
    }
  }
}

}  // namespace

namespace {

void require_usable_item_id(const std::string& id, const base::Loc& loc) {
  try {
    domain::rendering::usable_file_name(id);
  } catch (const base::ValueError& e) {
    throw base::ValidationError::single("value_error", loc, std::string("Value error, ") + e.what(), id);
  }
}

base::Loc item_loc(base::Loc loc, const char* list, size_t index) {
  loc.insert(loc.end(), {list, index, "id"});
  return loc;
}

// Every scene, effect clip and audio track id the request sends, checked
// before the save: one the render cannot use stops every later render.
void require_usable_item_ids(const UpdateProjectRequest& request, const base::Loc& loc) {
  for (size_t i = 0; request.scenes && i < request.scenes->size(); ++i)
    std::visit([&](const auto& scene) { require_usable_item_id(scene.id, item_loc(loc, "scenes", i)); },
               (*request.scenes)[i]);
  for (size_t i = 0; request.effects_tracks && i < request.effects_tracks->size(); ++i)
    require_usable_item_id((*request.effects_tracks)[i].id, item_loc(loc, "effects_tracks", i));
  for (size_t i = 0; request.audio_tracks && i < request.audio_tracks->size(); ++i)
    require_usable_item_id((*request.audio_tracks)[i].id, item_loc(loc, "audio_tracks", i));
}

}  // namespace

ProjectData update_project(const std::string& project_id, const UpdateProjectRequest& request) {
  require_usable_item_ids(request, {"body"});
  return save(project_id, request, {});
}

ProjectData update_project(const std::string& project_id,
                           const std::function<UpdateProjectRequest(const ProjectData&)>& make) {
  return save(project_id, {}, make);
}

std::string pip_speech_fingerprint(const json& clip, const std::optional<std::string>& project_voice) {
  double speed = 1.0;
  if (const json* s = get(clip, "speed"); s && s->is_number()) speed = s->get<double>();
  auto voice = text_of(clip, "voice");
  if (voice.empty() && project_voice) voice = *project_voice;
  json payload = {{"speed", speed}, {"text", fold_white_space(text_of(clip, "text"))}, {"voice", voice}};
  return base::sha256_hex(base::canonical_json(payload));
}

std::optional<double> _media_card_duration(base::Connection& db, const json& card,
                                           const std::optional<std::string>& project_id) {
  auto path = text_of(card, "path");
  if (const json* asset = get(card, "asset_id"); truthy(asset)) {
    auto key = asset->is_string() ? asset->get<std::string>() : asset->dump();
    auto row = media_assets_store::find_media_asset(db, key);
    path = row ? row->stored_path : "";
  }
  if (path.empty()) return std::nullopt;
  std::vector<fs::path> own;
  fs::path source = path;
  if (project_id) {
    try {
      own.push_back(_project_dir(*project_id));
      // The render plays the project's own copy of an upload, found by the
      // reference's last name (a bare file name as the upload answered it,
      // or a path written elsewhere), so that is the file to measure.
      source = media_references::media_file(path, get_assets_dir(*project_id));
    } catch (const NotFoundError&) {
    }
  }
  return probe_duration(source, own);
}

int backfill_audio_track_anchors(const std::string& project_id) {
  return tx(
      [&](base::Connection& c) {
        auto row = c.query_one("SELECT audio_tracks FROM projects WHERE id = ?", {project_id});
        if (!row) throw NotFoundError(project_id);
        json tracks = json::parse(row->text("audio_tracks").value_or("[]"));
        int count = 0;
        if (!tracks.is_array()) return 0;
        for (auto& track : tracks) {
          if (!track.is_object() || track.contains("anchor_kind") || track.contains("anchor_id") ||
              track.contains("anchor_offset"))
            continue;
          double start = 0.0;
          if (const json* s = get(track, "start_at")) {
            if (s->is_number()) start = s->get<double>();
            else if (s->is_string() && !s->get<std::string>().empty()) start = std::stod(s->get<std::string>());
          }
          track["anchor_kind"] = "timeline";
          track["anchor_offset"] = start;
          ++count;
        }
        if (count)
          c.execute("UPDATE projects SET audio_tracks = ?, updated_at = ? WHERE id = ?",
                    {detail::json_text(tracks), base::iso_utc(), project_id});
        return count;
      },
      base::TxMode::immediate);
}

}  // namespace server::projects
