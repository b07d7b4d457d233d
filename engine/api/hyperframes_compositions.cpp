// Saved HTML-block compositions and the talking-head clip composition.
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hashing.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/time_text.h"
#include "marketing/hyperframes/block_contract.h"
#include "marketing/hyperframes/blocks_folder.h"
#include "marketing/hyperframes/contrast.h"
#include "domain/rendering/file_names.h"
#include "server/connections/pellowin_client.h"
#include "server/hyperframes_drafts_store.h"
#include "server/hyperframes_render_store.h"
#include "server/hyperframes_store.h"
#include "server/projects.h"
#include "api/hyperframes_internal.h"
#include "api/media_assets.h"
#include "api/route_params.h"
#include "api/store_error_answers.h"
#include "tessarine_shared/http_error.h"

namespace api::hyperframes_routes {

namespace {

namespace store = server::hyperframes_store;
namespace pellowin = server::connections::pellowin_client;
namespace hf = marketing::hyperframes;
using nlohmann::json;
using nlohmann::ordered_json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

// The one catalogue page behind the clip route. avatar_clip reads its HTML as the template and
// stores the same name as the composition's block_name, so the adapted draft stays tied to the
// block it came from.
const char* const AVATAR_BLOCK = "talking-head-embed.html";

// Python's truth of a JSON value: false, null, 0, "" and empty containers
// are false.
bool truthy(const ordered_json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // Signed, unsigned and floating numbers are all compared as double, so 0 and -0.0 are false
  // while 0.5 is true.
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// The id must name the render's files (log, MP4, poster) on its own.
void require_usable_id(const std::string& comp_id) {
  try {
    // Called for its check alone. Any standard exception from it becomes a 422 that shows the
    // refused id.
    domain::rendering::usable_file_name(comp_id);
  } catch (const std::exception&) {
    throw HttpError(422, "Composition id is not a usable file name: '" + comp_id + "'");
  }
}

// New ids are taken under one lock, so two creations in one millisecond get
// two ids and neither replaces a stored composition.
std::mutex new_id_mutex;

// Takes the current millisecond as the id and counts up until one is free: with hf_1700000000000
// stored, the next document becomes hf_1700000000001. Both POST without an id and the clip route
// end here.
ordered_json store_new_composition(ordered_json document) {
  // The lock must last through the upsert, not just the search, because an id counts as taken only
  // once its document is stored.
  std::lock_guard lock(new_id_mutex);
  int64_t ms = base::epoch_ms();
  while (store::get_hyperframes_composition("hf_" + std::to_string(ms))) ++ms;
  return answer_store_errors(
      422, [&] { return store::upsert_hyperframes_composition(std::move(document), "hf_" + std::to_string(ms)); });
}

// A locked save stores a draft page unchecked; the lock must name a stored
// draft, and on update one of this composition.
void require_lockable_draft(const ordered_json& selected, const std::optional<std::string>& path_id) {
  // An absent selected_draft_id arrives here as null and is refused by the same test as a value of
  // the wrong type.
  if (!selected.is_string() || selected.get<std::string>().empty())
    throw HttpError(400, "Locking an invalid draft requires selected_draft_id");
  // On create there is no path id, so being stored is enough. On update the draft's compositionId
  // must equal the path id, and a draft without that field reads as "" and does not match.
  auto draft = server::hyperframes_drafts_store::get_draft(selected.get<std::string>());
  if (!draft || (path_id && draft->value("compositionId", "") != *path_id))
    throw HttpError(400, "selected_draft_id does not belong to this composition");
}

// Shared by POST, which passes no path id, and PUT. The control keys are taken out first, then the
// lock and the page are checked, then the id is settled. Every refusal made here comes before the
// store is written.
Response upsert_composition(Request& request, const std::optional<std::string>& path_id) {
  ordered_json body = ordered_object_body(request);
  const bool allow_invalid = body.contains("allow_invalid_draft") && truthy(body["allow_invalid_draft"]);
  // Copied before the erase below, which would destroy the value. The two control keys steer this
  // request only and must not end up in the stored document.
  const ordered_json selected = body.contains("selected_draft_id") ? body["selected_draft_id"] : ordered_json();
  body.erase("allow_invalid_draft");
  body.erase("selected_draft_id");
  // An explicit null counts as not given, so a client may send the key empty-handed without asking
  // for a lock.
  if (!allow_invalid && !selected.is_null()) throw HttpError(400, "selected_draft_id requires allow_invalid_draft");
  if (allow_invalid) require_lockable_draft(selected, path_id);
  // A missing, blank or non-text draft skips this block and stays in the body as sent. The
  // json(...) conversion is there because non_blank_text takes the unordered JSON type.
  if (auto it = body.find("draft_block_html"); it != body.end() && non_blank_text(json(*it))) {
    // Normalized before the checks and written back, so the page that is checked is the very page
    // that is stored. A locked draft is normalized too.
    std::string page = hf::normalize_hyperframes_timeline_identity(it->get<std::string>());
    *it = page;
    std::vector<std::string> problems;
    if (!allow_invalid) {
      // Contract and contrast problems are gathered into one list before anything is thrown, so a
      // single 422 names them all, joined as "first; second".
      problems = hf::validate_hyperframes_block_contract(page);
      for (auto& problem : hf::check_hyperframes_block_contrast(page)) problems.push_back(std::move(problem));
    }
    if (!problems.empty()) {
      std::string joined;
      for (const auto& problem : problems) joined += (joined.empty() ? "" : "; ") + problem;
      throw HttpError(422, "Draft failed the HyperFrames preflight check: " + joined);
    }
  }

  // The path id wins: on PUT an "id" in the body is not consulted here. On POST a non-empty text
  // "id" lets the caller name the composition, and anything else leads to a generated one.
  std::optional<std::string> comp_id = path_id;
  if (!comp_id) {
    auto it = body.find("id");
    if (it != body.end() && it->is_string() && !it->get<std::string>().empty()) comp_id = it->get<std::string>();
  }
  // A generated id is "hf_" plus digits, so it skips the file name check that a caller's id has to
  // pass.
  if (!comp_id) return tessarine_shared::ordered_json_response(store_new_composition(std::move(body)), 201);
  require_usable_id(*comp_id);
  auto summary = answer_store_errors(422, [&] { return store::upsert_hyperframes_composition(std::move(body), comp_id); });
  // The status follows the verb and not whether the id was new: PUT answers 200 even for a first
  // save, POST answers 201.
  return tessarine_shared::ordered_json_response(summary, path_id ? 200 : 201);
}

// The id is not looked up among the compositions first. When no project is listed the answer is an
// object with an empty "projects" array, not a 404.
Response composition_usage(Request& request) {
  ordered_json projects = ordered_json::array();
  for (const auto& meta : server::projects::list_projects_using_hyperframes_composition(request.path_param("comp_id")))
    projects.push_back({{"id", meta.id}, {"name", meta.name}});
  return tessarine_shared::ordered_json_response({{"projects", projects}});
}

// ---- Talking-head clip -----------------------------------------------------------

// "12", "7.25": three decimals at most, no trailing zeros or point.
std::string duration_text(double seconds) {
  char buffer[64];
  // Rounded half to even before printing, so the format only has to write out three decimals that
  // are already settled.
  std::snprintf(buffer, sizeof buffer, "%.3f", base::round_half_even(seconds, 3));
  std::string text = buffer;
  while (text.back() == '0') text.pop_back();
  // For a finite number "%.3f" writes a point, which stops the zero loop and protects the zeros of
  // whole numbers: "120.000" becomes "120." and then "120", while "7.250" ends as "7.25".
  if (text.back() == '.') text.pop_back();
  return text;
}

// The search resumes behind the inserted text, so it ends even when `to` contains `from`, as it
// does for a clip of exactly 12 seconds. `from` must not be empty, since an empty text matches at
// every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The catalogue entry chosen for one kind ("voice", "face", "source").
json choose_entry(const json& catalog, const json& body, const std::string& kind) {
  const std::string list_name = kind + "s";
  // A missing list becomes null and fails the array test. That is a 502, because the catalogue is
  // at fault, while a bad choice by the caller is a 422.
  const json list = catalog.contains(list_name) ? catalog[list_name] : json();
  if (!list.is_array()) throw HttpError(502, "Pellowin catalog has invalid " + list_name);
  json wanted;
  // The body's "voice_id", "face_id" or "source_id" goes before the catalogue's default. A blank
  // or non-text id falls back to the default instead of being refused, and a given id is compared
  // untrimmed.
  if (auto it = body.find(kind + "_id"); it != body.end() && non_blank_text(*it)) {
    wanted = *it;
  } else if (auto defaults = catalog.find("defaults"); defaults != catalog.end() && defaults->is_object()) {
    wanted = defaults->value(kind, json());
  }
  if (!wanted.is_string() || wanted.get<std::string>().empty()) throw HttpError(422, "Choose an Pellowin " + kind);
  // The first entry with the wanted name is returned. Since `wanted` is non-empty text here, a
  // returned entry is sure to have a text "name", which avatar_clip relies on when it indexes the
  // entries directly.
  for (const auto& entry : list)
    if (entry.is_object() && entry.value("name", json()) == wanted) return entry;
  throw HttpError(422, "Pellowin " + kind + " '" + wanted.get<std::string>() + "' was not found");
}

// A value of another type, null included, also gives the fallback, where the JSON library's own
// value() would throw a type error.
std::string text_or(const json& object, const std::string& key, const std::string& fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Runs the whole clip inside one request: check the input, read the page, choose from the
// catalogue, make speech, sync the lips, download, import the asset, store the composition. The
// order puts what can be refused cheaply before the generation.
Response avatar_clip(Request& request) {
  json body = object_body(request);
  if (!non_blank_text(body.value("script", json()))) throw HttpError(422, "script must be a non-empty string");
  const std::string script = base::trim(body["script"].get<std::string>());
  const json variant_value = body.value("variant", json());
  // A missing or null variant means "pip". A value of another type compares unequal to both names
  // and gets the 422 as well.
  if (!variant_value.is_null() && variant_value != "pip" && variant_value != "full")
    throw HttpError(422, "variant must be 'pip' or 'full'");
  const std::string variant = variant_value.is_null() ? "pip" : variant_value.get<std::string>();
  const json name_value = body.value("name", json());
  const std::string clip_name = non_blank_text(name_value) ? base::trim(name_value.get<std::string>()) : "Pellowin clip";

  // The page comes first: without it a clip would cost a generation and
  // leave an asset that no composition shows.
  auto page = base::read_text(hf::catalogue_block_path(AVATAR_BLOCK));
  if (!page) throw HttpError(404, std::string("Block '") + AVATAR_BLOCK + "' not found");

  json catalog;
  try {
    catalog = pellowin::get_catalog();
  } catch (const pellowin::PellowinServiceError& e) {
    throw HttpError(502, std::string("Pellowin generation failed: ") + e.what());
  }
  const json voice = choose_entry(catalog, body, "voice");
  const json face = choose_entry(catalog, body, "face");
  const json source = choose_entry(catalog, body, "source");
  if (source.value("media_type", json()) != "video") throw HttpError(422, "Pellowin source must be a video");

  // One fresh token names both files, so requests running side by side do not write to each
  // other's paths.
  const std::string token = base::uuid4_hex();
  const std::string audio = "outputs/quorvane-hyperframes/" + token + ".wav";
  const std::string video = "outputs/quorvane-hyperframes/" + token + ".mp4";
  std::optional<json> lipsync_result;
  std::string bytes;
  try {
    // The calls are linked by path alone: speech and lipsync get the same audio path, lipsync and
    // the download the same video path. They therefore have to run in this order.
    pellowin::SpeechJob job{script, audio, 1.0, 32, text_or(voice, "name", ""), std::nullopt};
    pellowin::SpeechModel model{text_or(voice, "checkpoint", ""), std::nullopt, "cuda"};
    // Set only when the catalogue holds text, so a null or missing entry leaves the optional field
    // unset. The face's "unet" is treated alike.
    if (auto ref = voice.find("ref_audio"); ref != voice.end() && ref->is_string()) model.ref_audio = ref->get<std::string>();
    pellowin::synthesize_single(job, model);
    pellowin::LipsyncRequest lipsync;
    lipsync.mode = "video";
    lipsync.audio_path = audio;
    lipsync.output_path = video;
    lipsync.video_path = text_or(source, "path", "");
    if (auto unet = face.find("unet"); unet != face.end() && unet->is_string()) lipsync.unet_model = unet->get<std::string>();
    lipsync.parsing_mode = "jaw";
    lipsync_result = pellowin::lipsync(lipsync);
    bytes = pellowin::download_video(video);
  } catch (const pellowin::PellowinServiceError& e) {
    throw HttpError(502, std::string("Pellowin generation failed: ") + e.what());
  }
  ordered_json asset;
  try {
    // The bytes come from the service and not from the caller, so an unusable video is answered
    // with 502 and not 422.
    asset = import_video_bytes(bytes, clip_name, json::array({"pellowin", "hyperframes"}));
  } catch (const MediaAssetInvalid& e) {
    throw HttpError(502, std::string("Pellowin output could not be imported: ") + e.what());
  }

  // Matches the length written in the template, which is replaced below. It stands when the result
  // has no duration, or one that is not a positive number.
  double seconds = 12.0;
  if (lipsync_result && lipsync_result->is_object()) {
    auto it = lipsync_result->find("duration_sec");
    if (it != lipsync_result->end() && it->is_number() && it->get<double>() > 0) seconds = it->get<double>();
  }
  // The closing quote is part of the searched text, so data-duration="120" is left alone. With
  // 7.25 seconds each match becomes data-duration="7.25". The template must keep this exact
  // spelling, or the clip's length is not carried over.
  const std::string draft = replace_all(*page, "data-duration=\"12\"", "data-duration=\"" + duration_text(seconds) + "\"");

  // The page declares the lower third a required text, so a blank one would
  // refuse every render of the clip: without one the strap names the clip.
  const json lower_third = body.value("lower_third", json());
  const std::string strap = non_blank_text(lower_third) ? lower_third.get<std::string>() : clip_name;
  ordered_json document = {
      {"name", clip_name},
      {"block_name", AVATAR_BLOCK},
      {"variables", {{"mediaAssetId", asset["id"]}, {"variant", variant}, {"lowerThird", strap}}},
      {"avatar_generation",
       {{"voice_id", voice["name"]}, {"face_id", face["name"]}, {"source_id", source["name"]}, {"script", script}}},
      {"draft_block_html", draft}};
  auto summary = store_new_composition(std::move(document));
  return tessarine_shared::ordered_json_response({{"asset", asset}, {"composition", summary}}, 201);
}

}  // namespace

void add_composition_routes(tessarine_shared::Router& router) {
  router.get("/compositions", [](Request&) {
    ordered_json out = ordered_json::array();
    for (auto& summary : store::list_hyperframes_compositions()) out.push_back(std::move(summary));
    return tessarine_shared::ordered_json_response(out);
  });
  router.get("/compositions/{comp_id}", [](Request& request) {
    const std::string& comp_id = request.path_param("comp_id");
    auto document = store::get_hyperframes_composition(comp_id);
    if (!document) throw HttpError(404, "Composition '" + comp_id + "' not found");
    return tessarine_shared::ordered_json_response(*document);
  });
  router.get("/compositions/{comp_id}/resolved-brand", [](Request& request) {
    const std::string& comp_id = request.path_param("comp_id");
    try {
      // No lookup comes first: the resolve itself reports a missing composition by its exception,
      // which becomes the 404.
      return tessarine_shared::ordered_json_response(store::to_json(store::resolve_composition_brand(comp_id)));
    } catch (const server::NotFoundError&) {
      throw HttpError(404, "Composition '" + comp_id + "' not found");
    }
  });
  router.post("/compositions", [](Request& request) { return upsert_composition(request, std::nullopt); });
  router.put("/compositions/{comp_id}",
             [](Request& request) { return upsert_composition(request, request.path_param("comp_id")); });
  router.post("/avatar-clip", avatar_clip);
  router.get("/compositions/{comp_id}/usage", composition_usage);
  // The render state, final video, log and poster stay: only the history goes.
  router.del("/compositions/{comp_id}", [](Request& request) {
    const std::string& comp_id = request.path_param("comp_id");
    // History goes first: if its removal throws, the composition is still stored and the delete
    // can be repeated.
    server::hyperframes_runtime::delete_all_history_for_composition(comp_id);
    store::delete_hyperframes_composition(comp_id);
    Response response;
    response.status = 204;
    return response;
  });
}

}  // namespace api::hyperframes_routes
