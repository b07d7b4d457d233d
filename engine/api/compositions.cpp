/*
 * Serves stored compositions and shows where projects use them. The list joins the store's
 * summaries with the references found in stored projects, so a composition that is referenced but
 * not stored still appears, as a placeholder. Create and replace share upsert_answer and differ
 * only in the id and the status they pass.
 */
#include "api/compositions.h"

#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "server/composition_refs.h"
#include "server/compositions_store.h"
#include "server/document_store.h"
#include "api/route_params.h"
#include "api/store_error_answers.h"

namespace api {
namespace {

using nlohmann::ordered_json;
using tessarine_shared::Request;
using tessarine_shared::Response;


// Stands in for a composition that projects refer to but the store lacks. The id doubles as the
// name, since nothing else is known of it; duration and background are fixed fillers, and
// `missing` tells it apart from a real entry.
ordered_json placeholder(const std::string& comp_id, const std::vector<std::string>& used_in) {
  ordered_json out = ordered_json::object();
  out["id"] = comp_id;
  out["name"] = comp_id;
  out["duration"] = 5;
  out["background"] = "#09090b";
  out["updated_at"] = nullptr;
  out["used_in"] = used_in;
  out["missing"] = true;
  return out;
}

Response list_route(Request&) {
  auto summaries = server::compositions_store::list_compositions();
  auto refs = server::composition_references(*server::stored_project_source());
  std::unordered_map<std::string, const std::vector<std::string>*> used_in;
  // Holds pointers into `refs` to avoid copying the name lists, so `refs` must stay alive and
  // unchanged until the answer is built.
  for (const auto& [comp_id, names] : refs) used_in.emplace(comp_id, &names);

  ordered_json out = ordered_json::array();
  std::unordered_set<std::string> stored;
  for (auto& summary : summaries) {
    // Copied out before the summary is moved into the answer below.
    const std::string id = summary["id"].is_string() ? summary["id"].get<std::string>() : "";
    auto it = used_in.find(id);
    summary["used_in"] = it == used_in.end() ? std::vector<std::string>{} : *it->second;
    stored.insert(id);
    out.push_back(std::move(summary));
  }
  // Placeholders follow all stored entries. With a and b stored and b and c referenced, the list
  // is a with an empty used_in, b with its users, then c as a placeholder.
  for (const auto& [comp_id, names] : refs)
    if (!stored.count(comp_id)) out.push_back(placeholder(comp_id, names));
  return tessarine_shared::ordered_json_response(out);
}

// Without an id the store gets nullopt, as on a POST; a PUT passes the id from the URL. The body
// is read outside the error wrapper, and the lambda moves the document away, so it can run only
// once.
Response upsert_answer(const Request& request, const std::optional<std::string>& comp_id, int status) {
  auto document = ordered_object_body(request);
  auto summary = answer_store_errors(
      422, [&] { return server::compositions_store::upsert_composition(std::move(document), comp_id); });
  return tessarine_shared::ordered_json_response(summary, status);
}

}  // namespace

tessarine_shared::Router compositions_router() {
  tessarine_shared::Router router("/compositions", "compositions");
  router.get("", list_route);
  router.get("/{comp_id}", [](Request& request) -> Response {
    const auto& comp_id = request.path_param("comp_id");
    auto document = server::compositions_store::get_composition(comp_id);
    if (!document) throw tessarine_shared::HttpError(404, "Composition " + server::quoted(comp_id) + " not found");
    return tessarine_shared::ordered_json_response(*document);
  });
  router.post("", [](Request& request) { return upsert_answer(request, std::nullopt, 201); });
  router.put("/{comp_id}", [](Request& request) { return upsert_answer(request, request.path_param("comp_id"), 200); });
  router.del("/{comp_id}", [](Request& request) -> Response {
    server::compositions_store::delete_composition(request.path_param("comp_id"));
    // A 204 carries no body, hence the bare response instead of a JSON one.
    Response response;
    response.status = 204;
    return response;
  });
  return router;
}

}  // namespace api
