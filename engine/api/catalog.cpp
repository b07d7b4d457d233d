/*
 * Builds one full listing from the stored catalog and the avatar engine's contributions, and
 * answers nearly every catalog route with it. Reads go through stored_catalog and writes through
 * change; both hand the resulting catalog JSON to listing, so a write answers with the catalog
 * that the change returned. The video route is the exception: it looks up one source and sends its
 * file. Stored and remote JSON is picked apart with member and the small text helpers, which
 * tolerate missing members, so one incomplete entry does not fail the whole answer.
 */
#include "api/catalog.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "pellowin_core/catalog.h"
#include "pellowin_core/paths.h"
#include "server/db.h"
#include "tessarine_shared/http_error.h"

namespace api {

namespace {

namespace fs = std::filesystem;
namespace pc = server::connections::pellowin_client;
using Json = nlohmann::json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

std::shared_ptr<spdlog::logger> logger() { return base::log::get("server.routes.catalog"); }

base::Connection catalog_db() {
  auto db = server::get_db();
  server::init_db(db);
  return db;
}

// Gives a reference to a shared null when the object lacks the name or is no object at all. Calls
// can therefore be chained, and a loop over items() of the result simply runs zero times. The
// reference points into `object`, so never pass a temporary whose member is used later.
const Json& member(const Json& object, const char* name) {
  static const Json absent;
  if (!object.is_object()) return absent;
  auto it = object.find(name);
  return it == object.end() ? absent : *it;
}

// A member as text: a text as it is, absent or null as "", anything else as JSON.
std::string as_text(const Json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : base::dumps(value);
}

// Stricter than as_text: a number or an object gives nullopt here, where as_text would turn it
// into JSON text. The type test has to come first, because get_ref throws on a value that is not a
// string.
std::optional<std::string> non_empty_text(const Json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return value.get<std::string>();
}

bool non_empty_object(const Json& value) { return value.is_object() && !value.empty(); }

// The catalog keys its voices by name, and the JSON object keeps its keys sorted, so the result is
// in name order. An empty settings object is kept as it is; settings of another type leave the
// field at its default.
std::vector<server::models::VoiceEntry> local_voices(const Json& catalog) {
  std::vector<server::models::VoiceEntry> voices;
  for (const auto& [name, entry] : member(catalog, "voices").items()) {
    server::models::VoiceEntry v;
    v.name = name;
    v.checkpoint = as_text(member(entry, "checkpoint"));
    v.ref_audio = non_empty_text(member(entry, "ref_audio"));
    if (member(entry, "settings").is_object()) v.settings = member(entry, "settings");
    voices.push_back(std::move(v));
  }
  return voices;
}

// A stored profile as the answer's record, absent members taking their
// defaults; nullopt (with a warning) for one that no longer fits the record.
std::optional<server::models::AvatarProfileEntry> profile_entry(const std::string& name, const Json& stored) {
  // The key comes first, so even a stored value that is no object is validated with at least its
  // name. Null members are skipped because a null passed on would be judged as a given value and
  // not as an absent one.
  Json body = {{"name", name}};
  if (stored.is_object())
    for (const auto& [key, value] : stored.items())
      if (!value.is_null()) body[key] = value;  // absent members take their defaults
  try {
    return base::validate<server::models::AvatarProfileEntry>(body);
  } catch (const base::ValidationError& e) {
    logger()->warn("avatar profile '{}' is left out of the listing: {}", name, e.what());
    return std::nullopt;
  }
}

// The answer of every catalog route: the local catalog, the avatar engine's
// own voices and its calibration (each empty when that engine fails).
Response listing(const Json& catalog) {
  // Both remote contributions come from the avatar engine: a hung one costs
  // the listing one deadline, not two.
  server::connections::peer_transport::WaitOncePerPeer one_wait_per_peer;
  server::models::CatalogResponse out;
  out.voices = local_voices(catalog);
  // Local names are gathered before the engine is asked, so that its voices can be filtered
  // against them. With local voices a and b and remote voices b and c, the answer holds a, b, c,
  // and only c comes from the engine.
  std::set<std::string> local_names;
  for (const auto& v : out.voices) local_names.insert(v.name);
  for (auto& remote : _remote_voice_entries(local_names)) out.voices.push_back(std::move(remote));

  for (const auto& [name, entry] : member(catalog, "faces").items()) {
    server::models::FaceEntry f;
    f.name = name;
    f.unet = as_text(member(entry, "unet"));
    if (member(entry, "settings").is_object()) f.settings = member(entry, "settings");
    out.faces.push_back(std::move(f));
  }
  for (const auto& [name, entry] : member(catalog, "sources").items()) {
    const Json& type = member(entry, "type");
    // A source whose type is missing or not text is listed as "video".
    out.sources.push_back({name, as_text(member(entry, "path")), type.is_string() ? type.get<std::string>() : "video"});
  }
  for (const auto& [name, entry] : member(catalog, "avatar_profiles").items())
    if (auto profile = profile_entry(name, entry)) out.avatar_profiles.push_back(std::move(*profile));

  // Has to stay within the scope of one_wait_per_peer, like the voices call above, for the two
  // calls to share one deadline.
  out.calibration = _remote_calibration();
  // A null default is kept as a kind with no name, so the caller still sees the kind. A value that
  // is neither text nor null is dropped.
  for (const auto& [kind, name] : member(catalog, "defaults").items()) {
    if (name.is_string()) out.defaults[kind] = name.get<std::string>();
    else if (name.is_null()) out.defaults[kind] = std::nullopt;
  }
  return tessarine_shared::json_response(base::dump(out));
}

// The stored catalog, read without writing: a listing never creates the row.
Json stored_catalog() {
  auto db = catalog_db();
  return pellowin_core::load_catalog(db);
}

// Runs a change whose unregistered name answers 404 with the catalog's
// message; a stored catalog that cannot be read whole refuses it with 409.
template <class Change>
Json change(Change&& run) {
  // Opened outside the try, so a failure to open the database is not turned into a 404 or 409. The
  // connection leaves scope before the caller builds the listing, which may wait on the avatar
  // engine.
  auto db = catalog_db();
  try {
    return run(db);
  } catch (const pellowin_core::CatalogKeyError& e) {
    throw HttpError(404, e.what());
  } catch (const pellowin_core::CatalogUnreadableError& e) {
    throw HttpError(409, e.what());
  }
}

// A profile is deleted by its name in the URL, so a name that cannot be one
// path segment would make a profile that can never be deleted.
void require_path_segment_name(const std::string& name) {
  // Raised in the shape of a field error on body.name, so the client sees it like any other failed
  // validation. The route calls this before it touches the database.
  if (!tessarine_shared::is_safe_path_param(name))
    throw base::ValidationError::single("value_error", {"body", "name"},
                                        "Value error, a profile name cannot be empty, '.' or '..', nor hold '/' or "
                                        "'\\' (it names the profile in its URL)",
                                        name);
}

// Copies the request field by field into the core's selection; a field added to the request
// reaches the store only when it is added here too. The overrides start as an empty object, so a
// request without any stores {} rather than null.
pellowin_core::AvatarProfileSelection profile_of(const server::models::AvatarProfileUpsertRequest& body) {
  pellowin_core::AvatarProfileSelection p;
  p.name = body.name;
  p.voice = body.voice;
  p.face = body.face;
  p.source = body.source;
  p.pip_size = body.pip_size;
  p.pip_background = body.pip_background;
  p.speed = body.speed;
  p.animation_in = body.animation_in;
  p.animation_out = body.animation_out;
  Json overrides = Json::object();
  for (const auto& [aspect, placement] : body.layout_overrides) overrides[aspect] = base::dump(placement, true);
  p.layout_overrides = overrides;
  p.thumbnail = body.thumbnail;
  return p;
}

Response source_video(const Request& request) {
  const std::string& name = request.path_param("name");
  // The catalog is a temporary here. value() returns a copy that outlives it, whereas member would
  // return a reference into a destroyed object.
  const Json entry = stored_catalog()["sources"].value(name, Json());
  // A source stored as an empty object counts as not found, the same as an unknown name.
  if (!non_empty_object(entry)) throw HttpError(404, "Source not found: " + name);
  const fs::path path = pellowin_core::locate_source_file(as_text(member(entry, "path")),
                                                          pellowin_core::PROJECT_DIR(), pellowin_core::APP_DATA_DIR());
  // With an error code the file test returns false instead of throwing, so an unreachable path
  // also ends in the 404.
  std::error_code ec;
  // An empty path or a folder names no file to play.
  if (path.empty() || !fs::is_regular_file(path, ec)) throw HttpError(404, "Source file not found: " + path.string());
  // Lower-cased first, so "clip.MKV" is sent as Matroska too. Every other extension is announced
  // as MP4.
  const bool matroska = base::ascii_lower(path.extension().string()) == ".mkv";
  return tessarine_shared::file_response(request, path, matroska ? "video/x-matroska" : "video/mp4");
}

}  // namespace

std::vector<server::models::VoiceEntry> _remote_voice_entries(const std::set<std::string>& local_names,
                                                              const pc::Timeouts& limits) {
  // Declared outside the try because `voices` and the elements read below are references into it.
  Json remote;
  try {
    remote = pc::get_catalog(limits);
  } catch (const std::exception& e) {
    logger()->debug("no remote voices: {}: {}", base::short_type_name(e), e.what());
    return {};
  }
  const Json& voices = member(remote, "voices");
  if (!voices.is_array()) return {};
  std::vector<server::models::VoiceEntry> out;
  // Counted rather than logged one by one, so a bad answer costs a single warning however many
  // elements it spoils.
  size_t unusable = 0;
  for (const Json& voice : voices) {
    auto name = non_empty_text(member(voice, "name"));
    if (!name) {
      ++unusable;
      continue;
    }
    // Only local names are filtered: two remote voices sharing a name would both be listed.
    if (local_names.count(*name)) continue;  // the local entry wins
    server::models::VoiceEntry v;
    v.name = *name;
    v.checkpoint = as_text(member(voice, "checkpoint"));
    v.ref_audio = non_empty_text(member(voice, "ref_audio"));
    // Unlike a local voice, an empty settings object counts as none here, and so does empty
    // metadata.
    if (non_empty_object(member(voice, "settings"))) v.settings = member(voice, "settings");
    if (non_empty_object(member(voice, "metadata"))) v.metadata = base::JsonObject(member(voice, "metadata"));
    v.remote_only = true;
    out.push_back(std::move(v));
  }
  if (unusable > 0) logger()->warn("left out {} avatar-engine voices without a usable name", unusable);
  return out;
}

// The lambdas given to change capture the body or the name by reference. That holds because change
// runs them before it returns, while the handler's locals and the request are still alive.
tessarine_shared::Router catalog_router() {
  tessarine_shared::Router router("/catalog", "catalog");
  router.get("", [](Request&) -> Response { return listing(stored_catalog()); });

  router.put("/defaults", [](Request& request) -> Response {
    auto body = base::validate<server::models::SetDefaultRequest>(request.json_body(), {"body"});
    return listing(change([&](base::Connection& db) { return pellowin_core::set_default(body.kind, body.name, db); }));
  });

  router.put("/avatar-profiles", [](Request& request) -> Response {
    auto body = base::validate<server::models::AvatarProfileUpsertRequest>(request.json_body(), {"body"});
    require_path_segment_name(body.name);
    return listing(change([&](base::Connection& db) {
      return pellowin_core::register_avatar_profile(profile_of(body), body.make_default, db);
    }));
  });

  // Answers with the remaining listing rather than an empty 204, so the client can replace its
  // whole catalog as after the other writes.
  router.del("/avatar-profiles/{name}", [](Request& request) -> Response {
    const std::string& name = request.path_param("name");
    return listing(change([&](base::Connection& db) { return pellowin_core::delete_avatar_profile(name, db); }));
  });

  router.get("/sources/{name}/video", [](Request& request) -> Response { return source_video(request); });
  return router;
}

}  // namespace api
