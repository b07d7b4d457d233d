#pragma once
// The fields of a project that name a media file its render reads, and the
// rules that keep them to the files they may read: an imported project's to
// its own assets, a confined engine's to its allowed folders.
//
// Those fields are a media card's and a kept "clip" scene's "path" and an
// audio track's "source" (the render plays the project's own copy of the file,
// found by the reference's last name, else the path itself, a relative one
// under the code root), and a screen or stat card scene's "screenshot" (a file
// of the project's "assets" folder). Library asset ids, catalogue names and
// music library tracks name no file: the engine looks them up where it keeps
// them.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record.h"
#include "server/models/project.h"

namespace server::media_references {

// One such field of a project's lists.
struct MediaReference {
  std::string list;   // "scenes" or "audio_tracks"
  std::size_t index = 0;
  std::string field;  // "path", "screenshot" or "source"; "base_url" or "path" of a capture address
  std::string value;
  // Where the field sits inside the item, for one nested deeper (a capture
  // address of a choreography: {"choreography", "steps", 3}).
  base::Loc within = {};
  // As the user reads it: "scenes[2].path", "scenes[1].choreography.steps[3].path".
  std::string name() const;
  // As a 422 locates it: (list, index, within..., field).
  base::Loc loc() const;
};

// `assets` / the last name of `stored_ref`, whichever separator wrote it
// (references stored on another system may use "\"): where a project keeps
// its own copy of a referenced file.
std::filesystem::path own_copy(const std::filesystem::path& assets, const std::string& stored_ref);

// The file a render reads for a "path" or "source" reference `stored_ref`
// (surrounding blanks ignored): `assets` / its last name when that is a
// regular file, else the reference itself, a relative one under
// pellowin_core::PROJECT_DIR(). The empty path for a blank reference; with
// no `assets`, the project's copy is not looked for.
std::filesystem::path media_file(const std::string& stored_ref,
                                 const std::optional<std::filesystem::path>& assets);

// The media references of the stored forms of a project's scenes and audio
// tracks (lists of JSON objects; anything else names none), in list order.
// Blank values and a "generated" audio source (music the render makes) are
// none.
std::vector<MediaReference> media_references(const nlohmann::json& scenes, const nlohmann::json& audio_tracks);

// The same of a project document.
std::vector<MediaReference> media_references(const models::ProjectData& project);

// A reference a confined engine refuses, with the reason as the user reads it.
struct Refusal {
  MediaReference reference;
  std::string message;
};

// On an engine whose media access is confined (server/media.h), the first of
// `references` whose file, as the render of the project with the assets
// folder `assets` reads it, lies outside the allowed folders; nullopt when
// all lie inside or access is not confined. Reads the settings.
std::optional<Refusal> first_outside_allowed(const std::vector<MediaReference>& references,
                                             const std::filesystem::path& assets);

// The capture addresses of demo scenes (stored forms, a list of JSON
// objects) that open a local file (marketing::demo::names_local_file): a
// scene's "base_url", its choreography's "base_url" and "path", its login's
// "path" and a "navigate" step's "path". A capture document's address
// ("sql://capture-document/…") is none: the engine writes that file itself.
std::vector<MediaReference> local_capture_addresses(const nlohmann::json& scenes);

// On an engine whose media access is confined, the first of
// local_capture_addresses(`scenes`), with the reason; nullopt when there is
// none or access is not confined. Reads the settings.
std::optional<Refusal> first_local_capture(const nlohmann::json& scenes);

// What a confined engine refuses to save or render of a project's `scenes`
// and `audio_tracks` (stored forms), its assets folder `assets`:
// first_outside_allowed of their media references, else first_local_capture
// of the scenes.
std::optional<Refusal> first_refused(const nlohmann::json& scenes, const nlohmann::json& audio_tracks,
                                     const std::filesystem::path& assets);

// The same of a project document.
std::optional<Refusal> first_refused(const models::ProjectData& project, const std::filesystem::path& assets);

// Throws the 422 of a refused save: base::ValidationError "value_error" at
// the field, located under `prefix` ({"body"} for a request body).
[[noreturn]] void refuse_save(const Refusal& refusal, const base::Loc& prefix);

// Removes every capture address of an import `payload`'s "scenes" that opens
// a local file, so the capture falls back on its other addresses. Returns
// one warning per removed field, naming it.
std::vector<std::string> clear_local_captures(nlohmann::json& payload);

// Points every media reference of an import `payload` (its "scenes" and
// "audio_tracks") at the project's own assets, the folder `assets`, where the
// archive's files were written (their names cleaned as base::clean_name
// cleans each part): a path or source at the project's copy of its file, a
// screenshot at its cleaned name. A reference that names no file of the
// assets is cleared ("" for a path or screenshot, null for a source). Returns
// one warning per cleared field, naming it.
std::vector<std::string> keep_own_media(nlohmann::json& payload, const std::filesystem::path& assets);

}  // namespace server::media_references
