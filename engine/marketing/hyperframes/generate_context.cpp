/*
 * Assembles the prompt text for block generation and condenses earlier feedback into a short list.
 * Each part is built as a complete string that is empty when its input is, so parts can be joined
 * in any selection without leaving gaps. The main builder then tries ever smaller selections
 * against the budget and returns the first that fits, cutting one part when none does. Measuring
 * and cutting both step by whole code points, so they agree on lengths and do not split a
 * character. No state is kept between calls.
 */
#include "marketing/hyperframes/generate_context.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "base/text.h"

namespace marketing::hyperframes {

namespace {

// Closes a section with a blank line, so joining needs no separators of its own.
constexpr std::string_view kEnd = "\n\n";
constexpr std::string_view kEllipsis = "...";

// The first `count` code points of `text`.
std::string_view prefix_code_points(std::string_view text, size_t count) {
  int32_t at = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  // Stops at the end of the text, so a count beyond its length returns all of it.
  for (size_t i = 0; i < count && at < length; ++i) U8_FWD_1(s, at, length);
  return text.substr(0, static_cast<size_t>(at));
}

std::string section(std::string_view heading, std::string_view body) {
  return std::string(heading) + "\n" + std::string(body) + std::string(kEnd);
}

std::string typography_section(const std::optional<TypographyRoles>& typography) {
  if (!typography) return {};
  std::string lines;
  for (const auto& [role, family] : *typography) {
    // A role without a family is left out, so the prompt does not demand an unnamed font.
    if (!family || family->empty()) continue;
    std::string name = role;
    // Role names are made readable: "title_font" becomes "title font".
    for (char& c : name)
      if (c == '_') c = ' ';
    lines += "- " + name + ": " + *family + "\n";
  }
  // With no usable role the heading is dropped too, so it does not stand above an empty list.
  if (lines.empty()) return {};
  return std::string(RESOLVED_BRAND_TYPOGRAPHY_HEADING) +
         " (mandatory; use exactly these families and do not substitute others):\n" + lines +
         "Use these families in the declared font variables and in the @font-face rules." + std::string(kEnd);
}

std::string assets_section(const std::optional<AssetRules>& rules) {
  if (!rules || rules->empty()) return {};
  std::string lines;
  for (const auto& [role, asset] : *rules) lines += "- " + role + ": " + asset + "\n";
  return "Approved brand assets (mandatory; use each by its id for its role):\n" + lines +
         "Do not invent substitute brand assets." + std::string(kEnd);
}

std::string join(std::initializer_list<const std::string*> parts) {
  std::string out;
  for (const std::string* p : parts) out += *p;
  return out;
}

// `text` cut to `room` code points (none when negative), then "...".
std::string cut(const std::string& text, long long room) {
  size_t keep = room > 0 ? static_cast<size_t>(room) : 0;
  return std::string(prefix_code_points(text, keep)) + std::string(kEllipsis);
}

bool is_white(UChar32 c) { return u_isUWhiteSpace(c) || c == '\t' || c == '\n' || c == '\r'; }

// Every run of white space as one blank, trimmed.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  int32_t at = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  while (at < length) {
    int32_t start = at;
    UChar32 c;
    U8_NEXT(s, at, length, c);
    // An ill-formed byte decodes to a negative value; it is not white space and is copied
    // unchanged below.
    if (c >= 0 && is_white(c)) {
      // The blank is only noted here and written when more text follows, which drops white space
      // at both ends: "  a \n b " becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
  }
  return out;
}

}  // namespace

size_t code_point_length(std::string_view text) {
  size_t count = 0;
  int32_t at = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  while (at < length) {
    U8_FWD_1(s, at, length);
    ++count;
  }
  return count;
}

