/*
 * Answers the /hyperframes routes for the block catalogue and its posters, page checks,
 * sound-effect mappings and brands, and has the composition and render routes added to the same
 * router. A handler checks the path and body first, throwing HttpError on a refusal, then calls
 * the store or the marketing::hyperframes code and turns the result into JSON. Brand changes pass
 * through one wrapper that maps the store's exceptions to 404 and 422. No state is kept here
 * between requests: catalogue pages are read from disk each time, and the render registry is only
 * passed on.
 */
#include "api/hyperframes.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/files.h"
#include "base/json_parse.h"
#include "base/regex.h"
#include "base/text.h"
#include "freeze/component_environment.h"
#include "marketing/hyperframes/block_posters.h"
#include "pellowin_core/paths.h"
#include "marketing/hyperframes/blocks_folder.h"
#include "marketing/hyperframes/variable_schema.h"
#include "server/hyperframes_fonts.h"
#include "server/hyperframes_store.h"
#include "api/hyperframes_internal.h"
#include "api/route_params.h"
#include "api/store_error_answers.h"
#include "marketing/hyperframes/problem_tiers.h"
#include "marketing/hyperframes/visual_check.h"
#include "tessarine_shared/http_error.h"

namespace api {

namespace hyperframes_routes {

// The type test has to come first, since get<std::string>() throws on any other JSON type. Null, 5
// and "   " all give false.
bool non_blank_text(const nlohmann::json& value) {
  return value.is_string() && !base::trim(value.get<std::string>()).empty();
}

// Only existence is tested and the loaded composition is dropped, so a caller that needs its data
// loads it again and must allow for it being gone by then.
void require_composition(const std::string& comp_id) {
  if (!server::hyperframes_store::get_hyperframes_composition(comp_id))
    throw tessarine_shared::HttpError(404, "Composition '" + comp_id + "' not found");
}

}  // namespace hyperframes_routes

namespace {

namespace fs = std::filesystem;
namespace hf = marketing::hyperframes;
namespace store = server::hyperframes_store;
using nlohmann::json;
using nlohmann::ordered_json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;
using namespace hyperframes_routes;

// A 204 answer carries no body, so the status is all there is to set.
Response no_content() {
  Response response;
  response.status = 204;
  return response;
}

// Being noreturn, it lets a check stand alone before code that relies on it: parent_id_of reads
// the string right after its type test, without an else.
[[noreturn]] void unprocessable(const std::string& message) { throw HttpError(422, message); }

// ---- Block catalogue ---------------------------------------------------------

fs::path catalogue_dir() { return hf::BLOCKS_DIR() / "compositions"; }

// {"name", "variables"}: a page whose schema cannot be read has none.
ordered_json block_summary(const fs::path& file) {
  // Starts as an array so that a page without variables answers [] and not null.
  ordered_json variables = ordered_json::array();
  try {
    for (const auto& spec : hf::parse_variable_schema(file)) {
      // A variable without options gets null here, which a client can tell from an empty list.
      variables.push_back({{"id", spec.id},
                           {"type", spec.type},
                           {"label", ordered_json(spec.label.get())},
                           {"default", ordered_json(spec.default_value.get())},
                           {"options", spec.options ? ordered_json(spec.options->get()) : ordered_json()}});
    }
  } catch (const std::exception&) {
    // Drops the entries pushed before a failure: if the third variable cannot be converted, the
    // first two go as well, so a block shows its whole schema or nothing. One bad page thus never
    // fails the whole list.
    variables = ordered_json::array();
  }
  return {{"name", file.filename().string()}, {"variables", variables}};
}

// The catalogue file of `name`: a bare ".html" file name of an existing page.
fs::path catalogue_file(const std::string& name) {
  // The name comes from the URL, so it is joined through safe_join and never appended directly; no
  // resulting path counts as an unknown block.
  auto path = base::safe_join(catalogue_dir(), name);
  std::error_code ec;
  // `path` is tested before it is dereferenced. With the error_code overload, a file system error
  // ends in the same 404 instead of an exception.
  if (!name.ends_with(".html") || !path || !fs::is_regular_file(*path, ec))
    throw HttpError(404, "Block '" + name + "' not found");
  return *path;
}

// The ".html" pages of the catalogue folder by file name; none without the folder.
std::vector<fs::path> catalogue_pages() {
  std::vector<fs::path> pages;
  std::error_code ec;
  // Without the folder the constructor sets `ec` and the loop never runs, giving an empty list. An
  // error while advancing ends the loop and keeps the pages found so far.
  for (fs::directory_iterator it(catalogue_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    // Has its own error code so that one entry whose status cannot be read is skipped; sharing
    // `ec` would end the whole walk.
    std::error_code file_ec;
    if (it->path().extension() == ".html" && it->is_regular_file(file_ec)) pages.push_back(it->path());
  }
  // Directory order is unspecified, so sorting keeps the answer stable. The comparison is by
  // character code: "Z.html" comes before "a.html".
  std::sort(pages.begin(), pages.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return pages;
}

Response list_blocks(Request&) {
  ordered_json out = ordered_json::array();
  for (const auto& page : catalogue_pages()) out.push_back(block_summary(page));
  return tessarine_shared::ordered_json_response(out);
}

// How long a request for a poster being drawn is told to wait.
constexpr const char* kPosterRetrySeconds = "2";

// Why no poster can be drawn, in the user's words: the tools missing, where
// each was looked for, and where they are installed from.
std::string missing_tools_message(const std::vector<std::string>& missing) {
  std::string tools;
  // The separator is chosen by position: none before the first name, " and " before the last, ", "
  // between. Two names give "a and b", three give "a, b and c".
  for (std::size_t i = 0; i < missing.size(); ++i)
    tools += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
  const std::string where =
      base::env::installed_mode()
          ? "They come with the Quorvane tools: install quorvane-tools in Settings, under Dependencies (it is "
            "installed in " + (freeze::dependency_data_root() / "dependencies" / "quorvane-tools").string() + ")"
          : "In a checkout they come from scripts/setup (installed in " +
                (pellowin_core::PROJECT_DIR() / "node_modules").string() + ")";
  return "Block posters cannot be drawn without " + tools + ". " + where + "; the posters are drawn once they are there.";
}

// The block drawn as a picture (the catalogue's poster of it), made on the
// first request for it and kept; the other blocks without one are drawn in
// the same browser. A request that comes while they are drawn is told to ask
// again (503), so a burst of them holds no worker.
Response block_poster(Request& request) {
  const std::string name = request.path_param("name");
  // catalogue_file throws its 404 while the arguments are evaluated, so an unknown name never
  // starts any drawing.
  const auto poster = hf::ensure_block_poster(catalogue_file(name), catalogue_pages());
  switch (poster.outcome) {
    case hf::BlockPoster::Outcome::drawn:
      return tessarine_shared::file_response(request, poster.file, "image/png");
    case hf::BlockPoster::Outcome::busy:
      throw HttpError(503, "The catalogue's posters are being drawn; ask again in a moment")
          .with_header("Retry-After", kPosterRetrySeconds);
    case hf::BlockPoster::Outcome::tools_missing:
      // 424 keeps missing tools, which the user can install, apart from the 404 of a drawing that
      // failed.
      throw HttpError(424, missing_tools_message(poster.missing));
    case hf::BlockPoster::Outcome::failed:
      // Leaves the switch for the 404 below, which also keeps the function from running off its
      // end without a return.
      break;
  }
  throw HttpError(404, "The poster of block '" + name + "' could not be drawn");
}

// The page to check, or nullopt when "html" holds no text.
std::optional<std::string> page_to_check(const Request& request) {
  json body = object_body(request);
  auto it = body.find("html");
  // A missing, non-string or blank "html" is not an error: the check routes answer it with an
  // empty problem list and run no check.
  if (it == body.end() || !non_blank_text(*it)) return std::nullopt;
  return it->get<std::string>();
}

// Shared by /qa and /check, so it holds "problems" alone; the "engine_errors" key appears only
// when /qa has really run its check.
Response no_problems() { return tessarine_shared::json_response({{"problems", json::array()}}); }

// ---- Sound effects -------------------------------------------------------------

Response list_sfx(Request&) {
  ordered_json out = ordered_json::array();
  for (const auto& mapping : store::list_hyperframes_sfx_mappings()) out.push_back(store::to_json(mapping));
  return tessarine_shared::ordered_json_response(out);
}

Response put_sfx(Request& request) {
  json body = object_body(request);
  // Overwrites any "event_key" sent in the body, so the URL alone decides which mapping is
  // written.
  body["event_key"] = request.path_param("event_key");
  auto mapping = answer_store_errors(422, [&] { return store::upsert_hyperframes_sfx_mapping(body); });
  return tessarine_shared::ordered_json_response(store::to_json(mapping));
}

// ---- Brands --------------------------------------------------------------------

std::string unknown_brand(const std::string& brand_id) { return "Unknown brand '" + brand_id + "'"; }

// Runs a brand store call: an unknown node is 404 "Unknown brand", a refusal 422.
template <class Work>
auto brand_call(const std::string& brand_id, Work&& work) -> decltype(work()) {
  // `work` may return nothing, as the delete route's call does: the return type is taken from it,
  // and returning a void call is valid in C++. Exceptions of other types pass through unchanged.
  try {
    return work();
  } catch (const server::NotFoundError&) {
    throw HttpError(404, unknown_brand(brand_id));
  } catch (const server::InvalidInputError& e) {
    throw HttpError(422, std::string(e.what()));
  }
}

store::BrandNode require_brand(const std::string& brand_id) {
  auto node = store::get_hyperframes_brand(brand_id);
  if (!node) throw HttpError(404, unknown_brand(brand_id));
  return *node;
}

// nullopt stands for a top-level brand. An empty string is not turned into nullopt but handed on
// as an id.
std::optional<std::string> parent_id_of(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) unprocessable("parent_id must be a string or null");
  return value.get<std::string>();
}

// The stored name is the trimmed one: "  Acme " becomes "Acme". Null is refused too, which is how
// create_brand rejects a body without a name.
std::string brand_name(const json& value) {
  if (!non_blank_text(value)) unprocessable("name must be a non-empty string");
  return base::trim(value.get<std::string>());
}

// Builds one level by scanning the whole flat list for nodes with this parent, then recurses with
// each node's id. With A at the top, B under A and C under B, the calls look for nullopt, A, B and
// C, and the last returns an empty array, so a leaf has "children": []. Siblings keep the order of
// the list. Nodes whose parents form a loop are never reached from nullopt, so with unique ids the
// recursion ends.
ordered_json brand_tree_of(const std::vector<store::BrandNode>& nodes, const std::optional<std::string>& parent) {
  ordered_json level = ordered_json::array();
  for (const auto& node : nodes) {
    if (node.parent_id != parent) continue;
    ordered_json entry = store::to_json(node);
    entry["children"] = brand_tree_of(nodes, node.id);
    level.push_back(std::move(entry));
  }
  return level;
}

Response brand_tree(Request&) {
  // A parent link that names no node hides that node: only what hangs from a
  // top-level node is reached.
  return tessarine_shared::ordered_json_response(brand_tree_of(store::list_hyperframes_brands(), std::nullopt));
}

Response create_brand(Request& request) {
  json body = object_body(request);
  const std::string name = brand_name(body.contains("name") ? body["name"] : json());
  // On creation an absent parent_id and an explicit null mean the same: a top-level brand.
  const auto parent = parent_id_of(body.contains("parent_id") ? body["parent_id"] : json());
  auto node = answer_store_errors(422, [&] { return store::create_hyperframes_brand(name, parent); });
  return tessarine_shared::ordered_json_response(store::to_json(node), 201);
}

// A key outside this list makes checked_typography refuse the whole update, so a new typography
// field has to be added here as well.
const char* const TYPOGRAPHY_FIELDS[] = {"body_font", "mono_font", "title_font", "display_font"};

// The typography as the store takes it: known fields only, values trimmed.
ordered_json checked_typography(const ordered_json& typography) {
  if (!typography.is_object()) unprocessable("typography must be an object");
  // All unknown keys are gathered before refusing, so the client sees them in one answer. They are
  // sorted so the message does not depend on key order: "zeta" then "alpha" reads "alpha, zeta".
  std::vector<std::string> unknown;
  for (const auto& [key, value] : typography.items()) {
    if (std::find(std::begin(TYPOGRAPHY_FIELDS), std::end(TYPOGRAPHY_FIELDS), key) == std::end(TYPOGRAPHY_FIELDS))
      unknown.push_back(key);
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    std::string joined;
    for (const auto& key : unknown) joined += (joined.empty() ? "" : ", ") + key;
    unprocessable("Unknown typography fields: " + joined);
  }
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : typography.items()) {
    if (value.is_null()) {
      // Null is kept as a value of its own and reaches the store, unlike a field left out, which
      // is absent from the result.
      out[key] = nullptr;
    } else if (value.is_string() && !base::trim(value.get<std::string>()).empty()) {
      out[key] = base::trim(value.get<std::string>());
    } else {
      unprocessable("Typography values must be non-empty strings or null");
    }
  }
  return out;
}

json checked_asset_rules(const json& rules) {
  if (!rules.is_object()) unprocessable("asset_rules must be an object");
  json out = json::object();
  for (const auto& [key, value] : rules.items()) {
    // Keys are trimmed before use, so " logo" and "logo" name one role. `rules` iterates in sorted
    // key order, where the one with the space comes first, so the value of "logo" is the one kept.
    const std::string role = base::trim(key);
    if (role.empty()) unprocessable("Asset rule keys must be non-empty strings");
    if (value.is_null()) {
      out[role] = nullptr;
    } else if (non_blank_text(value)) {
      out[role] = base::trim(value.get<std::string>());
    } else {
      unprocessable("Asset rule values must be non-empty strings or null");
    }
  }
  return out;
}

// What a render would make of the fonts the update named: nothing when all
// are installed.
std::vector<std::string> font_warnings(const ordered_json& typography) {
  // Null fields name no font and are skipped; with nothing but nulls the check runs on an empty
  // list.
  std::vector<std::optional<std::string>> families;
  for (const auto& [key, value] : typography.items())
    if (value.is_string()) families.push_back(value.get<std::string>());
  std::vector<std::string> warnings;
  try {
    for (const auto& family : server::hyperframes_fonts::check_font_availability(families)) {
      // The folder named is the one whose fonts the font list marks as the
      // user's, and one that fontconfig scans.
      warnings.push_back("'" + family + "' is not installed in the render environment -- add its font file to " +
                         server::hyperframes_fonts::USER_FONT_DIR +
                         ", then restart the engine. Renders will silently fall back to a generic typeface until "
                         "then.");
    }
  } catch (const server::hyperframes_fonts::FontAvailabilityError& e) {
    // The brand is already saved when this runs, so a failed check becomes a warning in the answer
    // instead of an error that would suggest nothing was stored.
    warnings = {std::string("Font availability could not be verified: ") + e.what() +
                ". Install fontconfig or verify fonts before rendering."};
  }
  return warnings;
}

Response update_brand(Request& request) {
  const std::string& brand_id = request.path_param("brand_id");
  // Key order kept: the font check names a family by its first spelling.
  const ordered_json body = ordered_object_body(request);
  // Runs before the fields are checked, so an unknown brand answers 404 even when the body is bad
  // too. The update below still needs brand_call, as the brand may be deleted in between.
  require_brand(brand_id);
  store::BrandUpdate update;
  // Kept beside update.typography because that one is plain json, which sorts its keys;
  // font_warnings needs the order the client sent.
  std::optional<ordered_json> typography;
  // A null name, typography or asset_rules counts as left out and changes nothing.
  if (auto it = body.find("name"); it != body.end() && !it->is_null()) update.name = brand_name(json(*it));
  // Here null does mean something, so only the key's presence is tested. Without parent_id,
  // update.parent stays unset and the brand stays where it is; {"parent_id": null} sets a
  // NewParent holding nullopt, which makes it top-level.
  if (auto it = body.find("parent_id"); it != body.end())
    update.parent = store::BrandUpdate::NewParent{parent_id_of(json(*it))};
  if (auto it = body.find("typography"); it != body.end() && !it->is_null()) {
    typography = checked_typography(*it);
    update.typography = json(*typography);
  }
  if (auto it = body.find("asset_rules"); it != body.end() && !it->is_null())
    update.asset_rules = checked_asset_rules(json(*it));
  // All fields have been checked by now, so one bad field refuses the request before anything is
  // saved.
  auto node = brand_call(brand_id, [&] { return store::update_hyperframes_brand(brand_id, update); });
  ordered_json out = store::to_json(node);
  // Fonts are checked only when this request sent typography, and "font_warnings" is added only
  // when there is something to report.
  if (typography) {
    auto warnings = font_warnings(*typography);
    if (!warnings.empty()) out["font_warnings"] = warnings;
  }
  return tessarine_shared::ordered_json_response(out);
}

// The design or frame text of an import: "content" of a JSON body, else the
// raw body as UTF-8 text. A body of neither kind changes nothing (422).
std::string imported_text(const Request& request) {
  // Lower-cased and compared by prefix, so "Application/JSON; charset=utf-8" counts as JSON.
  // Without the header the body is taken as raw text.
  const std::string type = base::ascii_lower(request.header("Content-Type").value_or(""));
  if (!type.starts_with("application/json")) {
    if (!base::is_valid_utf8(request.body)) unprocessable("The body must be UTF-8 text");
    return request.body;
  }
  // An empty body stays this empty object, so it is refused for its missing content and not as
  // invalid JSON.
  json body = json::object();
  if (!request.body.empty()) {
    try {
      body = base::parse_outside_json(request.body);
    } catch (const json::parse_error&) {
      unprocessable("The body must be valid JSON");
    }
  }
  auto it = body.is_object() ? body.find("content") : body.end();
  // The order of the tests matters: `it` is dereferenced only once the body is known to be an
  // object that has the key. An empty string is accepted as content.
  if (!body.is_object() || it == body.end() || !it->is_string()) unprocessable("content must be a string");
  return it->get<std::string>();
}

// Shared by the design and frame routes, which differ only in the store function passed as `set`.
// The text is read before the brand is looked up, so a bad body for an unknown brand answers 422,
// the reverse of update_brand.
template <class Setter>
Response import_brand_text(Request& request, Setter set) {
  const std::string& brand_id = request.path_param("brand_id");
  const std::string text = imported_text(request);
  auto node = brand_call(brand_id, [&] { return set(brand_id, text); });
  return tessarine_shared::ordered_json_response(store::to_json(node));
}

void add_brand_routes(tessarine_shared::Router& router) {
  router.get("/brands", [](Request&) {
    ordered_json out = ordered_json::array();
    for (const auto& node : store::list_hyperframes_brands()) out.push_back(store::to_json(node));
    return tessarine_shared::ordered_json_response(out);
  });
  // Registered ahead of "/brands/{brand_id}", a pattern that the path "/brands/tree" would fit as
  // well.
  router.get("/brands/tree", brand_tree);
  router.post("/brands", create_brand);
  router.get("/brands/{brand_id}", [](Request& request) {
    return tessarine_shared::ordered_json_response(store::to_json(require_brand(request.path_param("brand_id"))));
  });
  router.put("/brands/{brand_id}", update_brand);
  router.del("/brands/{brand_id}", [](Request& request) {
    const std::string& brand_id = request.path_param("brand_id");
    brand_call(brand_id, [&] { store::delete_hyperframes_brand(brand_id); });
    return no_content();
  });
  router.put("/brands/{brand_id}/design",
             [](Request& request) { return import_brand_text(request, store::set_hyperframes_brand_design); });
  router.put("/brands/{brand_id}/frame",
             [](Request& request) { return import_brand_text(request, store::set_hyperframes_brand_frame); });
  router.get("/brands/{brand_id}/resolved", [](Request& request) {
    const std::string& brand_id = request.path_param("brand_id");
    auto resolved = brand_call(brand_id, [&] { return store::resolve_hyperframes_brand(brand_id); });
    return tessarine_shared::ordered_json_response(store::to_json(resolved));
  });
}

}  // namespace

// `renders` is used by the render routes alone and is passed on by reference, not copied, so they
// work on the caller's own registry.
tessarine_shared::Router hyperframes_router(jobs::hyperframes_status_registry::StatusRegistry& renders) {
  tessarine_shared::Router router("/hyperframes", "hyperframes");
  router.get("/blocks", list_blocks);
  router.post("/qa", [](Request& request) -> Response {
    auto page = page_to_check(request);
    if (!page) return no_problems();
    // The check never fails the route: its outages come back as problems,
    // and each failure of the browser engine as one engine error.
    json engine_errors = json::array();
    // The callback writes to `engine_errors`, a local of this handler, so it may only be called
    // while run_visual_qa is running; the answer is built after it returns.
    auto problems = marketing::hyperframes::run_visual_qa(
        *page, marketing::hyperframes::DEFAULT_SAMPLE_FRACTIONS,
        [&](const marketing::hyperframes::VisualQaError& error) {
          engine_errors.push_back({{"kind", error.kind}, {"message", error.message}});
        });
    return tessarine_shared::json_response({{"problems", problems}, {"engine_errors", engine_errors}});
  });
  router.post("/check", [](Request& request) -> Response {
    auto page = page_to_check(request);
    if (!page) return no_problems();
    return tessarine_shared::json_response({{"problems", marketing::hyperframes::full_problems(*page)}});
  });
  router.get("/blocks/{name}", [](Request& request) {
    return tessarine_shared::ordered_json_response(block_summary(catalogue_file(request.path_param("name"))));
  });
  router.get("/blocks/{name}/source", [](Request& request) {
    // The page goes out as the file stands on disk, with the charset stated so that a browser does
    // not have to guess it.
    return tessarine_shared::file_response(request, catalogue_file(request.path_param("name")),
                                           "text/html; charset=utf-8");
  });
  router.get("/blocks/{name}/poster", block_poster);
  router.get("/sfx", list_sfx);
  router.put("/sfx/{event_key}", put_sfx);
  router.del("/sfx/{event_key}", [](Request& request) {
    store::delete_hyperframes_sfx_mapping(request.path_param("event_key"));
    return no_content();
  });
  add_brand_routes(router);
  hyperframes_routes::add_composition_routes(router);
  hyperframes_routes::add_render_routes(router, renders);
  return router;
}

}  // namespace api
