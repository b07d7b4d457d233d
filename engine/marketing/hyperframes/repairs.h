#pragma once
// Repairs of generated pages that have exactly one correct fix, made by pattern
// edits of the page text before any check runs. Each is text to text, never
// throws and never removes content it does not recognise.
#include <string>
#include <string_view>

namespace marketing::hyperframes {

// Smallest literal font size kept, in px.
inline constexpr double MIN_LEGIBLE_FONT_PX = 16.0;
// Tightest letter spacing kept, in em.
inline constexpr double MIN_LETTER_SPACING_EM = -0.05;

// All repairs below in their fixed order, then the timeline re-keying.
// Applying it to its own output changes nothing.
std::string apply_deterministic_fixes(std::string_view page);

// The document out of chat prose or a Markdown fence: the first fenced block
// holding a document start, else the span from the first document start (or
// the "<!doctype" before it) to the last "</html>", trimmed. Text without a
// document start comes back unchanged.
std::string strip_markdown_wrapper(std::string_view text);
// Literal px font sizes above 0 and below 16 become "font-size: 16px".
std::string clamp_font_sizes(std::string_view page);
// Letter spacings below -0.05em become "letter-spacing: -0.05em".
std::string clamp_letter_spacing(std::string_view page);
// font-family declarations keep their first family and only the generic
// keywords and known families after it. A declaration without its own ";" is
// left as it is.
std::string strip_unknown_font_fallbacks(std::string_view page);
// The script form: `.fontFamily = ... + "', fallbacks"` keeps only generic
// keywords and known families among the fallbacks.
std::string strip_unknown_js_font_family_fallbacks(std::string_view page);
// Script elements that only load GSAP from outside are removed.
std::string strip_redundant_gsap_loader(std::string_view page);
// A page that registers a timeline without initialising the registry gets
// the initialiser line before the first registration.
std::string ensure_timelines_initialized(std::string_view page);
// The root tag gets data-start="0": added when absent, its value replaced
// when it holds another one.
std::string ensure_root_data_start(std::string_view page);

}  // namespace marketing::hyperframes
