/*
 * Turns campaign generation requests into stored drafts and staged proposals, and publishes
 * progress by project while it works. A run resolves the brand and an example page once, then
 * handles the requests in order: each is folded into a brief, sent to the assistant, repaired,
 * checked and retried while the number of problems falls. A failing request is noted in the
 * progress record and the run goes on. Patching a draft is a separate path that reuses the problem
 * check and stores its result as a new draft.
 */
#include "jobs/campaign/campaign_generate.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "base/files.h"
#include "base/text.h"
#include "marketing/hyperframes/block_contract.h"
#include "marketing/hyperframes/blocks_folder.h"
#include "marketing/hyperframes/generate_context.h"
#include "marketing/hyperframes/problem_tiers.h"
#include "marketing/hyperframes/repairs.h"
#include "server/connections/assistant_client.h"
#include "server/hyperframes_drafts_store.h"
#include "server/hyperframes_store.h"
#include "server/nimbrel_proposals_store.h"
#include "jobs/campaign/progress.h"

namespace jobs::campaign::campaign_generate {
namespace {

namespace hf = marketing::hyperframes;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// One registry serves the whole process, which is how get_progress can see a run started by
// another call. It is made on first use, and C++ makes that first use safe between threads.
ProgressRegistry& progress() {
  static ProgressRegistry registry;
  return registry;
}

// An empty function selects the full check, so callers below can call the result without testing
// it.
ProblemTier tier_or_full(const ProblemTier& tier) {
  if (tier) return tier;
  return [](std::string_view page) { return hf::full_problems(page); };
}

// A missing key and a value that is not a string both read as "", so callers treat a malformed
// field like an absent one.
std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Strings come out without JSON quotes and other values as their JSON text: "s1" gives s1, 5 gives
// 5 and null gives null.
std::string as_text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The order matters: the fixes run over the page that already has the added font faces.
std::string repaired(const std::string& content) {
  return hf::apply_deterministic_fixes(hf::inject_missing_font_faces(content));
}

// The candidate's content when it is text with a non-blank character.
std::optional<std::string> usable_content(const json& candidate) {
  if (!candidate.is_object()) return std::nullopt;
  auto it = candidate.find("content");
  if (it == candidate.end() || !it->is_string() || base::trim(it->get<std::string>()).empty()) return std::nullopt;
  // The trim above serves the blank test; the text itself is returned untrimmed.
  return it->get<std::string>();
}

// The problems are added to the original brief each time, not to the last retry's, so feedback
// from earlier rounds does not pile up.
std::string retry_brief(const std::string& folded, const std::vector<std::string>& problems) {
  return folded + "\n\nPreflight found these defect patterns: " + _format_hyperframes_feedback(problems) +
         ". Before answering, audit the root metadata, the timeline registration, a finite duration, repeat bounds, "
         "the variable schema and contrast. Repair every listed issue while keeping the creative structure and the "
         "text, and return complete renderable HTML.";
}

// How many candidates a mode asks for. Both tables must hold the same modes, because
// generate_panel checks a mode against this one and then dereferences its label from the other
// unchecked.
const std::vector<std::pair<std::string, int>> MODE_COUNTS = {{"brainstorm", 3}, {"fine-tune", 1}};
const std::vector<std::pair<std::string, std::string>> MODE_DRAFT_LABELS = {{"brainstorm", "brainstorm-candidate"},
                                                                            {"fine-tune", "fine-tune"}};

// Searches the table in order and returns a pointer into it, or null for an unknown key, which is
// how an unsupported mode is recognised.
template <class T>
const T* lookup(const std::vector<std::pair<std::string, T>>& table, const std::string& key) {
  for (const auto& [k, v] : table)
    if (k == key) return &v;
  return nullptr;
}

// Handles one request from brief to proposal. All candidates are generated before anything is
// stored, so a failure of the assistant leaves neither a draft nor a proposal behind.
void generate_panel(const std::string& project_id, const std::string& project_name, const json& request,
                    const std::string& scene_id, const BrandDirection& brand, const std::string& example,
                    const ProblemTier& tier) {
  std::string mode = text_of(request, "mode");
  if (mode.empty()) mode = "fine-tune";
  const int* count = lookup(MODE_COUNTS, mode);
  // An unsupported mode is not an error: the scene is listed as skipped and the function returns
  // normally, so the caller still counts the request as done.
  if (!count) {
    progress().update(project_id, [&](json& record) { record["skipped"].push_back(scene_id); });
    return;
  }
  const std::string folded = _fold_brief(request);
  // A role whose font is JSON null keeps its name and gets nullopt as its family, so the context
  // builder still learns that the role exists.
  hf::TypographyRoles roles;
  for (auto& [role, family] : brand.typography.items())
    roles.emplace_back(role, family.is_string() ? std::optional<std::string>(family.get<std::string>()) : std::nullopt);
  hf::AssetRules rules;
  for (auto& [role, asset] : brand.asset_rules.items()) rules.emplace_back(role, as_text(asset));
  // Empty lists are passed as nullopt, which tells the builder that there are no brand roles or
  // rules at all.
  const std::string context = hf::build_generate_context(
      brand.design, brand.frame, example, hf::HYPERFRAMES_REFERENCE_CONTEXT, hf::GENERATE_CONTEXT_BUDGET, {},
      roles.empty() ? std::nullopt : std::optional(roles), rules.empty() ? std::nullopt : std::optional(rules));
  const std::string effort = text_of(request, "reasoning_effort");
  auto candidates = _generate_candidates(folded, context, effort.empty() ? std::nullopt : std::optional(effort),
                                         *count, tier);

  // Project "p7" and scene "s1" give "p7-s1". The drafts and the proposal below share this id,
  // which is what ties them together.
  const std::string comp_id = project_id + "-" + scene_id;
  const std::string comp_name = project_name + " \xE2\x80\x94 " + scene_id;
  const std::string brief = base::trim(text_of(request, "brief"));
  json pages = json::array();
  // Each candidate becomes a draft of its own with an index from 0, and its page is also collected
  // for the one proposal that offers them all.
  for (size_t i = 0; i < candidates.size(); ++i) {
    server::hyperframes_drafts_store::create_draft(
        {{"compositionId", comp_id},
         {"compositionName", comp_name},
         {"mode", *lookup(MODE_DRAFT_LABELS, mode)},
         {"brief", brief},
         {"html", candidates[i].html},
         {"contractProblems", candidates[i].problems},
         {"candidateIndex", i},
         {"brandDecisionSnapshot", {{"typography", brand.typography}, {"asset_rules", brand.asset_rules}}}});
    pages.push_back(candidates[i].html);
  }
  server::nimbrel_proposals_store::stage_proposal(
      {{"kind", "hyperframes.block-candidates"},
       {"targetType", "hyperframes-composition"},
       {"targetId", comp_id},
       {"origin", "nimbrel"},
       {"title", "Campaign candidates"},
       {"summary", std::to_string(candidates.size()) + " candidate(s) for: " + brief},
       {"payload", {{"candidates", pages}, {"brief", brief}}}});
}

// Counts matches that do not overlap: "ab" in "abcab" gives 2. `part` must not be empty, since the
// search would then stay at the same position and not end.
size_t count_occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace

// Tries the given brand and then the root brand, and returns the first that resolves. A brand that
// throws is passed over, so a broken brand does not stop a run.
BrandDirection _resolve_brand_direction(const std::optional<std::string>& resolved_brand_id) {
  for (const std::optional<std::string>& id : {resolved_brand_id, std::optional<std::string>(server::ROOT_BRAND_ID)}) {
    if (!id || id->empty()) continue;
    try {
      auto brand = server::hyperframes_store::resolve_hyperframes_brand(*id);
      // An absent font becomes JSON null, so the four roles are present in each resolved brand.
      auto font = [](const std::optional<std::string>& f) { return f ? json(*f) : json(); };
      return {brand.design_content, brand.frame_content,
              json{{"title_font", font(brand.title_font)},
                   {"display_font", font(brand.display_font)},
                   {"body_font", font(brand.body_font)},
                   {"mono_font", font(brand.mono_font)}},
              brand.asset_rules.is_object() ? brand.asset_rules : json::object()};
    } catch (const std::exception&) {
      // The next brand of the chain is tried.
    }
  }
  // Neither brand resolved: the caller gets an empty direction and generation goes on without
  // brand guidance.
  return {};
}

std::string _example_block() {
  const fs::path folder = hf::BLOCKS_DIR() / "compositions";
  // The title card is preferred; the folder is searched just when that page cannot be read.
  if (auto text = base::read_text(folder / "title-card.html")) return *text;
  std::vector<fs::path> pages;
  std::error_code ec;
  // The error_code forms do not throw, so a missing folder leaves the list empty and the result is
  // "".
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".html") pages.push_back(it->path());
  // Folder iteration has no fixed order; sorting makes the same page the example in each run.
  std::sort(pages.begin(), pages.end());
  for (const auto& page : pages)
    if (auto text = base::read_text(page)) return *text;
  return "";
}

// Builds the brief from up to four paragraphs, in a fixed order and with a blank line between
// them. Absent, blank or wrongly typed fields add no paragraph, so a request without usable fields
// gives "".
std::string _fold_brief(const json& request) {
  std::vector<std::string> paragraphs;
  if (auto brief = base::trim(text_of(request, "brief")); !brief.empty()) paragraphs.push_back(brief);
  if (auto canvas = base::trim(text_of(request, "output_resolution")); !canvas.empty())
    paragraphs.push_back("Canvas: " + canvas +
                         " (data-width and data-height on the root element must match it exactly).");
  if (auto vars = request.find("variables"); vars != request.end() && vars->is_object()) {
    std::string copy;
    for (auto& [name, value] : vars->items()) {
      // Null and empty values are left out, and json holds its keys sorted: {"title": "Go", "n":
      // 3, "sub": ""} gives n='3'; title='Go'.
      if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) continue;
      copy += (copy.empty() ? "" : "; ") + name + "='" + as_text(value) + "'";
    }
    if (!copy.empty()) paragraphs.push_back("On-screen copy: " + copy + ".");
  }
  if (auto words = request.find("tag_words"); words != request.end() && words->is_array()) {
    std::string offered;
    // Blank and non-text words are dropped: ["New", " ", 4, "Sale"] gives 'New', 'Sale'.
    for (const auto& word : *words)
      if (word.is_string() && !base::trim(word.get<std::string>()).empty())
        offered += (offered.empty() ? "'" : ", '") + word.get<std::string>() + "'";
    if (!offered.empty())
      paragraphs.push_back("Optional small on-screen label suggestions: " + offered +
                           ". Use them only for small supporting text or tags, never the main heading or body copy; "
                           "skip any that do not fit, and invent your own when none fit.");
  }
  std::string folded;
  for (const auto& p : paragraphs) folded += (folded.empty() ? "" : "\n\n") + p;
  return folded;
}

