/*
 * Keeps the media library: files in one folder beside the database, each described by a row in the
 * store. Uploads, byte imports and promotions write the file under a fresh asset id, insert the
 * row, and only then mark the file as kept, so a failure in between leaves neither. Registering a
 * project video differs, as it records a file where it already stands. Deletion runs the other way
 * round, row first and file after. The import, register and promote functions report bad input as
 * MediaAssetInvalid, while the routes answer with HttpError.
 */
#include "api/media_assets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/disk_full_answer.h"
#include "base/file_sink.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/mime_types.h"
#include "base/text.h"
#include "base/time_text.h"
#include "server/db.h"
#include "server/media_assets_store.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/multipart.h"

namespace api {

namespace fs = std::filesystem;
using Item = nlohmann::ordered_json;
using nlohmann::json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

namespace {

// Accepted upload suffixes by media type; the first type listing a suffix wins.
const std::vector<std::pair<const char*, std::vector<const char*>>>& allowed_suffixes() {
  static const std::vector<std::pair<const char*, std::vector<const char*>>> table = {
      {"image", {".png", ".jpg", ".jpeg", ".webp", ".gif", ".svg"}},
      {"video", {".mp4", ".mov", ".webm", ".mkv"}},
      {"audio", {".wav", ".mp3", ".m4a", ".ogg", ".flac"}},
  };
  return table;
}

// The comparison is exact, so callers pass a lower-case suffix with its dot: ".jpeg" gives
// "image", but ".JPEG" or "jpeg" gives nothing.
std::optional<std::string> media_type_of_suffix(const std::string& suffix) {
  for (const auto& [type, suffixes] : allowed_suffixes())
    for (const char* s : suffixes)
      if (suffix == s) return std::string(type);
  return std::nullopt;
}

using server::media_assets_store::is_tag_list;
using server::media_assets_store::library_db;
using server::media_assets_store::new_asset_id;

// What is known about a file before its row is written. owner_project_id is set only when a
// project's own file is registered; uploads, imports and promoted copies leave it unset.
struct NewAsset {
  std::string id, name, media_type, mime_type;
  fs::path path;
  int64_t size_bytes = 0;
  std::string content_hash;
  json tags = json::array();
  std::optional<std::string> owner_project_id;
};

// Both the full path and the bare file name are stored, and tags go in as JSON text. One clock
// reading fills both timestamps, so a new row has equal created_at and updated_at.
Item insert_asset(base::Connection& db, const NewAsset& a) {
  server::media_assets_store::MediaAsset row;
  row.id = a.id;
  row.name = a.name;
  row.media_type = a.media_type;
  row.mime_type = a.mime_type;
  row.stored_filename = a.path.filename().string();
  row.stored_path = a.path.string();
  row.size_bytes = a.size_bytes;
  row.content_hash = a.content_hash;
  row.tags = base::dumps(a.tags);
  row.owner_project_id = a.owner_project_id;
  row.created_at = row.updated_at = base::utc_z();
  return server::media_assets_store::insert_media_asset(db, row);
}

// Runs `work` on the lent connection, else on a connection of its own.
template <class Work>
Item on_connection(base::Connection* lent, Work&& work) {
  // A lent connection stays the caller's, so the work can take part in whatever the caller is
  // doing on it. One opened here lasts until the work has returned.
  if (lent) return work(*lent);
  auto db = library_db();
  return work(db);
}

// Removes a file this operation made unless the operation got as far as its row.
struct RemoveUnlessKept {
  fs::path path;
  bool kept = false;
  // The destructor may run while another exception unwinds, so removal uses the error code form,
  // which does not throw. A file that was never created is not an error either.
  ~RemoveUnlessKept() {
    std::error_code ec;
    if (!kept) fs::remove(path, ec);
  }
};

// Shared last step of the three byte imports, which have already checked their arguments. The new
// id names the file as well as the row, so the two can be matched by eye.
Item import_bytes(std::string_view content, const std::string& name, const std::string& media_type,
                  const std::string& mime_type, const std::string& suffix, const json& tags) {
  NewAsset a;
  a.id = new_asset_id();
  a.name = base::trim(name);
  a.media_type = media_type;
  a.mime_type = mime_type;
  a.tags = tags;
  base::StreamedFileSink sink(media_library_dir() / (a.id + suffix));
  sink.add(content);
  // The result of add is not looked at above because a failed write throws here, before any row
  // exists.
  sink.finish();
  a.path = sink.path();
  a.size_bytes = sink.size();
  a.content_hash = base::sha256_hex(content);
  Item item = on_connection(nullptr, [&](base::Connection& db) { return insert_asset(db, a); });
  // Must come after the insert: if insert_asset throws, this line is not reached and the file does
  // not stay behind without a row.
  sink.keep();
  return item;
}

// Throws MediaAssetInvalid rather than an HTTP error, because the import functions are also called
// outside this router. The materialize route, for one, catches it and answers 400.
void check_import(bool ok, const char* message) {
  if (!ok) throw MediaAssetInvalid(message);
}

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned. Case matters: "image/png" starts with "image/", "Image/png" does not.
bool starts_with(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

// ---- Routes -------------------------------------------------------------------

Response list_assets(const Request& request) {
  Item items = Item::array();
  for (auto& item :
       server::media_assets_store::list_library_items(request.query_param("media_type"), request.query_param("search")))
    items.push_back(std::move(item));
  return tessarine_shared::ordered_json_response(items);
}

// The upload's "file" part goes straight to its library file; other parts
// are read and dropped. A refused or failed upload leaves no file.
Response store_library_upload(Request& request) {
  const std::string name_query = base::clean_name(request.query_param("name").value_or(""));
  const std::string tags_text = request.query_param("tags").value_or("[]");
  // A refusal is noted here instead of thrown inside the reader's callbacks, so the rest of the
  // body is still read before the error is answered.
  std::optional<std::pair<int, std::string>> refusal;
  std::optional<tessarine_shared::MultipartPart> file_part;
  std::optional<std::string> media_type;
  json tags;
  std::unique_ptr<base::StreamedFileSink> sink;
  std::exception_ptr failure;
  // True only while the data arriving belongs to the accepted file part; data of other parts is
  // passed over.
  bool in_file = false;

  bool read = tessarine_shared::read_multipart(
      request,
      [&](const tessarine_shared::MultipartPart& part) {
        in_file = false;
        // The first "file" part is the one that counts, even if it is then refused: file_part is
        // set before the checks, so a later "file" part cannot replace it.
        if (part.name != "file" || file_part) return true;
        file_part = part;
        file_part->filename = base::clean_name(part.filename);
        const std::string suffix = base::ascii_lower(fs::path(file_part->filename).extension().string());
        media_type = media_type_of_suffix(suffix);
        if (!media_type) {
          refusal = {400, "Only supported image, video, and audio files can be imported"};
          return true;
        }
        // Parsing without exceptions turns broken JSON into a discarded value, which leaves
        // is_tag_list to judge it together with valid JSON of the wrong shape. Without a tags
        // query the text is "[]".
        tags = json::parse(tags_text, nullptr, false);
        if (!is_tag_list(tags)) {
          refusal = {400, "tags must be a JSON string array"};
          return true;
        }
        try {
          // The asset id is drawn here, as part of the file name, because the sink needs its path
          // before the first byte arrives.
          sink = std::make_unique<base::StreamedFileSink>(media_library_dir() / (new_asset_id() + suffix));
        } catch (...) {
          failure = std::current_exception();  // thrown once the reader has unwound
          return false;
        }
        in_file = true;
        return true;
      },
      [&](std::string_view data) { return !in_file || sink->add(data); });

  // The order of these checks matters. A sink that cannot be opened or written also stops the
  // reader, so read is false then too; testing it first would report a disk problem as a malformed
  // body. Past the last check, sink and media_type are both set, since a file part without them
  // has ended in a refusal or a rethrown failure.
  if (failure) std::rethrow_exception(failure);
  if (sink) sink->finish();  // a failed write throws here and removes the file
  if (refusal) throw HttpError(refusal->first, refusal->second);
  if (!file_part) throw base::ValidationError::single("missing", {"body", "file"}, "Field required", nullptr);
  if (!read) throw HttpError(400, "There was an error parsing the body");

  NewAsset a;
  a.path = sink->path();
  // Takes back the id drawn for the sink's path: a file named "<id>.png" has the stem "<id>".
  a.id = a.path.stem().string();
  a.media_type = *media_type;
  // The content type sent with the part wins. The file name decides only when the part has none,
  // and application/octet-stream is the last resort.
  a.mime_type = !file_part->content_type.empty()
                    ? file_part->content_type
                    : base::mime_for_filename(a.path.filename().string()).value_or("application/octet-stream");
  std::string client_stem = base::clean_name(fs::path(file_part->filename).filename().stem().string());
  // The name query comes first, then the uploaded file's stem, then the id, so the name is not
  // left empty. Uploading "Intro.MP4" without a name query gives "Intro".
  a.name = !name_query.empty() ? name_query : !client_stem.empty() ? client_stem : a.id;
  a.size_bytes = sink->size();
  // Taken from the sink, which has seen every byte, so the file is not read back for it.
  a.content_hash = sink->hex_digest();
  a.tags = tags;
  Item item = on_connection(nullptr, [&](base::Connection& db) { return insert_asset(db, a); });
  // As in import_bytes, the file is kept only once its row is in place.
  sink->keep();
  return tessarine_shared::ordered_json_response(item, 201);
}

Response upload_asset(Request& request) {
  // The whole upload runs inside the wrapper, so errors from opening, writing or finishing the
  // library file all pass through it.
  return answer_disk_full(media_library_dir(), "upload again", [&] { return store_library_upload(request); });
}

// Both fields are checked before the single store call, so a bad tags value cannot leave a new
// name already saved. An absent key reaches the store as no value, which differs from an empty tag
// list, passed as "[]". A name of null counts as present and is refused with 400.
Response patch_asset(const Request& request, const std::string& asset_id) {
  json body = request.json_body();
  if (!body.is_object())
    throw base::ValidationError::single("dict_type", {"body"}, "Input should be a valid dictionary", body);
  const bool has_name = body.contains("name"), has_tags = body.contains("tags");
  std::optional<std::string> name;
  std::optional<std::string> tags;
  if (has_name) {
    const json& n = body["name"];
    if (!n.is_string() || base::trim(n.get<std::string>()).empty())
      throw HttpError(400, "name must be a non-empty string");
    name = base::trim(n.get<std::string>());
  }
  if (has_tags) {
    if (!is_tag_list(body["tags"])) throw HttpError(400, "tags must be an array of strings");
    tags = base::dumps(body["tags"]);
  }
  if (!has_name && !has_tags) throw HttpError(400, "Provide name and/or tags");
  auto item = server::media_assets_store::update_media_asset_labels(asset_id, name, tags);
  if (!item) throw HttpError(404, "Media asset not found");
  return tessarine_shared::ordered_json_response(*item);
}

// An unknown id and a row whose file has gone from disk get the same 404. The type served is the
// one stored with the row, not one worked out from the suffix.
Response preview_asset(const Request& request, const std::string& asset_id) {
  auto asset = server::media_assets_store::find_media_asset(asset_id);
  std::error_code ec;
  if (!asset || !fs::is_regular_file(asset->stored_path, ec)) throw HttpError(404, "Media asset file not found");
  return tessarine_shared::file_response(request, asset->stored_path, asset->mime_type);
}

Response delete_asset(const std::string& asset_id) {
  std::string stored_path;
  try {
    // The store decides whether the asset is still used and hands back the file's path. Both
    // refusals throw, so the file below is touched only after the store call has succeeded.
    stored_path = server::media_assets_store::delete_unused_media_asset(asset_id);
  } catch (const server::NotFoundError&) {
    throw HttpError(404, "Media asset not found");
  } catch (const server::media_assets_store::AssetInUseError&) {
    throw HttpError(409, "Media asset is still in use by a project, composition, or SFX mapping");
  }
  std::error_code ec;
  if (!stored_path.empty()) fs::remove(stored_path, ec);  // already gone is fine
  Response response;
  response.status = 204;
  return response;
}

}  // namespace

// Follows the database: with DB_PATH at /data/app.db the library is /data/media-library. The
// folder is only named here, not created.
fs::path media_library_dir() { return server::DB_PATH().parent_path() / "media-library"; }

// Throws HttpError 404 for an unknown id, so callers such as materialize can use the result
// without a check of their own.
nlohmann::ordered_json get_asset(const std::string& asset_id) {
  auto db = library_db();
  auto item = server::media_assets_store::find_asset_item(db, asset_id);
  if (!item) throw HttpError(404, "Media asset not found");
  return *item;
}

// Type and suffix are fixed and the bytes are not inspected, so the caller must pass MP4 content.
nlohmann::ordered_json import_video_bytes(std::string_view content, const std::string& name, const json& tags) {
  check_import(!content.empty(), "Generated video was empty");
  check_import(!base::trim(name).empty(), "Generated video needs a name");
  check_import(is_tag_list(tags), "tags must be strings");
  return import_bytes(content, name, "video", "video/mp4", ".mp4", tags);
}

// The content type must start with "image/" in lower case. One without a known extension is still
// imported, with a file name ending in ".bin".
nlohmann::ordered_json import_image_bytes(std::string_view content, const std::string& name,
                                          const std::string& mime_type, const json& tags) {
  check_import(!content.empty(), "Generated image was empty");
  check_import(!base::trim(name).empty(), "Generated image needs a name");
  check_import(starts_with(mime_type, "image/"), "Generated image needs an image content type");
  check_import(is_tag_list(tags), "tags must be strings");
  return import_bytes(content, name, "image", mime_type, base::extension_for_mime(mime_type).value_or(".bin"), tags);
}

// Works like the image import with the "audio/" prefix; a type without a known extension gets the
// suffix ".audio".
nlohmann::ordered_json import_audio_bytes(std::string_view content, const std::string& name,
                                          const std::string& mime_type, const json& tags) {
  check_import(!content.empty(), "Generated audio was empty");
  check_import(!base::trim(name).empty(), "Generated audio needs a name");
  check_import(starts_with(mime_type, "audio/"), "Generated audio needs an audio content type");
  check_import(is_tag_list(tags), "tags must be strings");
  return import_bytes(content, name, "audio", mime_type, base::extension_for_mime(mime_type).value_or(".audio"),
                      tags);
}

// Records a video the project already has, under an id chosen by the caller. The file is neither
// copied nor moved, and a failed insert leaves it alone. It must be completely written beforehand,
// since its size and hash are taken now.
nlohmann::ordered_json register_project_video_file(const std::string& project_id, const std::string& asset_id,
                                                   const fs::path& path, const std::string& name, const json& tags,
                                                   base::Connection* db) {
  std::error_code ec;
  check_import(!project_id.empty() && !asset_id.empty() && fs::is_regular_file(path, ec),
               "Project video asset needs an existing project, id, and file");
  check_import(!base::trim(name).empty(), "Project video asset needs a name");
  check_import(is_tag_list(tags), "tags must be strings");
  NewAsset a;
  a.id = asset_id;
  a.name = base::trim(name);
  a.media_type = "video";
  a.mime_type = "video/mp4";
  // Made absolute so that the stored path does not depend on the working directory of whoever
  // reads it later.
  a.path = fs::absolute(path);
  a.size_bytes = static_cast<int64_t>(fs::file_size(path));
  a.content_hash = base::sha256_file(path);
  a.tags = tags;
  a.owner_project_id = project_id;
  return on_connection(db, [&](base::Connection& c) { return insert_asset(c, a); });
}

// Copies a project's video into the library as a new asset with its own id and file; the source
// row and file stay as they are. The lookup and the insert run on the same connection, lent or
// own.
nlohmann::ordered_json promote_project_video_asset(const std::string& project_id, const std::string& source_asset_id,
                                                   base::Connection* db) {
  return on_connection(db, [&](base::Connection& c) {
    auto row = server::media_assets_store::find_media_asset(c, source_asset_id);
    check_import(row.has_value(), "Project media asset was not found");
    // A row without an owner compares unequal to any project id, so a library asset, including an
    // already promoted copy, is refused here.
    check_import(row->owner_project_id == project_id, "Only media owned by this project can be promoted");
    check_import(row->media_type == "video", "Only project video assets can be promoted");
    const fs::path source = row->stored_path;
    std::error_code ec;
    check_import(fs::is_regular_file(source, ec), "Project media asset file is unavailable");

    NewAsset a;
    a.id = new_asset_id();
    std::string suffix = base::ascii_lower(source.extension().string());
    // The copy keeps the source's suffix in lower case: "Clip.MOV" ends up as "<id>.mov", and a
    // source without a suffix gets ".mp4".
    a.path = media_library_dir() / (a.id + (suffix.empty() ? ".mp4" : suffix));
    fs::create_directories(a.path.parent_path());
    // Set up before the copy starts, so a copy that breaks off halfway is removed as well.
    RemoveUnlessKept guard{a.path};
    fs::copy_file(source, a.path);
    a.name = row->name;
    a.media_type = "video";
    a.mime_type = row->mime_type;
    if (a.mime_type.empty()) a.mime_type = "video/mp4";
    // Size and hash are measured on the copy rather than taken from the old row, so they describe
    // the file this row points to.
    a.size_bytes = static_cast<int64_t>(fs::file_size(a.path));
    a.content_hash = base::sha256_file(a.path);
    // Stored tags that do not parse to a tag list are replaced by an empty one instead of stopping
    // the promotion. The marker is added once: ["intro"] becomes ["intro", "project-promoted"],
    // and a list that already has it stays unchanged.
    json tags = json::parse(row->tags, nullptr, false);
    if (!is_tag_list(tags)) tags = json::array();
    if (std::find(tags.begin(), tags.end(), "project-promoted") == tags.end()) tags.push_back("project-promoted");
    a.tags = tags;
    Item item = insert_asset(c, a);
    guard.kept = true;
    return item;
  });
}

tessarine_shared::Router media_assets_router() {
  tessarine_shared::Router router("/media-assets", "media-assets");
  router.get("", [](Request& request) { return list_assets(request); });
  // Registered as streamed because the handler takes the body part by part and writes the file as
  // it arrives.
  router.add_streamed("POST", "", [](Request& request) { return upload_asset(request); });
  router.get("/{asset_id}", [](Request& request) -> Response {
    return tessarine_shared::ordered_json_response(get_asset(request.path_param("asset_id")));
  });
  router.patch("/{asset_id}", [](Request& request) { return patch_asset(request, request.path_param("asset_id")); });
  router.get("/{asset_id}/preview",
             [](Request& request) { return preview_asset(request, request.path_param("asset_id")); });
  router.del("/{asset_id}", [](Request& request) { return delete_asset(request.path_param("asset_id")); });
  return router;
}

}  // namespace api
