/*
 * Asks the engine for rewrites of a line, picks one by fixed rules and keeps a reviewable record
 * in the database. naturalize_lines sends a brief per line, puts each answer through
 * validate_candidate and ranks those without an error; it writes nothing, so the result lasts only
 * if the caller hands it to persist_revisions. The listing and review functions then work on the
 * stored rows, and review_summary reduces their review states to one ready flag. The patterns are
 * compiled on first use and only read afterwards.
 */
#include "server/copy_naturalization.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <tuple>

#include "base/hashing.h"
#include "base/regex.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "base/time_text.h"
#include "marketing/hyperframes/generate_context.h"
#include "server/connections/assistant_client.h"
#include "server/db.h"

namespace server::copy_naturalization {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using marketing::hyperframes::code_point_length;

// Matches whole words with exact case: "Kelvora's" holds the fact "Kelvora", while "Kelvoras" and
// "kelvora" hold none.
const base::Regex& product_pattern() {
  static const base::Regex pattern(
      R"((?<!\w)(?:Faldune|Lumetrax|Zembrit|Ostrevan|Quorvane|Pellowin|Kelvora|HyperFrames|Nimbrel)(?!\w))",
      {.ucp = true, .tolerate_invalid_utf = true});
  return pattern;
}

// A digit at the start of a word, through digits, commas and full stops, to
// the end of the word; a trailing comma or full stop is punctuation, a "%"
// belongs to the number, and a digit glued to letters ("4k") is none.
const base::Regex& number_pattern() {
  // The lookahead sits only on the branch without "%", so "20%" is taken whole. The optional group
  // must end in a digit, so "1,200.50," gives "1,200.50".
  static const base::Regex pattern(R"((?<!\w)\d(?:[\d,.]*\d)?(?:%|(?!\w)))",
                                   {.ucp = true, .tolerate_invalid_utf = true});
  return pattern;
}

// A host name ("example.com", also "3.5" or "e.g"), or one label read aloud
// with " dot " ("example dot com").
const base::Regex& url_pattern() {
  // A scheme or path stays outside the match, because colon and slash are not label characters.
  // Decimals overlap with number_pattern: "99.9%" gives "99.9" here and "99.9%" there. The shorter
  // text lies within the longer, so it asks nothing more of a rewrite.
  static const base::Regex pattern(
      R"((?<![\w.-])(?:[a-z0-9-]+(?:\.[a-z0-9-]+)+(?![\w-])|[a-z0-9-]+ dot [a-z]{2,}(?!\w)))",
      {.caseless = true, .ucp = true, .tolerate_invalid_utf = true});
  return pattern;
}

// The two pointers are stored without copying the text, so they need strings that outlive the
// static rule list, as literals do.
struct StyleRule {
  const char* code;
  const char* message;
  base::Regex pattern;
};

// Word edges by Unicode classes, so "transformation", "unlocked" and
// "helpful" stay clear; only the ASCII apostrophe and three full stops count.
const std::vector<StyleRule>& style_rules() {
  // The order of entries is the order of the findings. A rule added here also affects ranking at
  // once, since naturalize_lines counts each match as a warning.
  static const std::vector<StyleRule> rules = [] {
    const base::RegexFlags words{.caseless = true, .ucp = true, .tolerate_invalid_utf = true};
    std::vector<StyleRule> out;
    // En dash, horizontal bar and a run of two or more hyphens count too; the single hyphen in
    // "well-known" does not.
    out.push_back({"em_dash", "Use an em dash only for a genuine interruption or aside.",
                   base::Regex("[\u2014\u2013\u2015]|-{2,}", {.ucp = true, .tolerate_invalid_utf = true})});
    out.push_back({"ellipsis", "Use ellipses only for an intentional spoken hesitation.",
                   base::Regex(R"(\.{3})", {.tolerate_invalid_utf = true})});
    out.push_back({"generic_marketing_language", "Prefer a concrete product action or result.",
                   base::Regex(R"((?<!\w)(?:seamless|powerful|unlock|revolutionize|revolutionary|transform|transforms)"
                               R"(|robust|elevate|delve|leverage|game-changing|game changing|in today's world)(?!\w))",
                               words)});
    // The gap crosses line breaks and sentence ends, so "not just fast. It is cheap, but small"
    // matches.
    out.push_back({"not_just_but", "Avoid formulaic contrast constructions.",
                   base::Regex(R"((?<!\w)not just(?!\w)[\s\S]*?(?<!\w)but(?!\w))", words)});
    out.push_back({"vague_product_language", "Name the concrete action or result instead of a vague benefit.",
                   base::Regex(R"((?<!\w)(?:streamline|experience|feel|empower|harness|helps|help)(?!\w))", words)});
    return out;
  }();
  return rules;
}

// Later code acts on the severity text: "error" bars a candidate, "warn" only lowers its rank.
Finding finding(const char* code, const char* severity, const std::string& message) {
  ordered_json f;
  f["code"] = code;
  f["severity"] = severity;
  f["message"] = message;
  return f;
}

bool is_blank(const std::string& text) { return base::trim(text).empty(); }

// Gives an empty string for a non-object, an absent key or a value of another type, so a malformed
// line or answer ends up in the blank-text checks instead of throwing.
std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Reads through the const operator[], which requires the key to exist, so pass only findings built
// by finding().
size_t count_severity(const std::vector<Finding>& findings, const char* severity) {
  return static_cast<size_t>(std::count_if(findings.begin(), findings.end(),
                                           [&](const Finding& f) { return f["severity"] == severity; }));
}

// validate_candidate checks the request to keep facts afterwards, through required_facts; the
// requests on voice and rhythm rest with the model, and style warnings only influence the choice.
const char* const INSTRUCTION =
    "Rewrite the machine-written voice-over line below so that it reads as if an experienced human copywriter "
    "had written it for a person to speak aloud. Keep every fact, product name, number, URL, claim and call to "
    "action exactly as it is. Use concrete verbs, contractions, a varied sentence rhythm and ordinary "
    "punctuation. Do not add new facts, hype or deliberate errors, do not use tricks meant to fool AI-text "
    "detectors, and avoid stock AI-marketing phrasing and formulaic contrasts.";

// Nothing later strips markup from an answer; tags would count towards its length and land in the
// applied text.
const char* const CONTEXT =
    "Only voice-over copy is wanted; write each candidate as plain text, not HTML or Markdown.";

// Gives the engine call the BatchGenerate shape, so naturalize_lines treats it like a function
// passed in by the caller.
BatchGenerate engine_batch() {
  return [](const std::string& brief, const std::string& context, const std::optional<std::string>& effort, int count,
            const std::string& task_class) {
    return connections::assistant_client::_engine_generate(brief, context, effort, count, task_class);
  };
}

// init_db brings the tables into being or up to date before the first query. For a file this
// process has already verified it skips the creation script, so it can run on each open.
base::Connection open_db() {
  auto db = get_db();
  init_db(db);
  return db;
}

// The false turns parse exceptions off: damaged text becomes an empty list, and one bad row does
// not stop a whole listing. Valid JSON of another type is passed on as it is.
json decoded(const std::optional<std::string>& text) {
  if (!text) return json::array();
  json value = json::parse(*text, nullptr, false);
  return value.is_discarded() ? json::array() : value;
}

// Columns are read by name, so columns added by an upgrade do not disturb it. decoded() parses
// into plain json, which sorts object keys: a candidate stored as text, findings, ok comes back as
// findings, ok, text. A NULL project, note or review time stays null, while the other columns get
// a default.
ordered_json stored_form(const base::Row& row) {
  ordered_json out;
  out["id"] = row.text("id").value_or("");
  out["projectId"] = row.text("project_id") ? ordered_json(*row.text("project_id")) : ordered_json(nullptr);
  out["runId"] = row.text("run_id").value_or("");
  out["lineId"] = row.text("line_id").value_or("");
  out["originalText"] = row.text("original_text").value_or("");
  out["appliedText"] = row.text("applied_text").value_or("");
  out["candidates"] = decoded(row.text("candidates_json"));
  out["protectedFacts"] = decoded(row.text("protected_facts_json"));
  out["findings"] = decoded(row.text("findings_json"));
  out["status"] = row.text("status").value_or("applied");
  out["reviewStatus"] = row.text("review_status").value_or("unreviewed");
  out["reviewNote"] = row.text("review_note") ? ordered_json(*row.text("review_note")) : ordered_json(nullptr);
  out["reviewedAt"] = row.integer("reviewed_at") ? ordered_json(*row.integer("reviewed_at")) : ordered_json(nullptr);
  return out;
}

// A list member as JSON text; an absent one as "[]".
std::string list_text(const ordered_json& revision, const char* key) {
  auto it = revision.find(key);
  // dump() throws on text that is not valid UTF-8, which makes persist_revisions fail as a whole.
  return it == revision.end() || it->is_null() ? "[]" : it->dump();
}

// A text member, or NULL (which the table refuses) when it is not text.
std::optional<std::string> text_or_null(const ordered_json& revision, const char* key) {
  auto it = revision.find(key);
  if (it == revision.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Runs the three patterns one after another over the whole text. "Try Kelvora 3.5 at example.com"
// gives "Kelvora", "3.5", "example.com": the number and URL patterns both find "3.5", and the
// second find is discarded. Comparison is exact, so "Example.com" and "example.com" are two facts.
std::vector<std::string> required_facts(const std::string& text) {
  std::vector<std::string> facts;
  for (const auto* pattern : {&product_pattern(), &number_pattern(), &url_pattern()})
    for (const auto& match : pattern->find_all(text)) {
      std::string fact = text.substr(match.begin(), match.end() - match.begin());
      if (std::find(facts.begin(), facts.end(), fact) == facts.end()) facts.push_back(std::move(fact));
    }
  return facts;
}

std::vector<Finding> style_findings(const std::string& text) {
  std::vector<Finding> out;
  for (const auto& rule : style_rules())
    if (rule.pattern.search(text)) out.push_back(finding(rule.code, "warn", rule.message));
  return out;
}

// Goes through all checks even after a failure, so the findings list each reason for a refusal.
// Facts are sought byte for byte: "20%" rewritten as "twenty percent" is an error, while moving it
// within the sentence is not. Style warnings look at the candidate alone, even where the original
// has the same wording.
CandidateValidation validate_candidate(const std::string& original, const std::string& candidate) {
  CandidateValidation v;
  v.findings = style_findings(candidate);
  for (const auto& fact : required_facts(original))
    if (candidate.find(fact) == std::string::npos)
      v.findings.push_back(finding("protected_fact_changed", "error", "Protected fact missing or changed: " + fact));
  if (is_blank(candidate)) v.findings.push_back(finding("empty_candidate", "error", "Candidate is empty."));
  const double original_length = static_cast<double>(code_point_length(original));
  // The two bounds meet at 200 code points. An original of 100 allows 260 through the fixed
  // allowance, one of 300 allows 540 through the factor. There is no lower bound; shortness only
  // counts in the ranking.
  const double limit = std::max(original_length * 1.8, original_length + 160.0);
  if (static_cast<double>(code_point_length(candidate)) > limit)
    v.findings.push_back(finding("length_drift", "error", "Candidate is too much longer than the source line."));
  v.ok = count_severity(v.findings, "error") == 0;
  return v;
}

// Trimming comes first, so a voice made of spaces also falls back to the default. The line itself
// goes in untrimmed.
std::string naturalization_brief(const std::string& line, const std::optional<std::string>& brand_voice) {
  std::string voice = brand_voice ? base::trim(*brand_voice) : std::string();
  if (voice.empty()) voice = DEFAULT_BRAND_VOICE;
  return std::string(INSTRUCTION) + "\n\nBrand voice: " + voice + "\n\nOriginal line:\n" + line;
}

// Fills in a complete pass-through revision first and then overwrites what the answer changes, so
// the keys are the same whether or not the engine was asked. Calls run one after another, and an
// exception also discards the revisions already built.
std::vector<ordered_json> naturalize_lines(const json& lines, const std::optional<std::string>& brand_voice,
                                           const std::optional<std::string>& reasoning_effort,
                                           const BatchGenerate& generate) {
  // Both branches yield a temporary, here a copy of `generate`; the const reference keeps it alive
  // until the function returns.
  const BatchGenerate& call = generate ? generate : engine_batch();
  std::vector<ordered_json> revisions;
  if (!lines.is_array()) return revisions;
  for (const auto& line : lines) {
    const std::string original = text_member(line, "text");
    ordered_json revision;
    revision["id"] = text_member(line, "id");
    revision["original_text"] = original;
    revision["applied_text"] = original;
    revision["changed"] = false;
    revision["candidates"] = json::array();
    revision["protected_facts"] = required_facts(original);
    revision["findings"] = json::array();
    if (text_member(line, "source") != "ai_generated" || is_blank(original)) {
      revisions.push_back(std::move(revision));
      continue;
    }
    const json answer = call(naturalization_brief(original, brand_voice), CONTEXT, reasoning_effort,
                             CANDIDATE_COUNT, TASK_CLASS);
    ordered_json rows = ordered_json::array();
    // Scores compare left to right: errors, warnings, distance in length. Only candidates without
    // errors are scored, so the first part is 0 and warnings decide. For an original of 80 code
    // points, rewrites with 1 warning and length 80, none and 95, none and 70 score (0,1,0),
    // (0,0,15), (0,0,10); the third wins.
    std::optional<std::tuple<size_t, size_t, size_t>> best_score;
    std::optional<size_t> best;
    const size_t original_length = code_point_length(original);
    // An answer that is not an array counts as no candidates. Its size is not compared with
    // CANDIDATE_COUNT; each row present is judged.
    for (const auto& candidate : answer.is_array() ? answer : json::array()) {
      // The trimmed text is what gets checked, stored and applied. A row without text content
      // becomes "" and is refused as empty.
      const std::string text = base::trim(text_member(candidate, "content"));
      CandidateValidation v = validate_candidate(original, text);
      ordered_json row;
      row["text"] = text;
      row["findings"] = v.findings;
      row["ok"] = v.ok;
      if (v.ok) {
        const size_t length = code_point_length(text);
        // The lengths are unsigned, so the smaller is subtracted from the larger; a plain
        // difference would wrap to a huge value.
        auto score = std::make_tuple(count_severity(v.findings, "error"), count_severity(v.findings, "warn"),
                                     length > original_length ? length - original_length : original_length - length);
        if (!best_score || score < *best_score) {  // strict: the earliest row wins a tie
          best_score = score;
          // The size before the push below is the index this row will get, so this must stay ahead
          // of push_back.
          best = rows.size();
        }
      }
      // Refused rows are kept too, with their findings, so a reader can see why they lost.
      rows.push_back(std::move(row));
    }
    revision["candidates"] = rows;
    if (best) {
      revision["applied_text"] = rows[*best]["text"];
      revision["findings"] = rows[*best]["findings"];
    } else {
      // Sums up the refusals in one warning, also when the answer held no rows; the separate
      // reasons stay under "candidates".
      revision["findings"] = ordered_json::array({finding("no_valid_candidate", "warn", "Original copy retained.")});
    }
    // A winner identical to the original leaves this false, so having a winner does not by itself
    // mean a change.
    revision["changed"] = revision["applied_text"] != revision["original_text"];
    revisions.push_back(std::move(revision));
  }
  return revisions;
}

// Writes each revision it is given, changed or not, with a fixed source and status; choosing which
// ones belong in the table is up to the caller.
std::vector<ordered_json> persist_revisions(const std::string& project_id, const std::vector<ordered_json>& revisions,
                                            const std::optional<std::string>& run_id) {
  const std::string run = run_id && !run_id->empty() ? *run_id : base::uuid4_hex();
  const int64_t created_at = base::epoch_ms();
  std::vector<ordered_json> stored;
  auto db = open_db();
  // Immediate mode takes the write lock at the start, so a competing writer is met before the
  // first insert, not halfway through.
  base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    for (const auto& revision : revisions) {
      const std::string revision_id = base::uuid4_hex();
      c.execute(
          "INSERT INTO copy_naturalization_revisions (id, project_id, run_id, line_id, source, original_text, "
          "applied_text, candidates_json, protected_facts_json, findings_json, status, created_at) "
          "VALUES (?, ?, ?, ?, 'ai_generated', ?, ?, ?, ?, ?, 'applied', ?)",
          {revision_id, project_id, run, text_or_null(revision, "id"), text_or_null(revision, "original_text"),
           text_or_null(revision, "applied_text"), list_text(revision, "candidates"),
           list_text(revision, "protected_facts"), list_text(revision, "findings"), created_at});
      // In this result "id" is still the line's id, whereas in stored_form() "id" is the
      // revision's. Pass "revision_id" from here to get_revision or review_revision.
      ordered_json out = revision;
      out["revision_id"] = revision_id;
      out["line_id"] = revision.value("id", ordered_json(nullptr));
      out["run_id"] = run;
      stored.push_back(std::move(out));
    }
  });
  return stored;
}

std::vector<ordered_json> list_revisions(const std::string& project_id, const std::optional<std::string>& line_id) {
  auto db = open_db();
  // Rows of one call share their time; the later insert lists first.
  const bool one_line = line_id && !line_id->empty();
  std::string sql = "SELECT * FROM copy_naturalization_revisions WHERE project_id = ?";
  base::SqlParams params{project_id};
  // The condition and its parameter are added together, which keeps placeholders and values in
  // step.
  if (one_line) {
    sql += " AND line_id = ?";
    params.emplace_back(*line_id);
  }
  sql += " ORDER BY created_at DESC, rowid DESC";
  std::vector<ordered_json> out;
  for (const auto& row : db.query(sql, params)) out.push_back(stored_form(row));
  return out;
}

// Reads and decodes the project's whole list to find one row, so its cost grows with the number of
// revisions. The loop variable is a reference, so without the move the return would copy.
std::optional<ordered_json> get_revision(const std::string& project_id, const std::string& revision_id) {
  for (auto& revision : list_revisions(project_id))
    if (revision["id"] == revision_id) return std::move(revision);
  return std::nullopt;
}

// A new review overwrites the earlier one, and an absent note clears the old note. The applied
// text stays untouched, even for "edited".
std::optional<ordered_json> review_revision(const std::string& project_id, const std::string& revision_id,
                                            const std::string& review_status,
                                            const std::optional<std::string>& review_note) {
  if (review_status != "accepted" && review_status != "rejected" && review_status != "edited")
    throw std::invalid_argument(REVIEW_STATUS_ERROR);
  auto db = open_db();
  // Matching on the project as well means that an id belonging to another project changes nothing.
  const int changed = db.execute(
      "UPDATE copy_naturalization_revisions SET review_status = ?, review_note = ?, reviewed_at = ? "
      "WHERE project_id = ? AND id = ?",
      {review_status, review_note, base::epoch_ms(), project_id, revision_id});
  if (changed == 0) return std::nullopt;
  auto row = db.query_one("SELECT * FROM copy_naturalization_revisions WHERE project_id = ? AND id = ?",
                          {project_id, revision_id});
  // The update and this read share no transaction, so the row may have been deleted in between.
  if (!row) return std::nullopt;
  return stored_form(*row);
}

// With 2 accepted, 1 rejected and 1 unreviewed, reviewed is 3, the rate 2/3, and the reason says
// that 2 still need acceptance. Older revisions of a line count as much as its latest.
ordered_json review_summary(const std::string& project_id) {
  int64_t total = 0;
  std::map<std::string, int64_t> by_status;
  {
    auto db = open_db();
    for (const auto& row : db.query(
             "SELECT review_status, COUNT(*) AS n FROM copy_naturalization_revisions WHERE project_id = ? "
             "GROUP BY review_status",
             {project_id})) {
      const int64_t n = row.integer("n").value_or(0);
      by_status[row.text("review_status").value_or("")] += n;
      total += n;
    }
  }
  auto count = [&](const char* status) {
    auto it = by_status.find(status);
    return it == by_status.end() ? int64_t{0} : it->second;
  };
  const int64_t unreviewed = count("unreviewed");
  const int64_t accepted = count("accepted");
  const int64_t reviewed = total - unreviewed;
  // The total must be above zero, or a project without revisions would pass as fully accepted.
  // Rejected and edited revisions hold the gate until they are reviewed again as accepted.
  const bool ready = total > 0 && accepted == total;
  std::string reason;
  if (total == 0) reason = "No naturalization revisions exist.";
  else if (ready) reason = "Every naturalization revision is accepted.";
  else reason = std::to_string(total - accepted) + " revision(s) still need acceptance.";
  ordered_json summary;
  summary["total"] = total;
  summary["reviewed"] = reviewed;
  summary["unreviewed"] = unreviewed;
  summary["accepted"] = accepted;
  summary["rejected"] = count("rejected");
  summary["edited"] = count("edited");
  summary["acceptanceRate"] =
      reviewed > 0 ? ordered_json(static_cast<double>(accepted) / static_cast<double>(reviewed)) : ordered_json(nullptr);
  summary["readyForRollout"] = ready;
  summary["gateReason"] = reason;
  return summary;
}

}  // namespace server::copy_naturalization
