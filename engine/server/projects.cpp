/*
 * Turns rows of `projects` into validated project documents and handles creating, listing and
 * deleting projects, along with their ids, folders and timeline view settings. A load passes from
 * a raw row through detail::decode_row, which validates the scalar columns first and then each
 * list item by itself, so a bad item is set aside in `skipped` while a bad column fails the load.
 * Nothing is cached between calls: each operation opens its own connection, and writes run inside
 * a transaction. The database and the project folders are separate stores, so creation makes the
 * folder before the row and deletion removes the rows before the folder.
 */
#include "server/projects.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <unicode/unistr.h>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "domain/timeline/positions.h"
#include "server/media_assets_store.h"
#include "server/projects_internal.h"
#include "server/scene_codec.h"
#include "server/store_errors.h"
#include "server/timing/unicode_text.h"

namespace server::projects {

using nlohmann::json;
namespace {

// Counted in code points, not bytes: the cut is made on a UTF-32 string, so it cannot split a
// multi-byte character.
constexpr size_t SLUG_LENGTH = 32;

// Has to name each column that meta_json reads, because list_projects selects only these and hands
// the rows to it.
const char* const META_COLUMNS =
    "id, name, product, series_type, created_at, updated_at, last_render, render_status, review_status, "
    "needs_work, review_note, thumbnail, is_template";

// Columns copied into the document as stored (null allowed).
const std::vector<std::string> PLAIN_COLUMNS = {
    "brand_id", "voice", "source", "face", "default_avatar_profile", "music", "caption_base_color",
    "caption_border_color", "caption_font_family", "caption_font_size", "caption_font_weight",
    "caption_text_transform", "caption_outline_width", "caption_letter_spacing", "caption_highlight_box_color",
    "caption_gradient_start_color", "caption_gradient_end_color", "caption_pop_direction", "setup_script",
    "teardown_script"};

// Keep these in lower case: is_fixture_project compares them with an id it has already lowered.
const std::vector<std::string> FIXTURE_PREFIXES = {"render-cache-benchmark-fixture-", "provtest-",
                                                   "hyperframes-test-", "lossless-pip-verification-",
                                                   "dx7-showcase-"};

bool is_empty(const std::optional<std::string>& v) { return !v || v->empty(); }

std::string text_or(const base::Row& row, const char* column, const char* fallback) {
  auto v = row.text(column);
  return is_empty(v) ? std::string(fallback) : *v;
}

// Reads the flag as a number, so any non-zero value is true. An absent column counts as false, as
// NULL does, which lets rows from a narrower SELECT pass.
bool flag(const base::Row& row, const char* column) {
  if (!row.has(column) || row.is_null(column)) return false;
  return row.real(column).value_or(0.0) != 0.0;
}

// A stored time text, checked; a missing updated_at reads as created_at.
std::string time_text(const base::Row& row, const char* column, const std::optional<std::string>& fallback = {}) {
  auto v = row.text(column);
  // The fallback is returned without a check here; meta_json passes a created_at that has already
  // been through this function.
  if (is_empty(v) && fallback) return *fallback;
  if (!v || !base::parse_iso(*v)) throw base::ValueError(std::string("Invalid ") + column + " in project row");
  return *v;
}

// Keeps NULL and empty text apart: NULL becomes JSON null and "" stays "". text_or folds both into
// its fallback.
json text_json(const base::Row& row, const char* column) {
  auto v = row.text(column);
  return v ? json(*v) : json(nullptr);
}

// Shared by the full decode and by list_projects, so both apply the same defaults. The result is
// still plain JSON; the callers validate it against the model.
json meta_json(const base::Row& row) {
  auto created = time_text(row, "created_at");
  // The dereference requires a row whose id is not NULL; name, by contrast, tolerates NULL and
  // reads as "".
  json m = {{"id", *row.text("id")},
            {"name", row.text("name").value_or("")},
            {"product", text_json(row, "product")},
            {"series_type", text_json(row, "series_type")},
            {"created_at", created},
            {"updated_at", time_text(row, "updated_at", created)},
            {"last_render", nullptr},
            {"render_status", text_or(row, "render_status", "idle")},
            {"review_status", text_or(row, "review_status", "in_progress")},
            {"needs_work", flag(row, "needs_work")},
            {"review_note", text_json(row, "review_note")},
            {"thumbnail", text_json(row, "thumbnail")},
            {"is_template", flag(row, "is_template")}};
  // An empty last_render stays null, meaning no recorded time, but a non-empty text that is not a
  // valid time throws.
  if (!is_empty(row.text("last_render"))) m["last_render"] = time_text(row, "last_render");
  return m;
}

// "top", "center" and "bottom" stay; decimal text becomes that fraction;
// anything else reads as "bottom".
json _parse_caption_position(const std::optional<std::string>& stored) {
  // For example, " 0.8 " is trimmed and gives the number 0.8, while "50%" leaves "%" unread and
  // gives "bottom".
  if (!stored) return "bottom";
  if (*stored == "top" || *stored == "center" || *stored == "bottom") return *stored;
  auto text = base::trim(*stored);
  if (text.empty()) return "bottom";
  // strtod reports a range error only through errno and never resets it, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Three separate rejections: out of range such as "1e999", trailing characters, and the words
  // "nan" and "inf", which strtod accepts as numbers.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return "bottom";
  return v;
}

// Keeps the type SQLite stored, so an integer stays an integer and text stays text. NULL and any
// other kind become null, and validation of the document decides whether that is acceptable.
json sql_value_json(const base::Row& row, const std::string& column) {
  const auto& v = row.value(column);
  if (std::holds_alternative<int64_t>(v)) return std::get<int64_t>(v);
  if (std::holds_alternative<double>(v)) return std::get<double>(v);
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  return nullptr;
}

// A list column: a JSON array of objects; empty text gives [].
json parse_list(const base::Row& row, const char* column) {
  auto text = row.text(column);
  if (is_empty(text)) return json::array();
  // Malformed text throws here. This is stricter than parse_extra_fields: a list that cannot be
  // read must not pass for an empty one, or a later save could overwrite it.
  json parsed = json::parse(*text);
  if (!parsed.is_array()) throw base::ValueError(std::string("Stored ") + column + " is not a list");
  for (const auto& item : parsed)
    if (!item.is_object()) throw base::ValueError(std::string("Stored ") + column + " holds a non-object item");
  return parsed;
}

// Used only for log text. A numeric id prints as its JSON form, such as 7, and an item without an
// id prints as "None".
std::string item_id_text(const json& item) {
  auto it = item.find("id");
  if (it == item.end()) return "None";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

void warn_skipped(const char* what, const json& item, const std::exception& e) {
  detail::warn(std::string("Skipping unparseable ") + what + " '" + item_id_text(item) + "': " + e.what());
}

// Reads every item of `items` with `read`; failures are kept in `skipped`.
template <typename T, typename Read>
std::vector<T> read_items(const json& items, const char* what, std::vector<json>& skipped, Read read) {
  // The result may be shorter than `items`, so positions in it need not match positions in the
  // stored list. Valid items keep their relative order.
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    try {
      out.push_back(read(item));
    } catch (const std::exception& e) {
      warn_skipped(what, item, e);
      // Keeps the raw JSON rather than a partly read model, so the item can be written back
      // unchanged through list_text.
      skipped.push_back(item);
    }
  }
  return out;
}

bool any_has_key(const json& items, const char* key) {
  for (const auto& item : items)
    if (item.contains(key)) return true;
  return false;
}

}  // namespace

// ---- detail ------------------------------------------------------------------

namespace detail {

// The message goes in as an argument, not as the format string, so braces in an item's id or an
// exception's text are printed literally.
void warn(const std::string& message) { base::log::get("server.projects")->warn("{}", message); }

std::string json_text(const json& value) { return base::dumps(value); }

// Never throws for bad content: NULL, empty, malformed or non-object text all give {}. Parsing
// with exceptions off yields a discarded value, which is tested before the type.
json parse_extra_fields(const std::optional<std::string>& text) {
  if (is_empty(text)) return json::object();
  json parsed = json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return json::object();
  return parsed;
}

// Builds the text of a list column from the valid items, followed by the kept ones whose id no
// valid item carries. With items a and b and kept b and c, the result holds a, b, c, and b is the
// valid version.
std::string list_text(json items, const std::vector<json>& kept) {
  if (!kept.empty()) {
    std::unordered_set<std::string> ids;
    // Ids are compared in dumped form, so the number 1 and the string "1" count as different.
    // Items without an id are never treated as duplicates.
    for (const auto& item : items)
      if (auto it = item.find("id"); it != item.end()) ids.insert(it->dump());
    for (const auto& item : kept) {
      auto it = item.find("id");
      if (it != item.end() && ids.count(it->dump())) continue;  // replaced by a valid item
      items.push_back(item);
    }
  }
  return json_text(items);
}

// Rebuilds `groups` in place and returns whether any group lost a member. Removing c from [a, b,
// c] leaves [a, b]; removing b and c leaves only a, so the whole group goes.
bool drop_group_members(json& groups, const std::set<std::string>& removed) {
  bool changed = false;
  json kept = json::array();
  for (auto& group : groups) {
    auto members = group.is_object() ? group.find("member_ids") : group.end();
    // The object test must come first, since `members` is a usable lookup result only for objects.
    // Entries of an unexpected shape are kept as they are.
    if (!group.is_object() || members == group.end() || !members->is_array()) {
      kept.push_back(std::move(group));
      continue;
    }
    json left = json::array();
    for (auto& id : *members)
      if (!(id.is_string() && removed.count(id.get<std::string>()))) left.push_back(id);
    // Only a group that actually lost a member is touched, so one that already had fewer than two
    // members is kept.
    if (left.size() != members->size()) {
      changed = true;
      if (left.size() < 2) continue;
      *members = std::move(left);
    }
    kept.push_back(std::move(group));
  }
  groups = std::move(kept);
  return changed;
}

std::optional<base::Row> read_row(base::Connection& db, const std::string& project_id) {
  return db.query_one("SELECT * FROM projects WHERE id = ?", {project_id});
}

// Builds the document in stages: scalars, scenes, audio, effects, then groups. Rejected items are
// returned beside the project instead of being lost, one list per kind.
DecodedProject decode_row(const base::Row& row) {
  DecodedProject out;
  auto& skipped = out.skipped;

  // Scalars first, validated by the document's own table.
  json doc = {{"meta", meta_json(row)}};
  for (const auto& column : PLAIN_COLUMNS) doc[column] = sql_value_json(row, column);
  // Only NULL takes the default of -18; a stored 0 is a real volume and is kept.
  doc["music_volume_db"] = row.is_null("music_volume_db") ? json(-18) : sql_value_json(row, "music_volume_db");
  doc["mastering_target"] = text_or(row, "mastering_target", "standalone");
  doc["output_resolution"] = text_or(row, "output_resolution", "1920x1080");
  doc["captions"] = flag(row, "captions");
  doc["strict_pronunciation"] = flag(row, "strict_pronunciation");
  doc["caption_style"] = text_or(row, "caption_style", "word_pop");
  doc["caption_position"] = _parse_caption_position(row.text("caption_position"));
  doc["caption_accent"] = text_or(row, "caption_accent", "#22d3ee");
  // base_color has no column of its own and is taken from the extra fields. A missing or
  // non-string value reads as "black".
  auto extra = parse_extra_fields(row.text("extra_fields"));
  auto color = extra.find("base_color");
  doc["base_color"] = color != extra.end() && color->is_string() ? *color : json("black");
  // Validated before any list is added, so an error here always concerns a scalar. The lists are
  // then filled directly on the model.
  out.project = base::validate<models::ProjectData>(doc);
  auto& project = out.project;

  // Scenes: legacy positions upgraded in memory, then each read alone.
  json scenes = parse_list(row, "scenes");
  // Set only when some scene still has "gap_before". The migration rewrites `scenes` in place, so
  // the copy has to be taken before it runs.
  std::optional<json> as_stored;
  if (any_has_key(scenes, "gap_before")) {
    as_stored = scenes;
    domain::timeline::migrate_legacy_scene_positions(scenes);
  }
  std::vector<StoredSceneModel> stored_scenes;
  stored_scenes.reserve(scenes.size());
  for (size_t i = 0; i < scenes.size(); ++i) {
    try {
      stored_scenes.push_back(_scene_from_dict(scenes[i]));
    } catch (const std::exception& e) {
      warn_skipped("scene", scenes[i], e);
      // Keeps the scene as it was stored, not its migrated form. The shared index requires the
      // migration to preserve the number and order of scenes.
      skipped.scenes.push_back(as_stored ? (*as_stored)[i] : scenes[i]);
    }
  }

  project.audio_tracks = read_items<models::AudioTrackModel>(
      parse_list(row, "audio_tracks"), "audio_track", skipped.audio_tracks,
      [](const json& item) { return base::validate<models::AudioTrackModel>(item); });
  project.effects_tracks = read_items<models::EffectClipModel>(
      parse_list(row, "effects_tracks"), "effect", skipped.effects,
      [](const json& item) { return base::validate<models::EffectClipModel>(item); });

  // Runs after the stored effects are read, because the clips it makes are appended to them.
  // Reading effects later would overwrite those clips.
  auto migrated = _migrate_lower_third_scenes(std::move(stored_scenes));
  project.scenes = std::move(migrated.scenes);
  for (const auto& clip : migrated.clips)  // a made clip that does not validate fails the load
    project.effects_tracks.push_back(base::validate<models::EffectClipModel>(clip));

  project.groups = read_items<models::GroupModel>(
      parse_list(row, "groups"), "group", skipped.groups,
      [](const json& item) { return base::validate<models::GroupModel>(item); });
  return out;
}

}  // namespace detail

// ---- Location and connections ---------------------------------------------------

fs::path _project_dir(const std::string& project_id) {
  const auto& root = PROJECTS_DIR();
  fs::create_directories(root);
  auto dir = base::safe_join(root, project_id);
  if (!dir) throw NotFoundError(project_id);
  return *dir;
}

bool is_usable_project_id(const std::string& project_id) {
  // Answers false where _project_dir would throw, and does not create the projects folder. The
  // control-character test is extra: _project_dir does not make it.
  return base::safe_join(PROJECTS_DIR(), project_id) && !base::has_control_characters(project_id);
}

fs::path get_assets_dir(const std::string& project_id) { return _project_dir(project_id) / "assets"; }

base::Connection db_conn() { return _get_conn(); }

// ---- Ids --------------------------------------------------------------------------

std::string slugify(const std::string& name) {
  icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(name);
  lowered.toLower();
  std::string utf8;
  lowered.toUTF8String(utf8);

  // Kept characters, with every separator run already folded to one "-".
  std::u32string kept;
  // Remembers that a separator was seen without writing it, so a run yields one "-" when the next
  // kept character arrives. "Intro_ - Part 2!" becomes "intro-part-2".
  bool pending_separator = false;
  timing::detail::for_each_code_point(utf8, [&](int32_t cp) {
    if (cp < 0) return;
    bool separator = cp == '_' || cp == '-' || timing::detail::is_white_space(cp);
    if (separator) {
      pending_separator = true;
      return;
    }
    // In "a & b" the "&" vanishes and the spaces on both sides count as one run, giving "a-b"
    // rather than "a--b".
    if (!timing::detail::is_letter_or_number(cp)) return;  // deleted: does not break a separator run
    if (pending_separator) kept.push_back(U'-');
    pending_separator = false;
    kept.push_back(static_cast<char32_t>(cp));
  });
  if (pending_separator) kept.push_back(U'-');
  // Strip "-" at both ends, then cut.
  size_t begin = 0, end = kept.size();
  while (begin < end && kept[begin] == U'-') ++begin;
  while (end > begin && kept[end - 1] == U'-') --end;
  kept = kept.substr(begin, std::min(end - begin, SLUG_LENGTH));
  icu::UnicodeString out;
  for (char32_t c : kept) out.append(static_cast<UChar32>(c));
  std::string slug;
  out.toUTF8String(slug);
  return slug;
}

// The random suffix lets two projects share a name. A name with no letters or digits has an empty
// slug, and its id is then "-" plus the suffix.
std::string make_project_id(const std::string& name) {
  return slugify(name) + "-" + base::uuid4_hex().substr(0, 8);
}

// ---- Documents ------------------------------------------------------------------

ProjectData _row_to_project(const base::Row& row) { return detail::decode_row(row).project; }

std::vector<ProjectMeta> list_projects() {
  auto db = db_conn();
  std::vector<ProjectMeta> out;
  // There is no per-row catch: a row with an invalid time or field makes the whole call throw,
  // unlike list items in a document, which are skipped one by one.
  for (const auto& row :
       db.query(std::string("SELECT ") + META_COLUMNS + " FROM projects ORDER BY updated_at DESC"))
    out.push_back(base::validate<ProjectMeta>(meta_json(row)));
  return out;
}

ProjectData load_project(const std::string& project_id) {
  auto db = db_conn();
  auto row = detail::read_row(db, project_id);
  if (!row) throw NotFoundError(project_id);
  return _row_to_project(*row);
}

// Throws for a missing project but gives {} for one whose fields are empty or unreadable, so
// callers can tell the two apart.
json load_extra_fields(const std::string& project_id) {
  auto db = db_conn();
  auto row = db.query_one("SELECT extra_fields FROM projects WHERE id = ?", {project_id});
  if (!row) throw NotFoundError(project_id);
  return detail::parse_extra_fields(row->text("extra_fields"));
}

ProjectData create_project(const CreateProjectRequest& request) {
  auto id = make_project_id(request.name);
  // Resolved before anything is written, so an id that cannot be a folder name stops the call with
  // neither folder nor row made.
  auto dir = _project_dir(id);
  fs::create_directories(dir / "assets");
  // One reading serves both columns, so a new project has created_at equal to updated_at.
  auto now = base::iso_utc();
  auto db = _get_conn();
  base::with_tx(db, base::TxMode::deferred, [&](base::Connection& c) {
    c.execute(
        "INSERT INTO projects (id, name, product, series_type, created_at, updated_at, voice, source, "
        "default_avatar_profile, brand_id, scenes, audio_tracks, effects_tracks, caption_style) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '[]', '[]', '[]', 'word_pop')",
        {id, request.name, request.product, request.series_type, now, now, request.voice, request.source,
         request.default_avatar_profile, request.brand_id});
  });
  // Reads the row back through the normal decode, so the caller sees the same defaults as a later
  // load_project.
  return _row_to_project(*detail::read_row(db, id));
}

void delete_project(const std::string& project_id) {
  auto dir = _project_dir(project_id);
  auto db = _get_conn();
  // Checked explicitly because a DELETE that matches no row is not an error in SQL; without it an
  // unknown id would go on to have its folder removed.
  if (!db.query_one("SELECT 1 FROM projects WHERE id = ?", {project_id})) throw NotFoundError(project_id);
  // Commits before the folder is touched: if the transaction throws, the project still has both
  // its row and its files.
  base::with_tx(db, base::TxMode::deferred, [&](base::Connection& c) { detail::delete_project_rows(c, project_id); });
  // A render of the project may still write there until it sees the
  // project gone; a link is removed itself, never what it points at.
  base::remove_tree(dir);
}

bool project_exists(const std::string& project_id) {
  auto db = db_conn();
  return db.query_one("SELECT 1 AS one FROM projects WHERE id = ?", {project_id}).has_value();
}

std::vector<ProjectState> list_project_states() {
  auto db = db_conn();
  std::vector<ProjectState> out;
  // Reads three columns and decodes no document, so a project whose lists or times would fail
  // load_project is still listed.
  for (const auto& row : db.query("SELECT id, name, render_status FROM projects"))
    out.push_back({row.text("id").value_or(""), row.text("name").value_or(""), row.text("render_status")});
  return out;
}

bool is_fixture_project(const ProjectMeta& meta) {
  auto id = base::ascii_lower(meta.id);
  // rfind with position 0 matches only at the start of the id. The name test below differs: it
  // accepts "fixture" anywhere, in any letter case.
  for (const auto& prefix : FIXTURE_PREFIXES)
    if (id.rfind(prefix, 0) == 0) return true;
  icu::UnicodeString name = icu::UnicodeString::fromUTF8(meta.name);
  name.toLower();
  std::string lowered;
  name.toUTF8String(lowered);
  return lowered.find("fixture") != std::string::npos;
}

// The track returned is a copy, so changing it leaves `project` as it was; use the index to edit
// the track in place.
std::optional<std::pair<size_t, AudioTrackModel>> find_audio_track(const ProjectData& project,
                                                                  const std::string& track_id) {
  for (size_t i = 0; i < project.audio_tracks.size(); ++i)
    if (project.audio_tracks[i].id == track_id) return std::make_pair(i, project.audio_tracks[i]);
  return std::nullopt;
}

hyperframes_store::ResolvedBrand resolve_project_brand(const std::string& project_id) {
  // Stays outside the try so that NotFoundError for an unknown project reaches the caller. Inside,
  // it would be taken for a missing brand and answered with the root brand.
  auto project = load_project(project_id);
  try {
    return hyperframes_store::resolve_hyperframes_brand(project.brand_id);
  } catch (const NotFoundError&) {
    return hyperframes_store::resolve_hyperframes_brand(std::string(ROOT_BRAND_ID));
  }
}

// ---- Timeline view settings -------------------------------------------------

TimelinePrefs load_timeline_prefs(const std::string& project_id) {
  auto db = db_conn();
  auto row = db.query_one("SELECT * FROM project_timeline_prefs WHERE project_id = ?", {project_id});
  TimelinePrefs prefs;
  if (!row) return prefs;
  prefs.zoom = row->real("zoom").value_or(1.0);
  prefs.snap_interval = row->real("snap_interval");
  // A NULL show_guides counts as 1, so guides are shown unless the row says otherwise.
  prefs.show_guides = row->integer("show_guides").value_or(1) != 0;
  json guides = json::parse(row->text("guides").value_or("[]"), nullptr, false);
  if (guides.is_array()) {
    for (const auto& g : guides) {
      // Guides are all or nothing: [10, "x", 20] gives an empty list, not the two numbers.
      // Malformed JSON is not an array and also ends up empty.
      if (!g.is_number()) {
        prefs.guides.clear();
        break;
      }
      prefs.guides.push_back(g.get<double>());
    }
  }
  return prefs;
}

// The upsert relies on project_id being unique in this table, as ON CONFLICT needs a matching
// unique constraint. All settings are replaced together, so a caller changing one must pass the
// others as well.
TimelinePrefs save_timeline_prefs(const std::string& project_id, const TimelinePrefs& prefs) {
  tx([&](base::Connection& c) {
    c.execute(
        "INSERT INTO project_timeline_prefs (project_id, zoom, snap_interval, show_guides, guides, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(project_id) DO UPDATE SET zoom = excluded.zoom, "
        "snap_interval = excluded.snap_interval, show_guides = excluded.show_guides, guides = excluded.guides, "
        "updated_at = excluded.updated_at",
        {project_id, prefs.zoom, prefs.snap_interval, prefs.show_guides, detail::json_text(json(prefs.guides)),
         base::iso_utc()});
  });
  // Reads on a new connection after the commit, so the result shows what was stored.
  return load_timeline_prefs(project_id);
}

void delete_timeline_prefs(const std::string& project_id) {
  tx([&](base::Connection& c) { delete_timeline_prefs(c, project_id); });
}

// Leaves the commit to the caller, which lets delete_project_rows remove the settings together
// with the project or not at all.
void delete_timeline_prefs(base::Connection& c, const std::string& project_id) {
  c.execute("DELETE FROM project_timeline_prefs WHERE project_id = ?", {project_id});
}

namespace detail {

// Starts no transaction itself: call it inside one, or a failure midway would leave some of the
// project's rows deleted and others in place.
void delete_project_rows(base::Connection& c, const std::string& project_id) {
  c.execute("DELETE FROM music_track_projects WHERE project_id = ?", {project_id});
  media_assets_store::delete_project_assets(c, project_id);
  // No foreign key ties the prefs to the project: without this a later
  // project under the same id would inherit them.
  delete_timeline_prefs(c, project_id);
  c.execute("DELETE FROM projects WHERE id = ?", {project_id});
}

}  // namespace detail

}  // namespace server::projects
