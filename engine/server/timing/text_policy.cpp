#include "server/timing/text_policy.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/record_fields.h"
#include "base/regex.h"
#include "domain/timeline/fields.h"
#include "server/timing/unicode_text.h"

namespace server::timing {

Q_RECORD_TABLE(TextPolicyFix) {
  Q_FIELD(rule_id);
  Q_FIELD(matched);
  Q_FIELD(replacement);
  Q_FIELD(offset);
}

Q_RECORD_TABLE(TextPolicyFinding) {
  Q_FIELD(rule_id);
  Q_FIELD(severity);
  Q_FIELD(matched);
  Q_FIELD(offset);
  Q_FIELD(reason);
}

namespace {

using nlohmann::json;
namespace fields = domain::timeline::fields;

[[noreturn]] void rule_error(const std::string& id, const std::string& message) {
  throw TextPolicyError("text policy rule '" + id + "': " + message);
}

struct Rule {
  std::string id;
  const json* raw = nullptr;
};

// The rules of `scope` and `severity`, in list order.
std::vector<Rule> select_rules(const json& rules, const std::string& scope, const std::string& severity) {
  std::vector<Rule> out;
  for (const auto& r : rules) {
    if (!r.is_object()) continue;
    const json* enabled = fields::get(r, "enabled");
    if (enabled && enabled->is_boolean() && !enabled->get<bool>()) continue;
    const json* sev = fields::get(r, "severity");
    if (!sev || !sev->is_string() || sev->get_ref<const std::string&>() != severity) continue;
    const json* scopes = fields::get(r, "scope");
    if (!scopes || !scopes->is_array()) continue;
    bool in_scope = std::any_of(scopes->begin(), scopes->end(),
                                [&](const json& s) { return s.is_string() && s.get_ref<const std::string&>() == scope; });
    if (!in_scope) continue;
    out.push_back({fields::text(fields::get(r, "id")), &r});
  }
  return out;
}

base::Regex compile_matcher(const Rule& rule) {
  const json* pattern = fields::get(*rule.raw, "pattern");
  if (!pattern || !pattern->is_string()) rule_error(rule.id, "pattern is not text");
  base::RegexFlags flags;
  if (fields::text(fields::get(*rule.raw, "kind")) == "literal") {
    flags.literal = true;
  } else {
    flags.multiline = true;  // the rule's own inline flags add the rest
    // \b, \w, \d and the classes act on every script, as in the avatar
    // engine's own evaluation: "\bdr\b" must not match inside "drôle".
    flags.ucp = true;
  }
  try {
    return base::Regex(pattern->get_ref<const std::string&>(), flags);
  } catch (const base::RegexError& e) {
    rule_error(rule.id, e.what());
  }
}

std::vector<base::RegexMatch> matches_of(const Rule& rule, const base::Regex& re, std::string_view text) {
  try {
    return re.find_all(text);
  } catch (const base::RegexError& e) {
    rule_error(rule.id, e.what());
  }
}

// Counts code points while walking forward through one valid UTF-8 text.
class Offsets {
 public:
  explicit Offsets(std::string_view text) : text_(text) {}
  int64_t at(size_t byte) {
    for (; byte_ < byte; ++byte_)
      if ((static_cast<unsigned char>(text_[byte_]) & 0xC0) != 0x80) ++count_;
    return count_;
  }

