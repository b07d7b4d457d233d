/*
 * Answers two generation calls with repeatable fixture text. handle() picks the route and parses
 * the body, then generate() builds block pages or line rewrites, and rewrite() fits a narration
 * text to a length. Nothing is kept between calls: besides the request, only `options` shapes an
 * answer, and with_extra() applies the last of these just before sending. A malformed call ends in
 * refuse() with 422.
 */
#include "peer_assistant.h"

#include <cstring>
#include <regex>

#include "peer_tools.h"

namespace standins {
namespace {

using nlohmann::json;

// fixture_page() edits this page by searching for exact text: the word HEADLINE, and the duration,
// width and height attributes with their leading space. If that text is reworded here, the search
// finds nothing and the page goes out unedited.
const char* const CLEAN_PAGE = R"html(<!doctype html>
<html data-composition-variables='[{"id":"headline","type":"string","label":"Headline","default":"HEADLINE"}]'>
<head>
<style>
@import url('https://fonts.googleapis.com/css2?family=Inter:wght@100..900&display=swap');
body { margin: 0; background: #0b1020; }
h1 { font-family: 'Inter', sans-serif; color: #ffffff; background: #0b1020; font-size: 96px; }
</style>
</head>
<body>
<div id="root" data-composition-id="standin-card" data-width="1920" data-height="1080" data-start="0" data-duration="6">
  <h1 id="title"></h1>
</div>
<script>
  const v = window.__hyperframes.getVariables();
  document.getElementById("title").textContent = v.headline;
  const tl = gsap.timeline({ paused: true });
  tl.to("#title", { opacity: 1, duration: 1 }, 0);
  window.__timelines = window.__timelines || {};
  window.__timelines["standin-card"] = tl;
</script>
</body>
</html>
)html";

std::string replaced(std::string page, const std::string& from, const std::string& to) {
  size_t at = page.find(from);
  if (at != std::string::npos) page.replace(at, from.size(), to);
  return page;
}

bool is_text(const json& body, const char* key) { return body.contains(key) && body[key].is_string(); }
bool is_number(const json& body, const char* key) { return body.contains(key) && body[key].is_number(); }

void refuse(httplib::Response& res, const std::string& what) { send_json(res, {{"detail", what}}, 422); }

// Members of "extra" replace those of the same name. The padding goes in last, so a positive
// "pad_bytes" wins over a "padding" in "extra".
json with_extra(json answer, const json& options) {
  if (options.contains("extra") && options["extra"].is_object())
    for (auto& [k, v] : options["extra"].items()) answer[k] = v;
  if (auto pad = options.value("pad_bytes", 0L); pad > 0) answer["padding"] = std::string(static_cast<size_t>(pad), 'p');
  return answer;
}

// The brief's line after "Original line:".
std::string original_line(const std::string& brief) {
  const std::string marker = "Original line:\n";
  // The last marker counts, and all text after it is taken, further lines included. A brief
  // without one is used whole.
  size_t at = brief.rfind(marker);
  return at == std::string::npos ? brief : brief.substr(at + marker.size());
}

// UTF-8 code points of `text`, cut or padded to `count`.
std::string fit_to(const std::string& text, size_t count) {
  std::vector<std::string> chars;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0xE2 starts three bytes, so an em dash is
    // one entry and is not cut in half.
    if (c >= 0xF0) n = 4; else if (c >= 0xE0) n = 3; else if (c >= 0xC0) n = 2;
    chars.push_back(text.substr(i, n));
    i += n;
  }
  const std::string pad = " And there is more to it.";
  // Adds the whole pad each time and lets resize() trim the excess: 10 characters fitted to 20
  // grow to 35, then lose 15.
  while (chars.size() < count)
    for (char c : pad) chars.push_back(std::string(1, c));
  chars.resize(count);
  std::string out;
  for (auto& c : chars) out += c;
  return out;
}

// The line as a person would say it: its formal pairs contracted. A line
// without any comes back unchanged.
std::string contracted(std::string line) {
  static const std::pair<const char*, const char*> pairs[] = {
      {"It is ", "It's "}, {"it is ", "it's "}, {"You will ", "You'll "}, {"you will ", "you'll "},
      {"do not ", "don't "}, {"Do not ", "Don't "}, {"We are ", "We're "}, {"we are ", "we're "},
      {"You are ", "You're "}, {"you are ", "you're "}, {"cannot ", "can't "}};
  // The search resumes after the replacement. Each pair ends in a space, so "it is." at the end of
  // a sentence stays.
  for (const auto& [from, to] : pairs)
    for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + std::strlen(to)))
      line.replace(at, std::strlen(from), to);
  return line;
}

