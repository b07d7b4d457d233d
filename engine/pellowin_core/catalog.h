#pragma once
// The catalog of talking-head inputs: voices (a speech checkpoint and an
// optional reference recording), faces (a lip-sync model), sources (the
// presenter's photo or video) and avatar profiles (a voice, face and source
// with picture-in-picture styling), plus one default per kind. The whole
// catalog is one JSON document:
//
//   {"version": 1, "defaults": {kind: name},
//    "voices": {name: {"checkpoint", "ref_audio", "settings"}},
//    "faces": {name: {"unet", "settings"}},
//    "sources": {name: {"path", "type"}},
//    "avatar_profiles": {name: {"voice", "face", "source", "pip_size", ...}}}
//
// The engine keeps it in row 1 of `catalog_state`; tools may keep it in a
// JSON file instead. A change loads, modifies and saves the whole document;
// in the database the three steps share one write transaction.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"
#include "base/record.h"
#include "base/sqlite.h"

namespace pellowin_core {

// A name the catalog lacks: no default configured, or an unregistered name.
Q_ERROR(CatalogKeyError, base::Error);
// A value the catalog refuses: a bad kind or source type, an unknown suffix,
// a catalog file that is not a JSON object.
Q_ERROR(CatalogValueError, base::Error);
// A change refused because the stored catalog row cannot be read whole: the
// row is kept byte for byte for its owner to mend.
Q_ERROR(CatalogUnreadableError, base::Error);

// Suffixes (compared lower-cased) that say what a source file holds.
inline constexpr std::array<const char*, 5> VIDEO_SUFFIXES = {".avi", ".mkv", ".mov", ".mp4", ".webm"};
inline constexpr std::array<const char*, 4> IMAGE_SUFFIXES = {".jpg", ".png", ".jpeg", ".webp"};

// Where a catalog lives: row 1 of `catalog_state` through a connection whose
// schema the caller has brought up (init_db), or a JSON file (two-space
// indent, sorted keys, final line feed). Converts implicitly from either.
class CatalogStore {
 public:
  CatalogStore(base::Connection& db) : where_(&db) {}                     // NOLINT
  CatalogStore(std::filesystem::path file) : where_(std::move(file)) {}  // NOLINT
  base::Connection* db() const;
  const std::filesystem::path* file() const;