 private:
  std::string_view text_;
  size_t byte_ = 0;
  int64_t count_ = 0;
};

void append_code_point(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A replacement with backslash references, parsed once per rule: a list of
// literal pieces and group numbers, under the avatar engine's template rules
// (\1..\99, \g<name>, \g<number>, \0 and three-digit octal escapes, \n \t \\
// and the other standard escapes; an unknown letter escape is an error, any
// other escaped character stays as written).
class Template {
 public:
  Template(const std::string& repl, const base::Regex& re, const std::string& rule_id) {
    auto fail = [&](const std::string& why) { rule_error(rule_id, "bad replacement template: " + why); };
    auto group = [&](int n) {
      if (n > re.capture_count()) fail("invalid group reference " + std::to_string(n));
      parts_.push_back({{}, n});
    };
    std::string literal;
    auto flush = [&] {
      if (!literal.empty()) parts_.push_back({std::move(literal), -1});
      literal.clear();
    };
    size_t i = 0;
    while (i < repl.size()) {
      char c = repl[i++];
      if (c != '\\') {
        literal += c;
        continue;
      }
      if (i >= repl.size()) fail("bad escape (end of pattern)");
      c = repl[i++];
      if (c == 'g') {
        if (i >= repl.size() || repl[i] != '<') fail("missing <");
        size_t close = repl.find('>', i + 1);
        if (close == std::string::npos) fail("missing >, unterminated name");
        std::string name = repl.substr(i + 1, close - i - 1);
        i = close + 1;
        if (name.empty()) fail("missing group name");
        std::optional<int> number;
        if (std::all_of(name.begin(), name.end(), is_digit)) {
          number = name.size() > 9 ? INT32_MAX : std::stoi(name);
        } else {
          number = re.group_number(name);
          if (!number) fail("unknown group name '" + name + "'");
        }
        flush();
        group(*number);
      } else if (c == '0') {
        uint32_t value = 0;
        for (int k = 0; k < 2 && i < repl.size() && is_octal(repl[i]); ++k) value = value * 8 + (repl[i++] - '0');
        append_code_point(literal, value);
      } else if (is_digit(c)) {
        int number = c - '0';
        if (i < repl.size() && is_digit(repl[i])) {
          char second = repl[i++];
          if (is_octal(c) && is_octal(second) && i < repl.size() && is_octal(repl[i])) {
            uint32_t value = (c - '0') * 64 + (second - '0') * 8 + (repl[i++] - '0');
            if (value > 0377) fail("octal escape value \\" + repl.substr(i - 3, 3) + " outside of range 0-0o377");
            append_code_point(literal, value);
            continue;
          }
          number = number * 10 + (second - '0');
        }
        flush();
        group(number);
      } else {
        static constexpr std::string_view kEscapes = "a\ab\bf\fn\nr\rt\tv\v\\\\";
        size_t at = kEscapes.find(c);
        if (at != std::string_view::npos && at % 2 == 0) {
          literal += kEscapes[at + 1];
        } else if (is_ascii_letter(c)) {
          fail(std::string("bad escape \\") + c);
        } else {
          literal += '\\';
          literal += c;
        }
      }
    }
    flush();
  }

  std::string expand(std::string_view subject, const base::RegexMatch& m) const {
    std::string out;
    for (const auto& p : parts_) {
      if (p.group < 0) {
        out += p.text;
      } else if (const auto& g = m.groups[static_cast<size_t>(p.group)]) {
        out.append(subject.substr(g->first, g->second - g->first));
      }  // a group that did not take part inserts nothing
    }
    return out;
  }

 private:
  struct Part {
    std::string text;
    int group;  // < 0: literal text
  };
  std::vector<Part> parts_;
};

std::string replacement_of(const Rule& rule) {
  const json* r = fields::get(*rule.raw, "replacement");
  if (!r || r->is_null()) return "";
  if (!r->is_string()) rule_error(rule.id, "replacement is not text");
  return r->get<std::string>();
}

// nullptr when there is nothing to evaluate; the list otherwise.
const json* usable_rules(const nlohmann::json* rules) {
  if (!rules || rules->is_null()) return nullptr;
  if (!rules->is_array()) throw TextPolicyError("text policy rules are not a list");
  return rules->empty() ? nullptr : rules;
}

void require_utf8(const std::string& text) {
  if (!base::is_valid_utf8(text)) throw TextPolicyError("text is not valid UTF-8");
}

}  // namespace

TextPolicyResult apply_text_policy(const std::string& text, const std::string& scope, const nlohmann::json* rules) {
  TextPolicyResult out{text, {}};
  if (text.empty()) return out;
  const json* list = usable_rules(rules);
  if (!list) return out;
  require_utf8(text);
  for (const Rule& rule : select_rules(*list, scope, "block")) {
    base::Regex re = compile_matcher(rule);
    std::string repl = replacement_of(rule);
    std::optional<Template> tmpl;
    if (repl.find('\\') != std::string::npos) tmpl.emplace(repl, re, rule.id);
    const std::string& current = out.text;
    std::vector<base::RegexMatch> matches = matches_of(rule, re, current);
    if (matches.empty()) continue;
    Offsets offsets(current);
    std::string next;
    next.reserve(current.size());
    size_t copied = 0;
    for (const auto& m : matches) {
      std::string sub = tmpl ? tmpl->expand(current, m) : repl;
      next.append(current, copied, m.begin() - copied);
      next += sub;
      copied = m.end();
      out.fixes.push_back({rule.id, current.substr(m.begin(), m.end() - m.begin()), std::move(sub),
                           offsets.at(m.begin())});
    }
    next.append(current, copied, std::string::npos);
    out.text = std::move(next);
  }
  return out;
}

std::vector<TextPolicyFinding> scan_text_policy(const std::string& text, const std::string& scope,
                                                const nlohmann::json* rules) {
  std::vector<TextPolicyFinding> out;
  if (text.empty()) return out;
  const json* list = usable_rules(rules);
  if (!list) return out;
  require_utf8(text);
  for (const char* severity : {"block", "warn"}) {
    for (const Rule& rule : select_rules(*list, scope, severity)) {
      base::Regex re = compile_matcher(rule);
      std::string reason = fields::text(fields::get(*rule.raw, "reason"));
      Offsets offsets(text);
      for (const auto& m : matches_of(rule, re, text))
        out.push_back({rule.id, severity, text.substr(m.begin(), m.end() - m.begin()), offsets.at(m.begin()), reason});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TextPolicyFinding& a, const TextPolicyFinding& b) { return a.offset < b.offset; });
  return out;
}

int64_t count_speakable_chars(std::string_view text) {
  int64_t n = 0;
  detail::for_each_code_point(text, [&](int32_t cp) {
    if (cp == '\'' || detail::is_letter_or_number(cp)) ++n;
  });
  return n;
}

int64_t count_speakable_words(std::string_view text) {
  int64_t words = 0;
  bool in_run = false, run_speaks = false;
  detail::for_each_code_point(text, [&](int32_t cp) {
    if (detail::is_white_space(cp)) {
      if (in_run && run_speaks) ++words;
      in_run = run_speaks = false;
      return;
    }
    in_run = true;
    if (detail::is_letter_or_number(cp)) run_speaks = true;
  });
  if (in_run && run_speaks) ++words;
  return words;
}

}  // namespace server::timing
