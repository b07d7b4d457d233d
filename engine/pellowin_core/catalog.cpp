/*
 * Stores a catalog of named voices, faces, sources and avatar profiles, with a default name per
 * kind, as one JSON document in a database row or a file. Loading lays the stored document over an
 * empty catalog, so the rest of the code finds its sections as objects. Changes go through
 * change_catalog, which checks, loads, edits and saves in that order, within one transaction for a
 * database. The resolve functions only read: they turn a selection, which may be a name, a path or
 * nothing, into paths and settings, and those taking a store load it first and pass the catalog
 * on.
 */
#include "pellowin_core/catalog.h"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "pellowin_core/paths.h"

namespace pellowin_core {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// normalised copies just these sections, so a new one must be added here, in KINDS, in
// default_catalog and in the member list of unreadable_row.
constexpr const char* SECTIONS[] = {"voices", "faces", "sources", "avatar_profiles"};

// A kind's section and the member holding its file.
struct Kind {
  // `kind` is also the key under "defaults", while `section` is the key at the top of the catalog.
  // `path_member` is where choose puts a bare path.
  const char* kind;
  const char* section;
  const char* path_member;
};
constexpr Kind VOICE{"voice", "voices", "checkpoint"};
constexpr Kind FACE{"face", "faces", "unet"};
constexpr Kind SOURCE{"source", "sources", "path"};
// A profile has no file of its own, so it has no path member and must not be passed to choose,
// which would use that null pointer as a key.
constexpr Kind AVATAR_PROFILE{"avatar_profile", "avatar_profiles", nullptr};
constexpr Kind KINDS[] = {VOICE, FACE, SOURCE, AVATAR_PROFILE};

std::shared_ptr<spdlog::logger> logger() { return base::log::get("pellowin_core.catalog"); }

// The stored object (or nullopt when nothing is stored) as text.
std::optional<std::string> read_stored(const CatalogStore& store) {
  if (auto* db = store.db()) {
    auto row = db->query_one("SELECT data FROM catalog_state WHERE id = 1");
    if (!row) return std::nullopt;
    // A null column becomes empty text, which is not JSON, so the row is treated as unreadable and
    // not as absent.
    return row->text("data").value_or("");
  }
  std::error_code ec;
  if (!fs::exists(*store.file(), ec)) return std::nullopt;
  auto text = base::read_text(*store.file());
  // A file that exists but cannot be read is an error. Taken as absent, it would load as the empty
  // catalog, and the next change would save over it.
  if (!text) throw CatalogValueError("Catalog file cannot be read: " + store.file()->string());
  return text;
}

// The stored document taken over the empty catalog.
Json normalised(const Json& stored) {
  // Starting from the empty catalog is what gives callers each section even when the stored
  // document lacks it.
  Json catalog = default_catalog();
  for (const char* section : SECTIONS) {
    auto it = stored.find(section);
    // The merge is one level deep: a stored entry is taken whole under its name. A section that is
    // not an object is passed over and stays empty.
    if (it != stored.end() && it->is_object()) catalog[section].update(*it);
  }
  auto defaults = stored.find("defaults");
  if (defaults != stored.end() && defaults->is_object()) catalog["defaults"].update(*defaults);
  auto version = stored.find("version");
  // Taken as stored, whatever its type; nothing here interprets the version.
  if (version != stored.end()) catalog["version"] = *version;
  return catalog;
}

// Why the stored row cannot be changed without losing part of it, or "".
std::string unreadable_row(const std::string& text) {
  Json stored = Json::parse(text, nullptr, false);
  if (stored.is_discarded()) return "it is not JSON";
  if (!stored.is_object()) return "it is not a JSON object";
  // These are the members that normalised would silently replace by empty objects when they have
  // another type. A missing member is fine, since nothing is lost by filling it in.
  for (const char* member : {"defaults", "voices", "faces", "sources", "avatar_profiles"}) {
    auto it = stored.find(member);
    if (it != stored.end() && !it->is_object()) return std::string("its \"") + member + "\" is not an object";
  }
  return "";
}

// Refuses a change over a stored row that would be saved back only in part.
void require_readable_row(const CatalogStore& store) {
  if (!store.db()) return;  // a file that is not an object already fails to load
  auto text = read_stored(store);
  // No row yet means there is nothing to lose, so the change may go ahead.
  if (!text) return;
  std::string why = unreadable_row(*text);
  if (!why.empty())
    throw CatalogUnreadableError("The stored catalog (row 1 of catalog_state) cannot be read: " + why +
                                 ". It is kept as it is; mend or remove that row before changing the catalog.");
}

// Runs `change` on the loaded catalog and saves the result. In the database
// the load and the save share one write transaction, so of two overlapping
// changes neither is lost.
Json change_catalog(const CatalogStore& store, const std::function<void(Json&)>& change) {
  auto run = [&] {
    // Must come before the load: load_catalog reads a broken row as the empty catalog, and the
    // save below would then replace that row. If `change` throws, the save is not reached and the
    // store stays as it was.
    require_readable_row(store);
    Json catalog = load_catalog(store);
    change(catalog);
    save_catalog(catalog, store);
    return catalog;
  };
  base::Connection* db = store.db();
  // A caller's open transaction is joined instead of starting a second one, and the commit is then
  // left to that caller. A file has no transaction at all.
  if (db == nullptr || db->in_transaction()) return run();
  // Immediate mode takes the write lock before the load, so no other writer can slip in between
  // reading and saving.
  return base::with_tx(*db, base::TxMode::immediate, [&](base::Connection&) { return run(); });
}

// The reference points into the constant KINDS array and stays valid for the whole run.
const Kind& kind_named(const std::string& kind) {
  for (const auto& k : KINDS)
    if (kind == k.kind) return k;
  throw CatalogValueError("Unknown catalog kind: " + kind);
}

// Missing and non-text members both read as "", which suits callers that treat empty as unset;
// optional_text below keeps an empty text apart from a missing one.
std::string text_of(const Json& object, const char* member) {
  auto it = object.find(member);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::optional<std::string> optional_text(const Json& object, const char* member) {
  auto it = object.find(member);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Callers get an object in each case, so they need no test for missing or malformed settings.
Json settings_of(const Json& entry) {
  auto it = entry.find("settings");
  return it != entry.end() && it->is_object() ? *it : Json::object();
}

struct Chosen {
  std::string name;
  Json entry;
};

// The entry named by the selection, else by the kind's default; a selection
// that names nothing is a bare path with empty settings.
Chosen choose(const std::optional<std::string>& selection, const Json& catalog, const Kind& kind) {
  // An empty selection counts as none and leads to the default.
  const bool selected = selection && !selection->empty();
  std::string name;
  if (selected) {
    name = *selection;
  } else if (auto defaults = catalog.find("defaults"); defaults != catalog.end() && defaults->is_object()) {
    name = text_of(*defaults, kind.kind);
  }
  auto section = catalog.find(kind.section);
  // A registered name wins over a path spelled the same way. The default name takes the same
  // lookup, so a default whose entry is gone finds nothing here.
  if (!name.empty() && section != catalog.end() && section->is_object()) {
    auto it = section->find(name);
    if (it != section->end() && it->is_object()) return {name, *it};
  }
  // With no voice called "models/a.ckpt", that selection yields {"checkpoint": "models/a.ckpt",
  // "settings": {}}, which resolve_voice then reads like a registered entry.
  if (selected) return {name, Json{{kind.path_member, name}, {"settings", Json::object()}}};
  // Reached without a selection when the default is unset, is not text or names an entry that is
  // not there.
  throw CatalogKeyError(std::string("No default ") + kind.kind + " configured in catalog.");
}

bool listed(const char* const* begin, const char* const* end, const std::string& suffix) {
  // `suffix` is a std::string, so this compares characters and not pointers.
  return std::any_of(begin, end, [&](const char* s) { return suffix == s; });
}

// "photo" or "video" for a given type; "image" counts as a photo.
std::string checked_type(const std::string& type, const std::string& message) {
  if (type == "image" || type == "photo") return "photo";
  if (type == "video") return "video";
  throw CatalogValueError(message);
}

Json section_entry(const Json& catalog, const char* section, const std::string& name) {
  auto s = catalog.find(section);
  // A missing section and a missing name both give JSON null, so a caller needs a single is_object
  // test.
  if (s == catalog.end() || !s->is_object()) return nullptr;
  auto it = s->find(name);
  return it == s->end() ? Json() : *it;
}

}  // namespace

base::Connection* CatalogStore::db() const {
  // get_if gives the address of the held pointer, or null when the store holds a file path; hence
  // the second dereference.
  auto* db = std::get_if<base::Connection*>(&where_);
  return db ? *db : nullptr;
}

const std::filesystem::path* CatalogStore::file() const { return std::get_if<std::filesystem::path>(&where_); }

// Besides being the answer for an empty store, this is the base that normalised fills in, so its
// members set the shape of a loaded catalog.
nlohmann::json default_catalog() {
  return Json{{"version", 1},          {"defaults", Json::object()},       {"voices", Json::object()},
              {"faces", Json::object()}, {"sources", Json::object()}, {"avatar_profiles", Json::object()}};
}

nlohmann::json load_catalog(const CatalogStore& store) {
  auto text = read_stored(store);
  // Nothing stored yet is a normal state and not an error; loading does not create anything.
  if (!text) return default_catalog();
  Json stored = Json::parse(*text, nullptr, false);
  if (stored.is_discarded() || !stored.is_object()) {
    // The two stores differ on purpose of use: a bad file stops the caller, while a bad row is
    // logged and read as empty. Changes to such a row are still refused by require_readable_row.
    if (store.file()) throw CatalogValueError("Catalog file must contain a JSON object: " + store.file()->string());
    logger()->warn("the stored catalog is not a JSON object; reading it as the empty catalog and leaving it unchanged");
    return default_catalog();
  }
  return normalised(stored);
}

void save_catalog(const nlohmann::json& catalog, const CatalogStore& store) {
  base::DumpOptions sorted;
  sorted.sort_keys = true;
  if (auto* db = store.db()) {
    // Replaces the whole document in row 1, so the catalog passed in must be complete and not just
    // the changed part.
    db->execute("INSERT OR REPLACE INTO catalog_state (id, data) VALUES (1, ?)", {base::dumps(catalog, sorted)});
    return;
  }
  // The file form is indented, keeps non-ASCII characters as they are and ends with a line break;
  // the row keeps the defaults of DumpOptions apart from the sorted keys.
  sorted.indent = 2;
  sorted.ensure_ascii = false;
  base::atomic_write(*store.file(), base::dumps(catalog, sorted) + "\n");
}

nlohmann::json ensure_catalog(const CatalogStore& store) {
  // A bad catalog file throws here, before anything could be written over it.
  Json catalog = load_catalog(store);
  if (auto* db = store.db()) {
    base::DumpOptions sorted;
    sorted.sort_keys = true;
    // Only an absent row is written: a stored row that cannot be read stays
    // for its owner to mend rather than being replaced by the empty catalog.
    db->execute("INSERT OR IGNORE INTO catalog_state (id, data) VALUES (1, ?)", {base::dumps(catalog, sorted)});
  } else {
    std::error_code ec;
    // An existing file is left untouched, even if its loaded form has gained missing sections.
    if (!fs::exists(*store.file(), ec)) save_catalog(catalog, store);
  }
  return catalog;
}

nlohmann::json set_default(const std::string& kind, const std::string& name, const CatalogStore& store) {
  const Kind& k = kind_named(kind);
  return change_catalog(store, [&](Json& catalog) {
    // Throwing inside the change leaves the store unsaved, so a default can be set only to a name
    // registered at that moment.
    if (!catalog[k.section].contains(name))
      throw CatalogKeyError(std::string("No ") + k.kind + " named '" + name + "' is registered");
    catalog["defaults"][k.kind] = name;
  });
}

VoiceSelection resolve_voice(const std::optional<std::string>& selection, const nlohmann::json& catalog) {
  Chosen chosen = choose(selection, catalog, VOICE);
  VoiceSelection out;
  out.name = chosen.name;
  out.checkpoint = project_path(text_of(chosen.entry, "checkpoint"));
  // Null, missing and empty reference audio all leave ref_audio unset instead of making a path out
  // of empty text.
  if (auto ref = optional_text(chosen.entry, "ref_audio"); ref && !ref->empty()) out.ref_audio = project_path(*ref);
  out.settings = settings_of(chosen.entry);
  return out;
}

VoiceSelection resolve_voice(const std::optional<std::string>& selection, const CatalogStore& store) {
  return resolve_voice(selection, load_catalog(store));
}

FaceSelection resolve_face(const std::optional<std::string>& selection, const nlohmann::json& catalog) {
  Chosen chosen = choose(selection, catalog, FACE);
  FaceSelection out;
  out.name = chosen.name;
  out.unet = project_path(text_of(chosen.entry, "unet"));
  out.settings = settings_of(chosen.entry);
  return out;
}

FaceSelection resolve_face(const std::optional<std::string>& selection, const CatalogStore& store) {
  return resolve_face(selection, load_catalog(store));
}

std::string infer_media_type(const std::filesystem::path& path) {
  // The extension includes its dot and is put in lower case, so "Clip.MP4" is looked up as ".mp4".
  // A path without an extension matches neither list unless it holds an empty entry.
  const std::string suffix = base::ascii_lower(path.extension().string());
  if (listed(VIDEO_SUFFIXES.begin(), VIDEO_SUFFIXES.end(), suffix)) return "video";
  if (listed(IMAGE_SUFFIXES.begin(), IMAGE_SUFFIXES.end(), suffix)) return "photo";
  throw CatalogValueError("Cannot infer media type for source: " + path.string());
}

SourceSelection resolve_source(const std::optional<std::string>& selection, const nlohmann::json& catalog) {
  Chosen chosen = choose(selection, catalog, SOURCE);
  SourceSelection out;
  out.name = chosen.name;
  out.path = project_path(text_of(chosen.entry, "path"));
  const std::string type = text_of(chosen.entry, "type");
  // A bare path has no type member, so its type comes from the suffix. A stored "image" is
  // reported as "photo", and any other unknown type throws.
  out.media_type = type.empty() ? infer_media_type(out.path)
                                : checked_type(type, "Source type must be video or photo: " + type);
  return out;
}

SourceSelection resolve_source(const std::optional<std::string>& selection, const CatalogStore& store) {
  return resolve_source(selection, load_catalog(store));
}

std::optional<AvatarProfileSelection> resolve_avatar_profile(const std::optional<std::string>& selection,
                                                             const nlohmann::json& catalog) {
  // Unlike the other kinds, a profile does not fall back on the catalog's default and an unknown
  // name is no error: both cases answer nullopt.
  if (!selection || selection->empty()) return std::nullopt;
  Json entry = section_entry(catalog, "avatar_profiles", *selection);
  if (!entry.is_object()) return std::nullopt;
  AvatarProfileSelection out;
  out.name = *selection;
  out.voice = optional_text(entry, "voice");
  out.face = optional_text(entry, "face");
  out.source = optional_text(entry, "source");
  // Members that are missing or have the wrong type are skipped one by one, so the field keeps the
  // value AvatarProfileSelection gives it and one bad member does not spoil the profile.
  if (auto it = entry.find("pip_size"); it != entry.end() && it->is_number()) out.pip_size = it->get<double>();
  out.pip_background = optional_text(entry, "pip_background");
  if (auto it = entry.find("speed"); it != entry.end() && it->is_number()) out.speed = it->get<double>();
  if (auto v = optional_text(entry, "animation_in")) out.animation_in = *v;
  if (auto v = optional_text(entry, "animation_out")) out.animation_out = *v;
  if (auto it = entry.find("layout_overrides"); it != entry.end() && it->is_object()) out.layout_overrides = *it;
  out.thumbnail = optional_text(entry, "thumbnail");
  return out;
}

std::optional<AvatarProfileSelection> resolve_avatar_profile(const std::optional<std::string>& selection,
                                                             const CatalogStore& store) {
  // Repeats the test of the other overload so that the store is not read when there is nothing to
  // look up.
  if (!selection || selection->empty()) return std::nullopt;
  return resolve_avatar_profile(selection, load_catalog(store));
}

nlohmann::json register_avatar_profile(const AvatarProfileSelection& profile, bool make_default,
                                       const CatalogStore& store) {
  // Generic because it serves optional texts and the optional speed alike; an unset value is
  // stored as an explicit null.
  auto nullable = [](const auto& v) { return v ? Json(*v) : Json(); };
  const Json entry = {{"voice", nullable(profile.voice)},
                      {"face", nullable(profile.face)},
                      {"source", nullable(profile.source)},
                      {"pip_size", profile.pip_size},
                      {"pip_background", nullable(profile.pip_background)},
                      {"speed", nullable(profile.speed)},
                      {"animation_in", profile.animation_in},
                      {"animation_out", profile.animation_out},
                      {"layout_overrides", profile.layout_overrides.get()},
                      {"thumbnail", nullable(profile.thumbnail)}};
  return change_catalog(store, [&](Json& catalog) {
    // Replaces an entry of the same name whole, without merging the old members.
    catalog["avatar_profiles"][profile.name] = entry;
    if (make_default) catalog["defaults"]["avatar_profile"] = profile.name;
  });
}

nlohmann::json delete_avatar_profile(const std::string& name, const CatalogStore& store) {
  return change_catalog(store, [&](Json& catalog) {
    Json& profiles = catalog["avatar_profiles"];
    if (!profiles.contains(name)) throw CatalogKeyError("No avatar profile named '" + name + "' is registered");
    profiles.erase(name);
    Json& defaults = catalog["defaults"];
    // A default naming the removed profile is set to null, so it does not point at a missing
    // entry. Defaults naming another profile stay.
    if (defaults.contains("avatar_profile") && defaults["avatar_profile"] == name) defaults["avatar_profile"] = nullptr;
  });
}

nlohmann::json register_voice(const std::string& name, const std::string& checkpoint,
                              const std::optional<std::string>& ref_audio, bool make_default,
                              const CatalogStore& store) {
  // Built before change_catalog runs, so the file-system work for the paths is done outside the
  // write transaction that it opens.
  const Json entry = {{"checkpoint", _project_relative(checkpoint)},
                      {"ref_audio", ref_audio ? Json(_project_relative(*ref_audio)) : Json()},
                      {"settings", Json::object()}};
  return change_catalog(store, [&](Json& catalog) {
    catalog["voices"][name] = entry;
    if (make_default) catalog["defaults"]["voice"] = name;
  });
}

nlohmann::json register_face(const std::string& name, const std::string& unet, bool make_default,
                             const CatalogStore& store) {
  const Json entry = {{"unet", _project_relative(unet)}, {"settings", Json::object()}};
  return change_catalog(store, [&](Json& catalog) {
    // Registering an existing name again overwrites it, including any settings stored with it,
    // which start empty.
    catalog["faces"][name] = entry;
    if (make_default) catalog["defaults"]["face"] = name;
  });
}

nlohmann::json register_source(const std::string& name, const std::string& path,
                               const std::optional<std::string>& media_type, bool make_default,
                               const CatalogStore& store) {
  const fs::path resolved = project_path(path);
  // The type is settled before the store is touched: an unknown type or suffix throws and nothing
  // is saved. A given type wins over the suffix.
  const std::string type = media_type ? checked_type(*media_type, "Source type must be video or photo.")
                                      : infer_media_type(resolved);
  const Json entry = {{"path", _project_relative(path)}, {"type", type}};
  return change_catalog(store, [&](Json& catalog) {
    catalog["sources"][name] = entry;
    if (make_default) catalog["defaults"]["source"] = name;
  });
}

std::string _project_relative(const std::string& path) {
  std::error_code ec;
  // weakly_canonical resolves the links in the part that exists and accepts a tail that does not,
  // so a path can be registered before its file is there.
  fs::path absolute = fs::weakly_canonical(fs::absolute(project_path(path)), ec);
  if (ec) absolute = fs::absolute(project_path(path)).lexically_normal();
  for (const fs::path& root : {PROJECT_DIR(), APP_DATA_DIR()}) {
    // The root is resolved the same way as the path; otherwise a root reached through a link would
    // not be a prefix of it.
    fs::path resolved = fs::weakly_canonical(root, ec);
    if (ec) continue;
    // The project folder is tried first. With a root of /work, /work/voices/a.ckpt is stored as
    // "voices/a.ckpt"; a path outside both roots stays absolute.
    if (base::is_within(resolved, absolute)) return absolute.lexically_relative(resolved).string();
  }
  return absolute.string();
}

std::filesystem::path locate_source_file(const std::string& stored, const std::filesystem::path& project_dir,
                                         const std::filesystem::path& app_data_dir) {
  const fs::path path(stored);
  // An absolute path is returned without a look at the disk, so a result does not prove that the
  // file exists.
  if (path.empty() || path.is_absolute()) return path;
  for (const fs::path& root : {project_dir, app_data_dir}) {
    std::error_code ec;
    // Only a regular file counts, so a folder of that name in the project does not hide a file in
    // the data folder. If neither root has it, the relative path comes back unchanged.
    if (fs::is_regular_file(root / path, ec)) return root / path;
  }
  return path;
}

std::string catalog_summary(const nlohmann::json& catalog) {
  std::string out = "Catalog";
  const Json defaults = catalog.value("defaults", Json::object());
  for (const auto& k : KINDS) {
    out += std::string("\n") + k.section + ":";
    auto section = catalog.find(k.section);
    // The heading is already written, so a missing or malformed section still shows up as an empty
    // one.
    if (section == catalog.end() || !section->is_object()) continue;
    const std::string default_name = defaults.is_object() ? text_of(defaults, k.kind) : "";
    for (auto it = section->begin(); it != section->end(); ++it) {
      const Json& entry = it.value();
      const Json e = entry.is_object() ? entry : Json::object();
      std::string detail;
      // Wrapping the literal in std::string compares the text; two const char pointers would
      // compare addresses.
      if (k.section == std::string("voices")) detail = text_of(e, "checkpoint");
      else if (k.section == std::string("faces")) detail = text_of(e, "unet");
      else if (k.section == std::string("sources")) detail = text_of(e, "type") + " " + text_of(e, "path");
      else detail = "voice=" + text_of(e, "voice") + " face=" + text_of(e, "face");
      // The star marks the kind's default, as in "  anna *: models/a.ckpt" for a default voice
      // named anna.
      out += "\n  " + it.key() + (it.key() == default_name ? " *" : "") + ": " + detail;
    }
  }
  return out;
}

}  // namespace pellowin_core
