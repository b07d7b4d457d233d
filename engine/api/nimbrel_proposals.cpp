/*
 * Translates HTTP requests about proposals into calls on the proposals store and its results into
 * answers. The handlers keep no state: they check the fields they need, and the store does the
 * rest. An empty result for a single item becomes a 404, and store errors while staging or
 * resolving are answered through answer_store_errors with 422. Ordered JSON is used throughout, so
 * fields keep their order.
 */
#include "api/nimbrel_proposals.h"

#include <nlohmann/json.hpp>

#include "server/nimbrel_proposals_store.h"
#include "api/route_params.h"
#include "api/store_error_answers.h"
#include "tessarine_shared/http_error.h"

namespace api {
namespace {

namespace proposals_store = server::nimbrel_proposals_store;
using nlohmann::ordered_json;
using tessarine_shared::HttpError;
using tessarine_shared::ordered_json_response;
using tessarine_shared::Request;
using tessarine_shared::Response;

// Starts from an explicit array, so no items gives [] and not null.
Response list_of(const std::vector<ordered_json>& items) {
  ordered_json list = ordered_json::array();
  for (const auto& item : items) list.push_back(item);
  return ordered_json_response(list);
}

Response resolve(Request& request) {
  ordered_json body = ordered_object_body(request);
  auto outcome = body.find("outcome");
  if (outcome == body.end() || !outcome->is_string()) throw HttpError(422, "outcome is required");
  std::optional<ordered_json> resolution;
  // A null resolution counts as absent; another non-object value is refused.
  if (auto it = body.find("resolution"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) throw HttpError(422, "resolution must be an object");
    resolution = *it;
  }
  // Only the store call is wrapped, as the field checks above throw their own 422.
  auto answer = answer_store_errors(422, [&] {
    return proposals_store::resolve_proposal(request.path_param("proposal_id"), outcome->get<std::string>(), resolution);
  });
  if (!answer) throw HttpError(404, "Unknown proposal");
  return ordered_json_response(*answer);
}

}  // namespace

tessarine_shared::Router nimbrel_proposals_router() {
  tessarine_shared::Router router("/nimbrel/proposals", "nimbrel");
  router.get("", [](Request& request) {
    std::string target_type = required_query(request, "target_type");
    std::string target_id = required_query(request, "target_id");
    return list_of(proposals_store::list_proposals_for(target_type, target_id));
  });
  // Keep this ahead of "/{proposal_id}", whose pattern also fits the path: a router taking the
  // first match would read "feedback" as an id.
  router.get("/feedback", [](Request& request) {
    std::string target_type = required_query(request, "target_type");
    std::string target_id = required_query(request, "target_id");
    int64_t limit = query_int(request, "limit").value_or(proposals_store::DEFAULT_FEEDBACK_LIMIT);
    return list_of(proposals_store::list_feedback_for(target_type, target_id, limit));
  });
  router.get("/{proposal_id}", [](Request& request) {
    auto proposal = proposals_store::get_proposal(request.path_param("proposal_id"));
    if (!proposal) throw HttpError(404, "Unknown proposal");
    return ordered_json_response(*proposal);
  });
  router.get("/{proposal_id}/feedback", [](Request& request) {
    auto feedback = proposals_store::get_feedback_by_proposal_id(request.path_param("proposal_id"));
    if (!feedback) throw HttpError(404, "No feedback for this proposal (not resolved, or unknown id)");
    return ordered_json_response(*feedback);
  });
  router.post("", [](Request& request) {
    ordered_json body = ordered_object_body(request);
    // The body goes to the store whole, so its field rules are applied there.
    return ordered_json_response(answer_store_errors(422, [&] { return proposals_store::stage_proposal(body); }), 201);
  });
  router.post("/{proposal_id}/resolve", resolve);
  return router;
}

}  // namespace api
