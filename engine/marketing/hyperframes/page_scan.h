#pragma once
// Shared readers of block page text for the checks and repairs of this
// package (not part of its public interface). Page text comes from outside,
// so nothing here throws: a pattern that runs out of its match limits counts
// as no match. Searches skip PCRE2's per-call UTF-8 check (which would make
// many searches through one long page quadratic), so every text handed to
// them must be valid UTF-8: public entry points read pages through Utf8Text
// or hand invalid text back unchanged. Every
// scanner walks the text once; tag and element finders resume after what
// they found, so unterminated tags cannot make them quadratic.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/regex.h"

namespace marketing::hyperframes::scan {

// A fixed pattern of this package; a fault in one is a programming error
// and throws.
base::Regex compile(std::string_view pattern, bool caseless = false);

// The text itself when it is valid UTF-8, else a copy with every invalid
// byte replaced by U+FFFD.
class Utf8Text {
 public:
  explicit Utf8Text(std::string_view text);
  std::string_view view() const { return copy_ ? std::string_view(*copy_) : view_; }

 private:
  std::optional<std::string> copy_;
  std::string_view view_;
};

// A search of valid UTF-8 text that answers nullopt instead of throwing.
std::optional<base::RegexMatch> search(const base::Regex& re, std::string_view text, size_t from = 0);
// Every non-overlapping match, left to right; stops quietly at a limit.
std::vector<base::RegexMatch> find_all(const base::Regex& re, std::string_view text);
// Text of group `n`, "" when the group did not take part.
std::string_view group(std::string_view text, const base::RegexMatch& m, int n);
bool took_part(const base::RegexMatch& m, int n);

// Position of `needle` at or after `from`, ASCII letters compared without
// case; npos when absent.
size_t find_caseless(std::string_view text, std::string_view needle, size_t from = 0);
bool is_blank(std::string_view text);
// The byte offset `count` code points after `from` (or the end).
size_t advance_code_points(std::string_view text, size_t from, size_t count);

// `value` rounded half-even to two decimals and written with both ("0.50").
std::string two_decimals(double value);

// The page without HTML comments ("<!--" to "-->") and then block comments
// ("/*" to "*/"); an unterminated comment stays. Line comments stay.
std::string executable_text(std::string_view page);

struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// Start tags "<name ... >" (name followed by a blank, "/" or ">"), in text
// order; the tag runs to the next ">". A tag without ">" ends the search.
std::vector<Span> start_tags(std::string_view text, std::string_view name, bool caseless);

// An element: its start tag, its body up to the next end tag ("</name",
// matched as `caseless` says) and the end of that end tag. Elements without an
// end tag are not returned.
struct Element {
  Span start_tag;
  Span body;
  size_t end = 0;
};
std::vector<Element> elements(std::string_view text, std::string_view name, bool caseless);

// The quoted value (either quote) of attribute `name` in a start tag;
// nullopt when absent or unquoted.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name);

// The root tag: the first div start tag whose id is "root".
std::optional<Span> root_tag(std::string_view page);
// The root tag's data-composition-id when quoted, non-empty and free of quotes.
std::optional<std::string> root_composition_id(std::string_view root);

// The first registration "window.__timelines[" key "]" blanks "=" (the key
// non-empty, without "]"): its position.
std::optional<size_t> first_registration(std::string_view raw);
// Whether the registry is initialised ("window.__timelines = {}" or
// "window.__timelines = window.__timelines || {}").
bool has_registry_initialiser(std::string_view raw);

// The first "window.__timelines[" blanks, quoted key, blanks "]": the span of
// the key text between its quotes.
struct RegistryKey {
  Span key;
  std::string text;
};
std::optional<RegistryKey> first_registry_key(std::string_view raw);

// A declaration block judged by the colour checks: the value of each style
// attribute ("an inline style"), then each rule "selector { body }" without
// nested braces inside a <style> element (labelled with its trimmed selector).
struct DeclarationBlock {
  std::string label;
  std::string_view body;
};
std::vector<DeclarationBlock> declaration_blocks(std::string_view raw);

// Every custom property definition "--name: value;" in text order, as the
// name (with its "--") and the trimmed value.
std::vector<std::pair<std::string, std::string>> custom_property_definitions(std::string_view raw);

}  // namespace marketing::hyperframes::scan
