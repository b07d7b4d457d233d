/*
 * Reads three kinds of campaign text written by hand, a storyboard, a narration script and a
 * brief's music section, into manifests. Each parser first makes the text valid UTF-8, splits it
 * into lines and walks them in order, carrying the open panel, spoken line or section along. Bad
 * values become warnings and the walk goes on; a YAML alias in a storyboard instead throws
 * StoryboardRefused past the handlers here. The shared value readers for seconds, spans and YAML
 * return nothing or throw on input they cannot read, and leave the warning to their callers.
 */
#include "jobs/campaign/storyboard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <unicode/uchar.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "base/json_text.h"
#include "base/regex.h"
#include "base/text.h"
#include "server/text_policy_cache.h"
#include "server/timing/text_policy.h"
#include "server/timing/unicode_text.h"

namespace jobs::campaign {

namespace {

using Groups = std::vector<std::optional<std::string>>;

// Every pattern here is fixed, case-insensitive and Unicode-aware, as the
// authors' Markdown is.
base::Regex rx(std::string_view pattern, bool caseless = true) {
  // With ucp set, \s and \d follow Unicode, so \d can match digits of other scripts; std::stoll
  // and std::stod throw on those, and whole_number and parse_seconds turn the throw into nullopt.
  base::RegexFlags flags;
  flags.caseless = caseless;
  flags.ucp = true;
  return base::Regex(pattern, flags);
}

// Subjects are valid UTF-8 by the time they get here (each parser cleans its
// input once).
std::optional<Groups> match(const base::Regex& re, std::string_view s) {
  // Group 0 is the whole match, so captures start at 1. A group that took no part is nullopt,
  // which callers test before reading; one that matched nothing is an empty text.
  auto m = re.search_valid(s);
  if (!m) return std::nullopt;
  Groups out;
  for (const auto& g : m->groups)
    out.push_back(g ? std::optional<std::string>(std::string(s.substr(g->first, g->second - g->first)))
                    : std::nullopt);
  return out;
}

std::string valid_text(std::string_view text) {
  return base::is_valid_utf8(text) ? std::string(text) : base::utf8_replace_invalid(text);
}

bool storyboard_contains(const std::vector<std::string>& set, const std::string& value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

std::string sorted_join(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ", ") + v;
  return out;
}

std::string opt_quoted(const std::optional<std::string>& value) { return value ? quoted_form(*value) : "None"; }

// A read bullet value as text: texts as they are, anything else as written.
std::string as_text(const ojson& value, const std::string& raw) { return value.is_string() ? value.get<std::string>() : raw; }

const base::Regex& fence_re() {
  static const base::Regex re = rx(R"(^---\s*$)");
  return re;
}

// ---- front matter ---------------------------------------------------------

// Reads the events of a YAML text without building it, and notes where the
// first alias stands. Anchors alone are harmless; aliases are what expand.
class AliasFinder : public YAML::EventHandler {
 public:
  std::optional<int> line;  // 0-based within the text
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    if (!line) line = mark.line;
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The 0-based line of the first alias of `text`; nullopt without one (a text
// that is no valid YAML is left to the loader to report).
std::optional<int> first_alias_line(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  AliasFinder finder;
  while (parser.HandleNextDocument(finder)) {
    if (finder.line) break;
  }
  return finder.line;
}

// Scalars are not typed: `duration: 30` becomes the text "30", which parse_seconds reads later. A
// key that is neither scalar nor null is dumped to text, and two keys with the same text leave one
// member with the later value.
ojson yaml_to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: {
      ojson out = ojson::array();
      for (const auto& item : node) out.push_back(yaml_to_json(item));
      return out;
    }
    case YAML::NodeType::Map: {
      ojson out = ojson::object();
      for (const auto& item : node) {
        const auto& key = item.first;
        std::string name = key.IsScalar() ? key.Scalar() : (key.IsNull() ? "None" : YAML::Dump(key));
        out[name] = yaml_to_json(item.second);
      }
      return out;
    }
    case YAML::NodeType::Scalar:
      return node.Scalar();
    default:
      return nullptr;
  }
}

// Reads the front matter; returns the index of the first body line.
size_t read_front_matter(const std::vector<std::string>& lines, StoryboardManifest& manifest) {
  size_t first = 0;
  while (first < lines.size() && strip(lines[first]).empty()) ++first;
  // Without an opening fence this first non-blank line already belongs to the body, so its index
  // is returned as it is.
  if (first == lines.size() || !fence_re().search_valid(lines[first])) {
    manifest.warnings.push_back({"no frontmatter block — format, brand and voice will fall back to defaults", {}, {}});
    return first;
  }
  const int fence_line = static_cast<int>(first) + 1;
  size_t close = first + 1;
  while (close < lines.size() && !fence_re().search_valid(lines[close])) ++close;
  // Only the fence line is given up; the rest is read as body, so panels below an unclosed block
  // are still found.
  if (close == lines.size()) {
    manifest.warnings.push_back({"frontmatter block was opened but never closed; ignored", fence_line, {}});
    return first + 1;
  }
  std::string block;
  for (size_t i = first + 1; i < close; ++i) block += lines[i] + "\n";
  try {
    ojson value = load_yaml(block, fence_line + 1);
    if (value.is_null()) value = ojson::object();
    if (value.is_object())
      manifest.globals = std::move(value);
    else
      manifest.warnings.push_back({"frontmatter must be a mapping; ignored", fence_line, {}});
  } catch (const StoryboardRefused&) {
    // Rethrown ahead of the general handler, which would turn the refusal into a warning and go on
    // without the settings.
    throw;
  } catch (const std::exception& e) {
    manifest.warnings.push_back({std::string("frontmatter is not valid YAML and was ignored: ") + e.what(), fence_line, {}});
  }
  return close + 1;
}

// ---- panels -----------------------------------------------------------------

const base::Regex& heading_re() {
  // "## Panel 3 — Hook" gives number 3 and title "Hook"; both are optional, so "## Beat" alone
  // opens a panel. Words without a dash before them, as in "## Scene notes", make it no panel
  // heading, and the line is treated as ordinary text.
  static const base::Regex re = rx(R"(^#{2,3}\s*(?:panel|beat|scene|frame)\s*(\d+)?\s*(?:[–—-]\s*(.*?))?\s*$)");
  return re;
}
const base::Regex& bullet_re() {
  static const base::Regex re = rx(R"(^[-*]\s+([A-Za-z_][A-Za-z0-9_]*)\s*:\s*(.*)$)");
  return re;
}

// Digits out of range give nullopt, not a clipped number: 3000000000 fits long long but not int. A
// panel with such a number is then treated as unnumbered.
std::optional<int> whole_number(const std::string& digits) {
  try {
    size_t used = 0;
    long long value = std::stoll(digits, &used);
    if (used != digits.size() || value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<int>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A bullet value: empty stays empty, "[" or "{" is inline YAML (text again
// on a YAML error), a quoted text loses its quotes; scalars stay text.
ojson read_value(const std::string& value, int line) {
  if (value.empty()) return value;
  if (value[0] == '[' || value[0] == '{') {
    try {
      ojson loaded = load_yaml(value, line);
      if (loaded.is_array() || loaded.is_object()) return loaded;
    } catch (const StoryboardRefused&) {
      // Must stay ahead of the next handler, which swallows errors: a refused alias would
      // otherwise pass as plain text.
      throw;
    } catch (const std::exception&) {
    }
    return value;
  }
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
    return value.substr(1, value.size() - 2);
  return value;
}

// Lets a single item stand without brackets: "zoom" becomes ["zoom"], and an empty bullet becomes
// an empty list rather than a list holding an empty text.
ojson as_list(const ojson& value) {
  if (value.is_array()) return value;
  if (value.is_string() && value.get<std::string>().empty()) return ojson::array();
  return ojson::array({value});
}

std::optional<std::string>* text_field(Panel& p, const std::string& key) {
  static const std::vector<std::pair<std::string, std::optional<std::string> Panel::*>> fields = {
      {"voiceover", &Panel::voiceover},
      {"scene", &Panel::scene},
      {"transition_in", &Panel::transition_in},
      {"status", &Panel::status},
      {"renderer", &Panel::renderer},
      {"block", &Panel::block},
      {"composition_id", &Panel::composition_id},
      {"generate", &Panel::generate},
      {"brief", &Panel::brief},
      {"reasoning_effort", &Panel::reasoning_effort},
      {"character", &Panel::character},
      {"track", &Panel::track},
      {"start_reference", &Panel::start_reference},
      {"voiceover_source", &Panel::voiceover_source},
      {"on_screen", &Panel::on_screen},
      {"shot_type", &Panel::shot_type},
      {"camera_angle", &Panel::camera_angle},
      {"lighting", &Panel::lighting},
      {"sfx", &Panel::sfx},
      {"music", &Panel::music},
  };
  for (const auto& [name, member] : fields)
    if (name == key) return &(p.*member);
  return nullptr;
}

// Folds spellings into one key before any lookup, so "VO", "Narration" and "voiceover" fill the
// same field and the last one written wins.
std::string canonical_key(std::string key) {
  key = base::ascii_lower(std::move(key));
  if (key == "vo" || key == "narration") return "voiceover";
  if (key == "transition") return "transition_in";
  if (key == "description" || key == "summary" || key == "caption") return "scene";
  return key;
}

void apply_bullet(Panel& panel, const std::string& written_key, const std::string& raw_value, int line,
                  std::vector<ParseWarning>& warnings) {
  const std::string key = canonical_key(written_key);
  const ojson value = read_value(raw_value, line);
  auto warn = [&](const std::string& message) { warnings.push_back({message, line, panel.number}); };
  auto unreadable = [&](const std::string& name) {
    warn("could not read " + name + " " + quoted_form(input_excerpt(raw_value)));
  };

  if (key == "duration") {
    panel.duration = as_text(value, raw_value);
    panel.duration_seconds = parse_seconds(value);
    if (!panel.duration_seconds) unreadable("duration");
  } else if (key == "timing") {
    panel.timing = as_text(value, raw_value);
    // A readable duration beats the timing in either order: here the span only fills a gap, while
    // a later duration bullet overwrites it. With `duration: 5s` and `timing: 0:10-0:18` the panel
    // lasts 5 seconds, not 8.
    auto span = value.is_string() ? parse_timing_span(value.get<std::string>()) : std::nullopt;
    if (!span)
      unreadable("timing");
    else if (!panel.duration_seconds)
      panel.duration_seconds = span;
  } else if (key == "effects") {
    panel.effects = as_list(value);
  } else if (key == "tag_words") {
    panel.tag_words = as_list(value);
  } else if (key == "capture_steps") {
    panel.capture_steps = as_list(value);
  } else if (key == "capture" || key == "capture_env" || key == "src") {
    panel.extra[key] = value;
  } else if (key == "avatar") {
    // Both written forms end up as an object: `avatar: card` is stored as {"mode": "card"}, the
    // shape avatar_mode reads. Empty values and lists are reported and leave the avatar unchanged.
    if (value.is_object())
      panel.avatar = value;
    else if (value.is_string() && !value.get<std::string>().empty())
      panel.avatar = ojson{{"mode", value}};
    else
      unreadable("avatar");
  } else if (key == "script_line") {
    // Takes ASCII digits with an optional sign, so "+4" reads as 4 and "4.5" is refused. After a
    // match, only a number beyond the range of int can still fail.
    static const base::Regex number = rx(R"(^\s*([+-]?[0-9]+)\s*$)", false);
    std::optional<Groups> m = value.is_string() ? match(number, value.get<std::string>()) : std::nullopt;
    std::optional<int> n = m ? whole_number(*(*m)[1]) : std::nullopt;
    if (n)
      panel.script_line = n;
    else
      unreadable("script_line");
  } else if (key == "start" || key == "poster") {
    auto seconds = parse_seconds(value);
    if (!seconds)
      unreadable(key);
    else if (key == "start")
      panel.start = seconds;
    else
      panel.extra["poster"] = *seconds;
  } else if (auto* field = text_field(panel, key)) {
    // A list or mapping cannot name a renderer, mode, effort or status.
    static const std::vector<std::string> enumerated = {"renderer", "generate", "reasoning_effort", "status"};
    if (!value.is_string() && storyboard_contains(enumerated, key)) {
      unreadable(key);
      return;
    }
    // An empty value resets the field to unset, so a bare `status:` is the same as no status, also
    // when an earlier bullet had set one.
    std::string text = as_text(value, raw_value);
    *field = text.empty() ? std::nullopt : std::optional<std::string>(text);
  } else {
    // An unknown key is kept without a warning, under its lower-case name.
    panel.extra[key] = value;
  }
}

// Moves the panel out, so the caller must put a new one in its place before using it again. The
// narrative is emptied here, else its lines would run on into the next panel.
void close_panel(Panel& panel, std::vector<std::string>& narrative, StoryboardManifest& manifest) {
  std::string joined;
  for (size_t i = 0; i < narrative.size(); ++i) joined += (i ? "\n" : "") + narrative[i];
  panel.narrative = strip(joined);
  narrative.clear();
  manifest.panels.push_back(std::move(panel));
}

// A panel has two stretches: bullets right after the heading, then narrative. The first line that
// is neither blank nor a bullet ends the bullets for good, so a list further down is narrative
// even if it looks like `- key: value`. Text before the first heading is dropped.
void read_panels(const std::vector<std::string>& lines, size_t from, StoryboardManifest& manifest) {
  std::optional<Panel> current;
  bool in_metadata = false;
  std::vector<std::string> narrative;
  for (size_t i = from; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string stripped = strip(line);
    if (auto h = match(heading_re(), stripped)) {
      if (current) close_panel(*current, narrative, manifest);
      current.emplace();
      current->index = static_cast<int>(manifest.panels.size());
      if ((*h)[1]) current->number = whole_number(*(*h)[1]);
      if ((*h)[2]) {
        std::string title = strip(*(*h)[2]);
        if (!title.empty()) current->title = title;
      }
      in_metadata = true;
      continue;
    }
    if (!current) continue;
    if (in_metadata) {
      if (stripped.empty()) continue;
      if (auto b = match(bullet_re(), stripped)) {
        apply_bullet(*current, *(*b)[1], strip(*(*b)[2]), static_cast<int>(i) + 1, manifest.warnings);
        continue;
      }
      // There is no continue here: the line that ends the bullets is itself the first narrative
      // line.
      in_metadata = false;
    }
    narrative.push_back(line);
  }
  if (current) close_panel(*current, narrative, manifest);
}

// Only adds warnings; the panels stay as read. It needs the finished manifest, since the presenter
// count and the total duration span all panels.
void validate(StoryboardManifest& manifest) {
  auto& warnings = manifest.warnings;
  if (manifest.panels.empty()) {
    warnings.push_back({"no panels found", {}, {}});
    return;
  }
  int presenters = 0;
  for (const auto& p : manifest.panels) {
    auto warn = [&](const std::string& message) { warnings.push_back({message, {}, p.number}); };
    if (!p.duration_seconds) warn("no duration — the compile cannot place this panel");
    // An else-if chain, so a panel gets at most one of these renderer warnings, and the checks on
    // steps and blocks are reached only with a known renderer.
    if (!p.renderer) {
      warn("no renderer set");
    } else if (!storyboard_contains(VALID_RENDERERS, *p.renderer)) {
      warn("unknown renderer " + quoted_form(*p.renderer) + " — expected one of " + sorted_join(VALID_RENDERERS));
    } else if (*p.renderer == "demo-capture" && p.capture_steps.empty()) {
      warn("demo-capture panel has no capture_steps — a URL is not a choreography; the compile will write a stub "
           "for a human to fill in");
    } else if ((*p.renderer == "remotion" || *p.renderer == "hyperframes") && !p.block && !p.composition_id &&
               !p.generate) {
      warn(*p.renderer + " panel names no block or composition_id, and does not ask for one to be generated (set "
           "`generate:`)");
    }
    if (p.generate && !storyboard_contains(VALID_GENERATE_MODES, *p.generate))
      warn("unknown generate mode " + quoted_form(*p.generate) + " — expected one of " +
           sorted_join(VALID_GENERATE_MODES));
    if (p.generate && !p.brief) warn("generate is set but no brief — the panel narrative will be used as the brief");
    if (p.reasoning_effort && !storyboard_contains(VALID_REASONING_EFFORTS, *p.reasoning_effort))
      warn("unknown reasoning_effort " + quoted_form(*p.reasoning_effort));
    if (!p.status || !storyboard_contains(VALID_STATUSES, *p.status)) warn("unknown status " + opt_quoted(p.status));
    const std::string mode = p.avatar_mode();
    if (!storyboard_contains(VALID_AVATAR_MODES, mode))
      warn("unknown avatar mode " + quoted_form(mode) + " — expected hidden, card or keyed");
    if (mode == "card" || mode == "keyed") ++presenters;
  }
  if (presenters > 2)
    warnings.push_back({std::to_string(presenters) +
                            " panels show the presenter — the house guidance is at most two (typically hook and "
                            "CTA); confirm this is deliberate",
                        {}, {}});
  // The allowed drift is 15% but never under 3 seconds: expecting 60 allows 9, so a total of 70
  // warns and 68 does not; expecting 10 allows 3, not 1.5. An absent or zero duration on either
  // side skips the check.
  auto expected = manifest.expected_duration();
  double actual = manifest.total_duration();
  if (expected && *expected != 0.0 && actual != 0.0 &&
      std::fabs(actual - *expected) > std::max(3.0, 0.15 * *expected))
    warnings.push_back({"panels total " + fixed(actual, 1) + "s against an expected " + fixed(*expected, 0) +
                            "s — judge whether the drift serves the piece, then update the frontmatter",
                        {}, {}});
}

// ---- script -------------------------------------------------------------

// An unreadable cache is an error, not an advisory policy: a scan that found
// nothing would read as narration the policy passed.
const nlohmann::json* cached_rules(std::optional<nlohmann::json>& holder) {
  // The returned pointer leads into `holder`, which must outlive its use. Without a cached policy
  // the result is nullptr.
  holder = server::load_cached_text_policy();
  return holder ? &*holder : nullptr;
}

}  // namespace

// ---- public helpers ---------------------------------------------------------

std::string ParseWarning::text() const {
  std::string out = panel ? "panel " + std::to_string(*panel) : "storyboard";
  if (line) out += " (line " + std::to_string(*line) + ")";
  return out + ": " + message;
}

// A mode that is no text is returned as JSON, so validate reports it as unknown instead of letting
// it pass for hidden. Null and empty modes do count as hidden.
std::string Panel::avatar_mode() const {
  if (avatar.is_object()) {
    auto it = avatar.find("mode");
    if (it != avatar.end() && !it->is_null()) {
      std::string mode = it->is_string() ? it->get<std::string>() : base::dumps(nlohmann::json::parse(it->dump()));
      if (!mode.empty()) return mode;
    }
  }
  return "hidden";
}

double StoryboardManifest::total_duration() const {
  double total = 0.0;
  for (const auto& p : panels) total += p.duration_seconds.value_or(0.0);
  return total;
}

std::optional<double> StoryboardManifest::expected_duration() const {
  auto it = globals.find("duration");
  return it == globals.end() ? std::nullopt : parse_seconds(*it);
}

// Only mood or genre counts; a Music section with just a BPM or a key has no content by this test.
bool MusicBrief::has_content() const { return (mood && !mood->empty()) || (genre && !genre->empty()); }

std::string strip(std::string_view text) { return server::timing::detail::strip(text); }

// Breaks where Python's str.splitlines does, with "\r\n" as one break. A break at the very end
// adds no empty line and an empty text has no lines; blank lines in between are kept, so line
// numbers hold.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  size_t i = 0;
  auto flush = [&] {
    lines.push_back(std::move(current));
    current.clear();
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      flush();
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      flush();
      ++i;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      flush();
      i += 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      flush();
      i += 3;
    } else {
      current += text[i++];
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// Writes text in the style of Python's repr. Double quotes are used only when the text has a
// single quote and no double one: it's becomes "it's", while a text with both kinds stays in
// single quotes with its own single quotes escaped.
std::string quoted_form(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  const std::string valid = valid_text(text);
  server::timing::detail::for_each_code_point(valid, [&](int32_t cp) {
    char buf[16];
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == quote) {
      out += '\\';
      out += quote;
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", cp);
      out += buf;
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      // Printable as Python judges it: no control, format, surrogate,
      // private-use, unassigned or separator character other than the space.
      const int8_t type = u_charType(cp);
      const bool printable = !(type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE ||
                               type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED || type == U_LINE_SEPARATOR ||
                               type == U_PARAGRAPH_SEPARATOR || type == U_SPACE_SEPARATOR);
      if (printable) {
        char bytes[4];
        int32_t n = 0;
        UBool error = false;
        U8_APPEND(reinterpret_cast<uint8_t*>(bytes), n, 4, cp, error);
        out.append(bytes, static_cast<size_t>(n));
      } else {
        if (cp <= 0xFF)
          std::snprintf(buf, sizeof buf, "\\x%02x", cp);
        else if (cp <= 0xFFFF)
          std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        else
          std::snprintf(buf, sizeof buf, "\\U%08x", cp);
        out += buf;
      }
    }
  });
  return out + quote;
}

// The limit is in bytes and leaves out the ellipsis. If the byte at 120 continues a character
// begun earlier, the cut moves back to where that character starts and drops it whole, so valid
// UTF-8 stays valid.
std::string input_excerpt(std::string text) {
  constexpr size_t kMax = 120;
  if (text.size() <= kMax) return text;
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  text.resize(cut);
  return text + "\u2026";
}

std::string quoted_value(const ojson& value) {
  if (value.is_string()) return quoted_form(input_excerpt(value.get<std::string>()));
  if (value.is_null()) return "None";
  return input_excerpt(base::dumps(nlohmann::json::parse(value.dump())));
}

// Numbers pass through unchecked, negative ones included. Texts come in two forms: the clock,
// where "1:02:03.5" is 3600 + 120 + 3.5 = 3723.5, and a number with an optional unit, where
// "1500ms" is 1.5 and "12" is 12. A text with a sign matches neither.
std::optional<double> parse_seconds(const ojson& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  if (text.empty()) return std::nullopt;
  static const base::Regex clock = rx(R"(^\s*(?:(\d+)\s*:\s*)?(\d+)\s*:\s*(\d+(?:\.\d+)?)\s*$)");
  static const base::Regex unit = rx(R"(^\s*(\d+(?:\.\d+)?)\s*(s|sec|secs|seconds|ms)?\s*$)");
  const std::string valid = valid_text(text);
  try {
    if (auto m = match(clock, valid)) {
      double hours = (*m)[1] ? std::stod(*(*m)[1]) : 0.0;
      return hours * 3600 + std::stod(*(*m)[2]) * 60 + std::stod(*(*m)[3]);
    }
    if (auto m = match(unit, valid)) {
      double number = std::stod(*(*m)[1]);
      if ((*m)[2] && base::ascii_lower(*(*m)[2]) == "ms") number /= 1000.0;
      return number;
    }
  } catch (const std::exception&) {  // digits beyond a double's range
  }
  return std::nullopt;
}

// Returns the length, not the ends: "0:10–0:18" gives 8. The text is split at the first separator,
// so a second dash lands in the end time and makes it unreadable. An end at or before the start
// gives nullopt.
std::optional<double> parse_timing_span(std::string_view text) {
  static const base::Regex separator = rx(R"(\s*(?:–|—|-|to)\s*)");
  const std::string trimmed = strip(valid_text(text));
  auto m = separator.search_valid(trimmed);
  if (!m) return std::nullopt;
  auto start = parse_seconds(trimmed.substr(0, m->begin()));
  auto end = parse_seconds(trimmed.substr(m->end()));
  if (!start || !end || !(*end > *start)) return std::nullopt;
  return *end - *start;
}

std::string fixed(double x, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return buf;
}

// The alias check runs before the tree is built, because yaml_to_json would copy an aliased part
// at each place it is used, and a short text could grow enormously.
ojson load_yaml(const std::string& text, int first_line) {
  try {
    if (auto line = first_alias_line(text)) {
      throw StoryboardRefused("line " + std::to_string(first_line + *line) +
                              ": YAML aliases (*name) are not accepted; write the value out in full");
    }
    return yaml_to_json(YAML::Load(text));
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(e.what());
  }
}

// ---- parsers -----------------------------------------------------------------

StoryboardManifest parse_storyboard(std::string_view input) {
  StoryboardManifest manifest;
  manifest.raw = std::string(input);
  const std::string text = valid_text(input);
  const auto lines = split_lines(text);
  // The order is fixed: the front matter yields the index where the panels begin, and validate
  // needs both parts in place.
  size_t body = read_front_matter(lines, manifest);
  read_panels(lines, body, manifest);
  validate(manifest);
  return manifest;
}

ScriptManifest parse_script(std::string_view text) {
  // `holder` owns the rules that the pointer leads to, so it must live until the inner call
  // returns.
  std::optional<nlohmann::json> holder;
  return parse_script(text, cached_rules(holder));
}

ScriptManifest parse_script(std::string_view input, const nlohmann::json* rules) {
  static const base::Regex heading = rx(
      R"(^#{2,3}\s*line\s*(\d+)?\s*(?:[–—-]\s*(.*?))?\s*(?:\(\s*(?:panel|frame|beat|scene)\s*(\d+)\s*\))?\s*$)");
  static const base::Regex loose_heading = rx(R"(^#{2,3}\s*line\b)");
  static const base::Regex field = rx(R"(^\*\*([A-Za-z ]+):\*\*\s*(.*)$)");
  ScriptManifest manifest;
  manifest.raw = std::string(input);
  const std::string text = valid_text(input);
  std::optional<ScriptLine> current;
  std::vector<std::string> pieces;
  // Does nothing when no line is open, so it can be called at each heading and once more at the
  // end.
  auto close = [&] {
    if (!current) return;
    std::string joined;
    for (const auto& piece : pieces)
      if (!piece.empty()) joined += (joined.empty() ? "" : " ") + piece;
    current->text = strip(joined);
    manifest.lines.push_back(std::move(*current));
    current.reset();
    pieces.clear();
  };
  const auto lines = split_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string stripped = strip(line);
    if (auto h = match(heading, stripped)) {
      close();
      current.emplace();
      current->index = static_cast<int>(manifest.lines.size());
      if ((*h)[1]) current->number = whole_number(*(*h)[1]);
      if ((*h)[2]) {
        std::string label = strip(*(*h)[2]);
        if (!label.empty()) current->label = label;
      }
      if ((*h)[3]) current->panel = whole_number(*(*h)[3]);
      continue;
    }
    if (loose_heading.search_valid(stripped)) {
      manifest.warnings.push_back(
          {quoted_form(stripped) +
               " looks like a spoken-line heading but could not be read as one; give each line a plain whole number "
               "(`## Line 4 — Label`). Its spoken text is being dropped rather than folded into the previous line.",
           static_cast<int>(i) + 1, {}});
      close();
      continue;
    }
    if (auto f = match(field, stripped)) {
      const std::string key = base::ascii_lower(strip(*(*f)[1]));
      std::string value = strip(*(*f)[2]);
      // Bold fields are read by position: with no line open they describe the whole script, with
      // one open only its delivery and time are taken.
      if (!current) {
        if (key == "voice") manifest.voice = value;
        if (key == "voice settings") manifest.voice_settings = value;
        if (key == "voice direction") manifest.voice_direction = value;
      } else {
        if (key == "delivery") current->delivery = value;
        if (key == "time") current->time = value;
      }
      continue;
    }
    // Indentation is tested on the raw line, since stripping removes it. Unindented text that is
    // neither heading nor field is skipped and never reaches the narration.
    if (current && !line.empty() && (line[0] == ' ' || line[0] == '\t') && !stripped.empty())
      pieces.push_back(stripped);
  }
  close();

  if (manifest.lines.empty()) manifest.warnings.push_back({"no spoken lines found in SCRIPT.md", {}, {}});
  for (const auto& line : manifest.lines) {
    if (line.text.empty()) {
      manifest.warnings.push_back({"no indented spoken text — only indented blocks are fed to TTS", {}, line.panel});
      continue;
    }
    std::vector<server::timing::TextPolicyFinding> findings;
    try {
      findings = server::timing::scan_text_policy(line.text, "speech", rules);
    } catch (const std::exception&) {
      continue;  // a rule that cannot run reports nothing rather than failing the read
    }
    for (const auto& finding : findings)
      if (finding.severity == "warn")
        manifest.warnings.push_back(
            {quoted_form(finding.matched) + " may not read well aloud: " + finding.reason, {}, line.panel});
  }
  if (!manifest.voice) manifest.warnings.push_back({"no **Voice:** header — the storyboard frontmatter voice will be used", {}, {}});
  return manifest;
}

// Only bullets below a Music heading count, up to the next other heading. A second Music heading
// opens the section again, and its bullets overwrite the values read before.
MusicBrief parse_brief_music(std::string_view input) {
  static const base::Regex music_heading = rx(R"(^#{1,3}\s*music\s*$)");
  // Needs white space after at most three marks, so a "####" heading does not end the section.
  static const base::Regex other_heading = rx(R"(^#{1,3}\s+\S)");
  static const base::Regex bullet = rx(R"(^[-*]\s+([^:]*):(.*)$)");
  static const base::Regex backtick = rx(R"(^`([^`]*)`)");
  static const base::Regex digits = rx(R"([0-9]+)", false);
  // Each pattern is tied to the start of the bullet's key and ends at a word boundary, so "Mood
  // (overall)" still fills mood.
  static const std::vector<std::pair<std::string, base::Regex>> keys = [] {
    std::vector<std::pair<std::string, base::Regex>> out;
    for (auto [field, word] : std::initializer_list<std::pair<const char*, const char*>>{
             {"mood", "mood"}, {"genre", "genre"}, {"bpm", "bpm"}, {"key", "key"},
             {"energy_arc", "energy arc"}, {"reference_track", "reference track"}})
      out.emplace_back(field, rx(std::string("^") + word + R"(\b)"));
    return out;
  }();
  MusicBrief brief;
  bool found = false, inside = false;
  const std::string text = valid_text(input);
  const auto lines = split_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string stripped = strip(lines[i]);
    // Tested before the other headings, because "## Music" matches both patterns.
    if (music_heading.search_valid(stripped)) {
      found = inside = true;
      continue;
    }
    if (!inside) continue;
    if (other_heading.search_valid(stripped)) {
      inside = false;
      continue;
    }
    auto b = match(bullet, stripped);
    if (!b) continue;
    const std::string key = strip(*(*b)[1]);
    std::optional<std::string> value = strip(*(*b)[2]);
    // A leading code span replaces the whole value: "`120` or so" becomes 120.
    if (auto span = match(backtick, *value)) value = strip(*(*span)[1]);
    // A value in angle brackets, such as "<mood>", counts as no value. The empty test comes first,
    // since front() and back() need a character to read.
    if (value->empty() || (value->front() == '<' && value->back() == '>')) value.reset();
    for (const auto& [field, re] : keys) {
      if (!re.search_valid(key)) continue;
      if (field == "bpm") {
        if (!value) break;
        // The first run of digits wins: "118-122" gives 118. A run too long for long long leaves
        // bpm unset and ends in the warning, as does a value without digits.
        auto run = digits.search_valid(*value);
        std::optional<long long> bpm;
        if (run) {
          try {
            bpm = std::stoll(value->substr(run->begin(), run->end() - run->begin()));
          } catch (const std::exception&) {
          }
        }
        if (bpm)
          brief.bpm = bpm;
        else
          brief.warnings.push_back({"could not read BPM " + quoted_form(*value), static_cast<int>(i) + 1, {}});
      } else if (field == "mood") {
        brief.mood = value;
      } else if (field == "genre") {
        brief.genre = value;
      } else if (field == "key") {
        brief.key = value;
      } else if (field == "energy_arc") {
        brief.energy_arc = value;
      } else {
        brief.reference_track = value;
      }
      break;
    }
  }
  if (!found)
    brief.warnings.push_back({"BRIEF.md has no Music section — no music will be generated", {}, {}});
  else if (!brief.has_content())
    brief.warnings.push_back({"BRIEF.md's Music section is empty — no music will be generated", {}, {}});
  return brief;
}

}  // namespace jobs::campaign