// Puts a category in front of each problem and joins them with "; ", keeping the order and the
// full text of the problems.
std::string _format_hyperframes_feedback(const std::vector<std::string>& problems) {
  // The order of the rows decides: the first row with a matching text wins. A problem that
  // mentions both "data-duration" and "#root element" is filed as missing_duration. The match is
  // case-sensitive, so the texts here must follow the wording of the checks.
  static const std::vector<std::pair<std::vector<std::string>, std::string>> categories = {
      {{"infinite `repeat"}, "infinite_repeat"},
      {{"timeline key"}, "timeline_id_mismatch"},
      {{"without initializing it"}, "timeline_registry_uninitialized"},
      {{"data-duration", "composition's length"}, "missing_duration"},
      {{"low contrast"}, "contrast"},
      {{"#root element"}, "root_metadata"},
      {{"data-composition-variables"}, "variable_schema"},
      {{"getVariables"}, "variable_runtime_access"},
      {{"never registers"}, "timeline_missing"},
  };
  std::string out;
  for (const auto& problem : problems) {
    std::string category = "other";
    for (const auto& [tests, name] : categories)
      if (std::any_of(tests.begin(), tests.end(), [&](const auto& t) { return problem.find(t) != std::string::npos; })) {
        category = name;
        break;
      }
    out += (out.empty() ? "" : "; ") + category + ": " + problem;
  }
  return out;
}