std::string build_generate_context(std::string_view design, std::string_view frame, std::string_view example,
                                   std::string_view reference, size_t budget, std::string_view preferences,
                                   const std::optional<TypographyRoles>& typography,
                                   const std::optional<AssetRules>& asset_rules) {
  // Trimming comes first so that input of nothing but white space counts as empty and yields no
  // section.
  const std::string design_text = base::trim(std::string(design));
  const std::string frame_text = base::trim(std::string(frame));
  const std::string example_text = base::trim(std::string(example));
  const std::string reference_text = base::trim(std::string(reference));
  const std::string preference_text = base::trim(std::string(preferences));

  const std::string s1 = std::string(HYPERFRAMES_BLOCK_CONTRACT) + std::string(kEnd);
  const std::string s2 = typography_section(typography);
  const std::string s3 = assets_section(asset_rules);
  const std::string s4 =
      design_text.empty() ? "" : section("Apply this brand direction (colours, fonts, tone):", design_text);
  const std::string s5 = preference_text.empty()
                             ? ""
                             : section("The user's earlier preferences for this composition (honour them as "
                                       "tendencies; do not copy earlier output):",
                                       preference_text);
  const std::string s6 = reference_text.empty() ? "" : section("HyperFrames prompting reference:", reference_text);
  const std::string s7 = std::string(HYPERFRAMES_TYPOGRAPHY_GUIDANCE) + std::string(kEnd);
  const std::string s8 = std::string(HYPERFRAMES_NARRATION_GUIDANCE) + std::string(kEnd);
  const std::string s9 = frame_text.empty() ? ""
                                            : section("Apply this frame direction (pacing, motion, scale; the frame "
                                                      "tier of the same brand):",
                                                      frame_text);
  // The example is always last, so it needs no closing blank line.
  const std::string s10 =
      example_text.empty()
          ? ""
          : "Follow this real block's structure and conventions exactly (the data-composition-variables schema on "
            "<html>, the #root element, reading window.__hyperframes.getVariables(), registering the GSAP timeline "
            "on window.__timelines), and change only the content, layout and variables for the new brief.\n\n" +
                example_text;

  auto fits = [&](const std::string& text) { return code_point_length(text) <= budget; };
  // Code points left for a cut part once the three dots are counted. Signed, because the kept text
  // may already fill the budget: a budget of 100 with 98 kept gives -1, and cut() then adds only
  // the dots.
  auto room = [&](const std::string& kept) {
    return static_cast<long long>(budget) - static_cast<long long>(code_point_length(kept)) - 3;
  };
  const std::string without_example = join({&s1, &s2, &s3, &s4, &s5, &s6, &s7, &s8, &s9});
  if (std::string all = without_example + s10; fits(all)) return all;
  if (fits(without_example)) return without_example;
  // Both guidance texts go together; the frame direction is still whole here.
  if (std::string lean = join({&s1, &s2, &s3, &s4, &s5, &s6, &s9}); fits(lean)) return lean;
  // Reached only when these parts plus the whole frame section were too long, so the cut really
  // shortens it.
  if (std::string upto6 = join({&s1, &s2, &s3, &s4, &s5, &s6}); fits(upto6)) return upto6 + cut(s9, room(upto6));
  // Dropping the reference makes room for the frame section again, so its cut is measured afresh
  // against the shorter text.
  if (std::string upto5 = join({&s1, &s2, &s3, &s4, &s5}); fits(upto5)) return upto5 + cut(s9, room(upto5));
  std::string upto3 = join({&s1, &s2, &s3});
  // Last resort: preferences, reference and frame are all gone. The contract, typography and
  // assets stay whole even if they alone pass the budget.
  return upto3 + cut(s4, room(upto3));
}

std::string build_proposal_preference_context(const std::vector<ProposalFeedbackEntry>& entries,
                                              size_t max_entries, size_t max_chars) {
  std::string text;
  size_t taken = 0;
  for (const ProposalFeedbackEntry& entry : entries) {
    if (taken >= max_entries) break;
    // Entries with another outcome are skipped before counting, so they do not use up
    // `max_entries`.
    if (entry.outcome != "accepted" && entry.outcome != "rejected") continue;
    std::string detail;
    // The order of this list is the order of preference; the first field with text wins and the
    // others are ignored.
    for (const auto* field : {&entry.brief, &entry.summary, &entry.title}) {
      if (*field && !field->value().empty()) {
        detail = collapse_white_space(**field);
        break;
      }
    }
    if (taken > 0) text += "\n";
    text += (entry.outcome == "accepted" ? "Accepted: " : "Rejected: ") + detail;
    ++taken;
  }
  if (code_point_length(text) > max_chars) {
    // The dots count towards the limit: 1200 keeps 1197 code points plus 3. A limit of 3 or less
    // keeps no text and leaves the dots alone.
    size_t keep = max_chars > 3 ? max_chars - 3 : 0;
    text = std::string(prefix_code_points(text, keep)) + std::string(kEllipsis);
  }
  return text;
}

}  // namespace marketing::hyperframes
