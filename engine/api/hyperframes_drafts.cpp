/*
 * Serves a composition's drafts through handlers that lean on the drafts store, where an empty
 * result generally becomes a 404. A draft carries its last recorded findings in contractProblems:
 * the plain list shows them as stored, an audit adds fresh static findings to the answer alone,
 * and the revalidate routes write new ones. Bulk revalidation uses the static checks, while the
 * single one uses the tier handed to the router. Apply is the one handler that also calls the
 * composition store: it checks the page and its fit first, then marks the draft selected and saves
 * the page into the composition.
 */
#include "api/hyperframes_drafts.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "marketing/hyperframes/block_contract.h"
#include "marketing/hyperframes/problem_tiers.h"
#include "marketing/hyperframes/repairs.h"
#include "marketing/hyperframes/variable_schema.h"
#include "server/hyperframes_drafts_store.h"
#include "server/hyperframes_store.h"
#include "api/route_params.h"
#include "api/store_error_answers.h"
#include "tessarine_shared/http_error.h"

namespace api {
namespace {

namespace drafts_store = server::hyperframes_drafts_store;
namespace hf = marketing::hyperframes;
using nlohmann::ordered_json;
using tessarine_shared::HttpError;
using tessarine_shared::ordered_json_response;
using tessarine_shared::Request;
using tessarine_shared::Response;

std::string quoted(const std::string& id) { return "'" + id + "'"; }

// Has to throw on every path: callers dereference the empty-checked draft right after calling it,
// without an else.
[[noreturn]] void draft_not_found(const std::string& draft_id) {
  throw HttpError(404, "Draft " + quoted(draft_id) + " not found");
}

// Missing or non-text html reads as "", so the checks run on an empty page instead of failing on
// the type. Apply treats "" as a refusal.
std::string html_of(const ordered_json& draft) {
  auto it = draft.find("html");
  return it != draft.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  // The separator is left out while the result is still empty, so two items give "a; b" with
  // nothing at either end.
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

Response list_of(const std::vector<ordered_json>& items) {
  // Starts as an explicit array, because a default JSON value is null and an empty list must be
  // answered as [].
  ordered_json list = ordered_json::array();
  for (const auto& item : items) list.push_back(item);
  return ordered_json_response(list);
}

ordered_json revalidated(const std::string& draft_id, const std::vector<std::string>& problems) {
  // The draft was read before the checks ran and may be gone by now. The update then returns
  // nothing and the caller gets a 404.
  auto draft = drafts_store::update_draft(draft_id, {{"contractProblems", problems}});
  if (!draft) draft_not_found(draft_id);
  return *draft;
}

bool has_content(const ordered_json& value) {
  if (value.is_null()) return false;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  // Numbers and booleans count as content whatever their value, so 0 and false do too.
  return true;
}

// The apply checks everything before its first write: a refused apply leaves
// the draft and the composition as they were.
Response apply_selected_draft(Request& request) {
  const std::string draft_id = request.path_param("draft_id");
  auto draft = drafts_store::get_draft(draft_id);
  if (!draft) draft_not_found(draft_id);
  const std::string html = html_of(*draft);
  if (html.empty()) throw HttpError(422, "Draft has no HTML");
  // Stripped before the check, and the same `page` is saved below, so what passed is what the
  // composition receives.
  const std::string page = hf::strip_markdown_wrapper(html);
  // Checked afresh: the draft's stored contractProblems are not consulted, as they may describe an
  // earlier state of its html.
  auto problems = hf::validate_hyperframes_block_contract(page);
  if (!problems.empty()) throw HttpError(422, "Cannot apply draft with contract problems: " + joined(problems, "; "));
  const std::string comp_id = draft->value("compositionId", "");
  auto composition = server::hyperframes_store::get_hyperframes_composition(comp_id);
  if (!composition) throw HttpError(404, "Composition " + quoted(comp_id) + " not found");
  // contains() has to come first, since operator[] on this mutable document would add a null
  // "storyboard" that the save below would then write.
  if (composition->contains("storyboard") && has_content((*composition)["storyboard"]))
    throw HttpError(422, "Cannot apply a single-block draft to a storyboard composition");
  // Without a declaration this check is skipped, but an empty declaration still counts and refuses
  // every stored variable. With "title" declared and "title" and "color" stored, the apply is
  // refused over "color".
  if (auto declared = hf::declared_composition_variable_ids(page)) {
    std::vector<std::string> undeclared;
    if (auto vars = composition->find("variables"); vars != composition->end() && vars->is_object())
      for (auto& [key, value] : vars->items())
        if (std::find(declared->begin(), declared->end(), key) == declared->end()) undeclared.push_back(key);
    if (!undeclared.empty()) {
      // The ordered document yields keys in stored order, so they are sorted to make the message
      // the same for the same set of keys.
      std::sort(undeclared.begin(), undeclared.end());
      throw HttpError(422, "This composition's stored variables use key(s) " + joined(undeclared, ", ") +
                               " that this draft's block does not declare (it declares: " + joined(*declared, ", ") +
                               "). Update the composition's variables to match before applying, or the value(s) "
                               "will silently not render.");
    }
  }
  drafts_store::review_draft(draft_id, "selected");
  (*composition)["draft_block_html"] = page;
  (*composition)["approved_draft_id"] = draft_id;
  (*composition)["approval_status"] = "approved";
  // The document read above is written back whole, so fields not set here keep the values they had
  // at that read.
  return ordered_json_response(answer_store_errors(422, [&] {
    return server::hyperframes_store::upsert_hyperframes_composition(std::move(*composition), comp_id);
  }));
}

}  // namespace

// Writes nothing to the store. Problems are compared by their exact text: stored A, B and static
// B, C give A, B, C, with the stored ones in front.
std::vector<std::string> _audited_problems(const ordered_json& draft) {
  std::vector<std::string> problems;
  if (auto stored = draft.find("contractProblems"); stored != draft.end() && stored->is_array())
    for (const auto& p : *stored)
      if (p.is_string()) problems.push_back(p.get<std::string>());
  for (auto& p : hf::static_problems(html_of(draft)))
    if (std::find(problems.begin(), problems.end(), p) == problems.end()) problems.push_back(std::move(p));
  return problems;
}

tessarine_shared::Router hyperframes_drafts_router(DraftProblemTier full_tier) {
  // Must be filled in before the revalidate route copies it, because calling an empty
  // std::function throws.
  if (!full_tier) full_tier = [](std::string_view page) { return hf::full_problems(page); };
  tessarine_shared::Router router("/hyperframes/drafts", "hyperframes");
  router.get("", [](Request& request) {
    // With the audit on, contractProblems is replaced in the loaded copies only; the stored drafts
    // keep theirs until a revalidate.
    const bool audit = query_bool(request, "audit", false);
    auto drafts = drafts_store::list_drafts(request.query_param("composition_id"));
    if (audit)
      for (auto& draft : drafts) draft["contractProblems"] = _audited_problems(draft);
    return list_of(drafts);
  });
  router.post("/revalidate", [](Request& request) {
    std::vector<ordered_json> out;
    for (const auto& draft : drafts_store::list_drafts(request.query_param("composition_id"))) {
      auto problems = hf::static_problems(html_of(draft));
      // A draft that vanished since the listing yields nothing and is left out of the answer, so
      // it does not fail the whole run.
      if (auto updated = drafts_store::update_draft(draft["id"].get<std::string>(), {{"contractProblems", problems}}))
        out.push_back(std::move(*updated));
    }
    return list_of(out);
  });
  router.post("", [](Request& request) {
    ordered_json body = ordered_object_body(request);
    return ordered_json_response(drafts_store::create_draft(body), 201);
  });
  router.del("/{draft_id}", [](Request& request) {
    // No lookup comes first, so unless the store throws, the answer is 204 with no body.
    drafts_store::delete_draft(request.path_param("draft_id"));
    Response response;
    response.status = 204;
    return response;
  });
  router.put("/{draft_id}", [](Request& request) {
    ordered_json body = ordered_object_body(request);
    auto draft = drafts_store::update_draft(request.path_param("draft_id"), body);
    if (!draft) draft_not_found(request.path_param("draft_id"));
    return ordered_json_response(*draft);
  });
  router.get("/{draft_id}/versions",
             [](Request& request) { return list_of(drafts_store::list_draft_versions(request.path_param("draft_id"))); });
  router.post("/{draft_id}/versions/{version_id}/restore", [](Request& request) {
    const std::string draft_id = request.path_param("draft_id");
    const std::string version_id = request.path_param("version_id");
    auto draft = drafts_store::restore_draft_version(draft_id, version_id);
    // One empty result stands for either id being unknown, hence a message that names both.
    if (!draft) throw HttpError(404, "Draft " + quoted(draft_id) + " or version " + quoted(version_id) + " not found");
    return ordered_json_response(*draft);
  });
  // The tier is captured by copy, as the handler is called long after this function and its
  // parameter are gone.
  router.post("/{draft_id}/revalidate", [full_tier](Request& request) {
    const std::string draft_id = request.path_param("draft_id");
    auto draft = drafts_store::get_draft(draft_id);
    if (!draft) draft_not_found(draft_id);
    return ordered_json_response(revalidated(draft_id, full_tier(html_of(*draft))));
  });
  router.put("/{draft_id}/review", [](Request& request) {
    ordered_json body = ordered_object_body(request);
    auto status = body.find("status");
    // A missing or non-text status is passed on as "". No list of allowed states is kept here;
    // judging the text is left to the store.
    const std::string text = status != body.end() && status->is_string() ? status->get<std::string>() : "";
    auto draft = answer_store_errors(422, [&] { return drafts_store::review_draft(request.path_param("draft_id"), text); });
    if (!draft) draft_not_found(request.path_param("draft_id"));
    return ordered_json_response(*draft);
  });
  router.post("/{draft_id}/apply", apply_selected_draft);
  return router;
}

}  // namespace api