// Asks for `count` candidates in one call, then improves each usable one by itself. The result may
// hold fewer than `count`, but it is not empty: without a usable candidate the function throws.
std::vector<CandidateResult> _generate_candidates(const std::string& folded_brief, const std::string& context,
                                                  const std::optional<std::string>& reasoning_effort, int count,
                                                  const ProblemTier& problems) {
  namespace client = server::connections::assistant_client;
  const ProblemTier tier = tier_or_full(problems);
  const json answer = client::_engine_generate(folded_brief, context, reasoning_effort, count);
  std::vector<std::string> usable;
  for (const auto& candidate : answer)
    if (auto content = usable_content(candidate)) usable.push_back(*content);
  // The first error text found among the candidates is preferred, since it tells more than the
  // general message.
  if (usable.empty()) {
    for (const auto& candidate : answer)
      if (candidate.is_object() && !text_of(candidate, "error").empty())
        throw std::runtime_error(text_of(candidate, "error"));
    throw std::runtime_error("engine returned no usable candidates");
  }
  std::vector<CandidateResult> results;
  for (const auto& content : usable) {
    CandidateResult best{repaired(content), {}};
    best.problems = tier(best.html);
    // The first answer counts as attempt 1, so a limit of 3 would allow two retries. A page
    // without problems needs none.
    for (int attempts = 1; !best.problems.empty() && attempts < MAX_GENERATE_ATTEMPTS; ++attempts) {
      json retry;
      try {
        retry = client::_engine_generate(retry_brief(folded_brief, best.problems), context, reasoning_effort, 1);
      } catch (const std::exception&) {
        break;  // the candidate keeps its best so far
      }
      // An answer without text ends the retries, as a failed call does; neither costs the
      // candidate it already has.
      if (retry.empty() || !retry[0].is_object()) break;
      const std::string content_text = text_of(retry[0], "content");
      if (content_text.empty()) break;
      CandidateResult next{repaired(content_text), {}};
      next.problems = tier(next.html);
      // A retry must have strictly fewer problems to replace the best one. Going from 4 to 2 keeps
      // the new page and tries again, while 4 to 4 drops it and stops.
      if (next.problems.size() >= best.problems.size()) break;
      best = std::move(next);
    }
    // The best page is kept even with problems left; they travel with it into the draft.
    results.push_back(std::move(best));
  }
  return results;
}

