#include "marketing/hyperframes/gsap_loader.h"

#include <algorithm>

#include "base/text.h"
#include "marketing/hyperframes/page_scan.h"

namespace marketing::hyperframes {

namespace {

std::string loader_url_under(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base + "/npm/gsap@" + GSAP_VERSION + "/dist/gsap.min.js";
}

// The text between `lead` and the next `end` on the last line that holds
// both; empty when none does.
std::string text_between(const std::vector<std::string>& lines, const std::string& lead, const std::string& end) {
  std::string found;
  for (const auto& line : lines) {
    const auto at = line.find(lead);
    if (at == std::string::npos) continue;
    const auto stop = line.find(end, at + lead.size());
    if (stop != std::string::npos) found = line.substr(at + lead.size(), stop - at - lead.size());
  }
  return found;
}

}  // namespace

std::string gsap_loader_url(const base::env::Lookup& env) {
  return loader_url_under(base::env::non_blank(env, "QUORVANE_GSAP_CDN_BASE").value_or(DEFAULT_GSAP_CDN_BASE));
}

std::string gsap_loader_element(const base::env::Lookup& env) {
  return "<script src=\"" + gsap_loader_url(env) + "\" integrity=\"" + GSAP_INTEGRITY +
         "\" crossorigin=\"anonymous\"></script>";
}

std::map<std::string, std::filesystem::path> gsap_local_answers(const base::env::Lookup& env) {
  std::map<std::string, std::filesystem::path> answers;
  auto modules = base::env::non_blank(env, "QUORVANE_BROWSER_MODULES");
  if (!modules) return answers;
  const std::filesystem::path copy = std::filesystem::path(*modules) / "gsap" / "dist" / "gsap.min.js";
  answers[gsap_loader_url(env)] = copy;
  answers[loader_url_under(DEFAULT_GSAP_CDN_BASE)] = copy;
  return answers;
}

std::string insert_before_head_close(std::string page, const std::string& text) {
  static const base::Regex head_close = scan::compile(R"(</head\s*>)", true);
  scan::Utf8Text utf8(page);
  // Offsets of the repaired copy match the page's as long as no byte was
  // replaced before the match; a page with invalid bytes gets its insertion
  // at the start instead.
  std::optional<base::RegexMatch> close;
  if (utf8.view().data() == page.data()) close = scan::search(head_close, utf8.view());
  page.insert(close ? close->begin() : 0, text);
  return page;
}

std::string add_gsap_loader_when_used(std::string page, const base::env::Lookup& env) {
  static const base::Regex gsap_script = scan::compile(R"(<script\b[^>]*\bsrc\s*=\s*["']?[^"'>]*gsap)", true);
  if (page.find("gsap.") == std::string::npos) return page;
  scan::Utf8Text utf8(page);
  if (scan::search(gsap_script, utf8.view())) return page;
  return insert_before_head_close(std::move(page), gsap_loader_element(env));
}

std::string unloaded_library_sentence(const std::string& from) {
  return "The animation library (GSAP) could not be loaded from " + from;
}

std::optional<std::string> unloaded_script_failure(const std::vector<std::string>& lines) {
  // The command line's warning code for a composition whose timeline never
  // registered because a script resource failed to load.
  const bool failed = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("sub_timeline_script_failure") != std::string::npos;
  });
  if (!failed) return std::nullopt;
  // Its own list of the failed addresses, "failed to load (a, b) — ...";
  // else the addresses whose download it gave up before the render.
  std::string from = text_between(lines, "script resource(s) failed to load (", ") \u2014");
  if (from.empty()) from = text_between(lines, "Failed to download CDN script: ", " \u2014");
  const std::string named = from.empty() ? std::string("an address the page names") : from;
  const std::string head = base::ascii_lower(from).find("gsap") != std::string::npos || from.empty()
                               ? unloaded_library_sentence(named)
                               : "A script the page needs could not be loaded from " + named;
  return head + ", so the render would show a still picture without its animation; no video was kept. "
                "Check the network connection and render again.";
}

}  // namespace marketing::hyperframes