 private:
  std::variant<base::Connection*, std::filesystem::path> where_;
};

// The empty catalog: version 1 and five empty objects.
nlohmann::json default_catalog();

// The stored document, normalised: the four sections and the defaults taken
// over the empty catalog, "version" kept (1 when absent), other members
// dropped. A missing row or file reads as the empty catalog; so does a row
// that is not a JSON object (with one warning, the row left as it is). Throws
// CatalogValueError "Catalog file must contain a JSON object: <path>" for
// such a file, base::SqliteError for the database.
nlohmann::json load_catalog(const CatalogStore& store);
// Writes `catalog` whole (sorted keys), replacing what was stored. Throws
// base::SqliteError or std::system_error.
void save_catalog(const nlohmann::json& catalog, const CatalogStore& store);
// The catalog, first storing the empty one when nothing is stored yet. A
// stored document that cannot be read is never overwritten here.
nlohmann::json ensure_catalog(const CatalogStore& store);
// Sets the default of `kind` ("voice", "face", "source", "avatar_profile")
// to `name` and returns the saved catalog. Throws CatalogValueError for
// another kind (before reading anything), CatalogKeyError "No <kind> named
// '<name>' is registered" when the section lacks the name.
nlohmann::json set_default(const std::string& kind, const std::string& name, const CatalogStore& store);

// ---- Resolving a selection ----------------------------------------------------

struct VoiceSelection {
  std::string name;
  std::filesystem::path checkpoint;
  std::optional<std::filesystem::path> ref_audio;
  base::JsonObject settings;
};

struct FaceSelection {
  std::string name;
  std::filesystem::path unet;
  base::JsonObject settings;
};

struct SourceSelection {
  std::string name;
  std::filesystem::path path;
  std::string media_type;  // "photo" or "video"
};

// Also the argument of register_avatar_profile. layout_overrides maps an
// aspect key to a placement object without null members.
struct AvatarProfileSelection {
  std::string name;
  std::optional<std::string> voice;
  std::optional<std::string> face;
  std::optional<std::string> source;
  double pip_size = 0.22;
  std::optional<std::string> pip_background;
  std::optional<double> speed;
  std::string animation_in = "fade";
  std::string animation_out = "fade";
  base::JsonObject layout_overrides;
  std::optional<std::string> thumbnail;
};

// An entry is chosen by the selection's name, else by the kind's default; a
// selection that names no entry is taken as a bare path with empty settings.
// Paths go through project_path. Throws CatalogKeyError "No default <kind>
// configured in catalog." when neither gives an entry (a default naming a
// removed entry included). The overloads with a store load the catalog;
// those with a document use it as given.
VoiceSelection resolve_voice(const std::optional<std::string>& selection, const nlohmann::json& catalog);
VoiceSelection resolve_voice(const std::optional<std::string>& selection, const CatalogStore& store);
FaceSelection resolve_face(const std::optional<std::string>& selection, const nlohmann::json& catalog);
FaceSelection resolve_face(const std::optional<std::string>& selection, const CatalogStore& store);
// The media type is the entry's "type" ("image" read as "photo"), else what
// the suffix says. Throws also CatalogValueError "Cannot infer media type for
// source: <path>" or "Source type must be video or photo: <type>".
SourceSelection resolve_source(const std::optional<std::string>& selection, const nlohmann::json& catalog);
SourceSelection resolve_source(const std::optional<std::string>& selection, const CatalogStore& store);
// The profile of that name with defaults for absent members; nullopt for no
// selection or an unknown name (profiles have no default fallback).
std::optional<AvatarProfileSelection> resolve_avatar_profile(const std::optional<std::string>& selection,
                                                             const nlohmann::json& catalog);
std::optional<AvatarProfileSelection> resolve_avatar_profile(const std::optional<std::string>& selection,
                                                             const CatalogStore& store);

// "photo" or "video" for a path by its suffix. Throws CatalogValueError
// "Cannot infer media type for source: <path>".
std::string infer_media_type(const std::filesystem::path& path);

// ---- Changes (each returns the saved catalog) ----------------------------------
//
// In the database, a change over a stored row that is not JSON, not an
// object, or whose "defaults" or a section is not an object throws
// CatalogUnreadableError naming the row and leaves it as it is: saving the
// change would replace what could still be read by hand.

// Replaces the profile of that name as a whole; with make_default it becomes
// the avatar-profile default.
nlohmann::json register_avatar_profile(const AvatarProfileSelection& profile, bool make_default,
                                       const CatalogStore& store);
// Removes the profile; a default that named it becomes null. Throws
// CatalogKeyError "No avatar profile named '<name>' is registered".
nlohmann::json delete_avatar_profile(const std::string& name, const CatalogStore& store);
// Replaces the voice (its settings emptied); paths stored project-relative.
nlohmann::json register_voice(const std::string& name, const std::string& checkpoint,
                              const std::optional<std::string>& ref_audio, bool make_default,
                              const CatalogStore& store);
nlohmann::json register_face(const std::string& name, const std::string& unet, bool make_default,
                             const CatalogStore& store);
// The type is `media_type` or inferred from the suffix; "image" is stored as
// "photo". Throws CatalogValueError for an unknown suffix or another type.
nlohmann::json register_source(const std::string& name, const std::string& path,
                               const std::optional<std::string>& media_type, bool make_default,
                               const CatalogStore& store);

// `path` (through project_path, made absolute) relative to PROJECT_DIR when
// inside it, else relative to APP_DATA_DIR when inside that, else absolute.
std::string _project_relative(const std::string& path);

// The file a stored source path names: an absolute path as is; a relative one
// under `project_dir`, then under `app_data_dir`, the first that exists, else
// the path unchanged (taken relative to the working folder).
std::filesystem::path locate_source_file(const std::string& stored, const std::filesystem::path& project_dir,
                                         const std::filesystem::path& app_data_dir);

// A readable listing: "Catalog", then per section its name and one line per
// entry ("  name *: detail", the star marking the default).
std::string catalog_summary(const nlohmann::json& catalog);

}  // namespace pellowin_core