void generate(const json& body, httplib::Response& res, const json& options) {
  // contains() must come before each [] here, because reading a missing key of a const json object
  // is undefined.
  if (!is_text(body, "brief") || !is_text(body, "context") || !body.contains("count") ||
      !body["count"].is_number_integer() || body["count"].get<int>() < 1 || !is_text(body, "taskClass") ||
      !body.contains("thinkingEnabled") || body["thinkingEnabled"] != false)
    return refuse(res, "expected brief, context, thinkingEnabled false, count >= 1 and taskClass");
  if (body.contains("reasoningEffort") && (!body["reasoningEffort"].is_string() || body["reasoningEffort"] == ""))
    return refuse(res, "reasoningEffort must be non-empty text when sent");
  const int count = body["count"].get<int>();
  json candidates = json::array();
  if (body["taskClass"] == "copy_naturalization") {
    // The first candidate is the plain rewrite; the other two each break
    // one rule (a lost number, or an em dash), so ranking has work to do.
    std::string rewrite = contracted(original_line(body["brief"].get<std::string>()));
    // "You will save 20% today." is contracted to "You'll save 20% today.", and this candidate
    // becomes "You'll save today.". A line without a number gets a tail instead, so that it still
    // differs from the rewrite. `count` does not matter here: three candidates are sent.
    std::string without_number = std::regex_replace(rewrite, std::regex(R"(\s*\b\d[\d,.]*%?)"), "",
                                                    std::regex_constants::format_first_only);
    if (without_number == rewrite) without_number += " That's it.";
    std::string dashed = rewrite + " \xE2\x80\x94 simple as that.";
    for (const auto& text : {rewrite, without_number, dashed}) candidates.push_back({{"content", text}});
  } else if (body["taskClass"] == "hyperframes_generation") {
    json pages = options.contains("pages") && options["pages"].is_array() && !options["pages"].empty()
                     ? options["pages"]
                     : json::array({"clean", "prose", "fence"});
    // The list of kinds wraps round: with the default three and a count of 4, the last candidate
    // is "clean" again, with its own headline.
    for (int i = 0; i < count; ++i)
      candidates.push_back({{"content", AssistantEngine::fixture_page(pages[i % pages.size()].get<std::string>(), i)}});
  } else {
    return refuse(res, "unknown taskClass");
  }
  send_json(res, with_extra({{"candidates", candidates}}, options));
}

void rewrite(const json& body, httplib::Response& res, const json& options) {
  if (!is_text(body, "text") || !is_text(body, "mode") || (body["mode"] != "expand" && body["mode"] != "shrink") ||
      !is_number(body, "visualSeconds") || !is_number(body, "secondsPerChar") ||
      body["secondsPerChar"].get<double>() <= 0 || !body.contains("requiredFacts") ||
      !body["requiredFacts"].is_array() || !is_text(body, "context") || !is_text(body, "kind"))
    return refuse(res, "expected text, mode, visualSeconds, secondsPerChar, requiredFacts, context and kind");
  if (body.contains("speed") && !body["speed"].is_number()) return refuse(res, "speed must be a number when sent");
  const double per_char = body["secondsPerChar"].get<double>();
  // Rounds down, so the text does not outlast the picture: 5 seconds at 0.068 per character give
  // 73 characters, estimated at 4.964 seconds. The length alone decides between cutting and
  // padding; `mode` is only checked.
  const size_t target = static_cast<size_t>(body["visualSeconds"].get<double>() / per_char);
  std::string text = fit_to(body["text"].get<std::string>(), target);
  json answer = {{"text", text},
                 {"estimatedSeconds", static_cast<double>(target) * per_char},
                 {"inBand", options.value("in_band", true)},
                 {"generatedBy", "standin:assistant"},
                 {"attempts", 1}};
  // Runs before with_extra(), so "extra" can put back a member under an omitted name with another
  // value.
  if (options.contains("omit") && options["omit"].is_array())
    for (const auto& key : options["omit"])
      if (key.is_string()) answer.erase(key.get<std::string>());
  send_json(res, with_extra(answer, options));
}

}  // namespace

std::string AssistantEngine::fixture_page(const std::string& kind, int index) {
  std::string page = replaced(CLEAN_PAGE, "HEADLINE", "Candidate " + std::to_string(index));
  if (kind == "prose") return "Here is the block you asked for.\n\n" + page + "\nIt renders as a title card.\n";
  if (kind == "fence") return "```html\n" + page + "```\n";
  if (kind.rfind("problems-", 0) == 0) {
    // The digits start after the nine characters of "problems-". The removals add up: "problems-2"
    // loses the duration and the width.
    int n = std::atoi(kind.c_str() + 9);
    if (n >= 1) page = replaced(page, " data-duration=\"6\"", "");
    if (n >= 2) page = replaced(page, " data-width=\"1920\"", "");
    if (n >= 3) page = replaced(page, " data-height=\"1080\"", "");
  }
  return page;
}

bool AssistantEngine::handle(const httplib::Request& req, httplib::Response& res, const json& options) {
  if (req.path == "/health") {
    send_json(res, {{"healthy", true}, {"version", "0.0.0-standin"}, {"protocol", 1}});
    return true;
  }
  // False tells the caller to try its other answers. Once a route matches, the result is true even
  // for a refusal, so the 422 is not overwritten.
  if (req.method != "POST" || (req.path != "/v1/generate/content/batch" && req.path != "/v1/narration/rewrite"))
    return false;
  // With exceptions off, bad JSON gives a discarded value, which fails the object check below.
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) {
    refuse(res, "expected a JSON object");
    return true;
  }
  if (req.path == "/v1/generate/content/batch") generate(body, res, options);
  else rewrite(body, res, options);
  return true;
}

}  // namespace standins
