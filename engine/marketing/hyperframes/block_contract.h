#pragma once
// The block contract: whether a page can be initialised and rendered, judged
// from its text alone, and the two repairs that belong to it. Problems are
// fixed English texts: the assistant engine sorts them by their substrings.
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace marketing::hyperframes {

// The families the renderer can supply through the web-font service, in
// the order the font test reports them.
inline constexpr std::array<const char*, 4> HYPERFRAMES_KNOWN_FONT_FAMILIES = {"Orbitron", "Sora", "Inter",
                                                                               "JetBrains Mono"};

// The web-font service. The font test accepts imports from it and the font
// injection writes them, so both read this one value.
inline constexpr const char* HYPERFRAMES_WEB_FONT_BASE_URL = "https://fonts.googleapis.com";

// The stylesheet address of `family`: base, "/css2?family=" and the name with
// blanks as "+".
std::string web_font_stylesheet_url(std::string_view family);

struct ContractCheckOptions {
  // Run each inline script through `node --check` (when node is on PATH).
  bool probe_script_syntax = true;
  std::chrono::milliseconds script_timeout{10'000};
};

// The page's contract problems, in the fixed order of the checks; empty when
// the page is usable. Never throws.
std::vector<std::string> validate_hyperframes_block_contract(std::string_view page,
                                                             const ContractCheckOptions& options = {});

// The page with its first quoted registry key ("window.__timelines['key']")
// replaced by the root's data-composition-id when they differ; every other
// byte unchanged. The page itself when there is nothing to re-key.
std::string normalize_hyperframes_timeline_identity(std::string_view page);

// The page with one web-font @import per known family that it uses without
// declaring, placed in its first <style> (or a new one). Idempotent; the page
// itself when nothing is missing.
std::string inject_missing_font_faces(std::string_view page);

// The known families used in `executable_text` without an @font-face rule or a
// web-font import, in list order.
std::vector<std::string> undeclared_font_families(std::string_view executable_text);

}  // namespace marketing::hyperframes