// Runs the requests one after another in the calling thread. Failures of single requests end up in
// the progress record and are not thrown.
void run_campaign_generation(const std::string& project_id, const json& generation_requests,
                             const std::optional<std::string>& resolved_brand_id,
                             const std::optional<std::string>& project_name, const ProblemTier& problems) {
  // Anything but an array counts as no requests, so the record goes from running to done with a
  // total of 0.
  const size_t total = generation_requests.is_array() ? generation_requests.size() : 0;
  progress().start(project_id, {{"status", "running"}, {"done", 0}, {"total", total}});
  const ProblemTier tier = tier_or_full(problems);
  const BrandDirection brand = _resolve_brand_direction(resolved_brand_id);
  const std::string example = _example_block();
  const std::string name = project_name.value_or(project_id);
  for (size_t i = 0; i < total; ++i) {
    const json& request = generation_requests[i];
    // Read outside the try block so that the error entry can name the scene; a request that is no
    // object or has no scene_id is recorded under "".
    const std::string scene_id = request.is_object() && request.contains("scene_id") ? as_text(request["scene_id"]) : "";
    try {
      if (!request.is_object()) throw std::invalid_argument("generation request is not an object");
      generate_panel(project_id, name, request, scene_id, brand, example, tier);
    } catch (const std::exception& e) {
      progress().update(project_id, [&](json& record) {
        record["errors"].push_back({{"scene_id", scene_id}, {"error", e.what()}});
      });
    }
    // Placed after the catch so that failed and skipped requests count as well: three requests
    // with one failure end at 3 of 3.
    progress().update(project_id, [](json& record) { record["done"] = record["done"].get<int64_t>() + 1; });
  }
  // "done" means that the run has ended, not that it succeeded; the errors and skipped lists tell
  // what became of each scene.
  progress().update(project_id, [](json& record) { record["status"] = "done"; });
}

std::optional<json> get_progress(const std::string& project_id) { return progress().get(project_id); }

// Applies the patches to a copy of the draft's page and stores the result as a new draft, after
// checking it afresh. Any patch that does not fit throws before the store is called, so a partly
// patched page is not saved.
ordered_json patch_and_restage_draft(const std::string& draft_id,
                                     const std::vector<std::pair<std::string, std::string>>& patches,
                                     const std::string& note, const ProblemTier& problems) {
  auto draft = server::hyperframes_drafts_store::get_draft(draft_id);
  if (!draft) throw std::invalid_argument("Draft '" + draft_id + "' not found");
  std::string html = draft->contains("html") && (*draft)["html"].is_string() ? (*draft)["html"].get<std::string>() : "";
  // Each patch is searched for in the page as the earlier ones left it, so a later patch may
  // target text that an earlier one put in, and their order matters.
  for (const auto& [old_text, new_text] : patches) {
    // An empty text is counted as 0 here, which rejects it as not found and keeps it away from
    // count_occurrences.
    const size_t occurrences = old_text.empty() ? 0 : count_occurrences(html, old_text);
    if (occurrences == 0)
      throw std::invalid_argument("Patch text not found in draft '" + draft_id + "': '" + old_text + "'");
    if (occurrences > 1)
      throw std::invalid_argument("Patch text is ambiguous (" + std::to_string(occurrences) +
                                  " occurrences) in draft '" + draft_id + "': '" + old_text + "'");
    // There is exactly one match at this point, so find() cannot hit the wrong place.
    html.replace(html.find(old_text), old_text.size(), new_text);
  }
  const std::string comp_id = draft->value("compositionId", "");
  const std::string comp_name = draft->value("compositionName", "");
  return server::hyperframes_drafts_store::create_draft({{"compositionId", comp_id},
                                                 {"compositionName", comp_name.empty() ? comp_id : comp_name},
                                                 {"mode", "fine-tune"},
                                                 {"brief", note.empty() ? "Patched from " + draft_id : note},
                                                 {"html", html},
                                                 {"contractProblems", tier_or_full(problems)(html)},
                                                 {"candidateIndex", 0}});
}

}  // namespace jobs::campaign::campaign_generate
