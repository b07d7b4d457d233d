#include "marketing/hyperframes/gsap_loader.h"

#include "marketing/hyperframes/page_scan.h"

namespace marketing::hyperframes {

namespace {

std::string loader_url_under(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base + "/npm/gsap@" + GSAP_VERSION + "/dist/gsap.min.js";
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

}  // namespace marketing::hyperframes
