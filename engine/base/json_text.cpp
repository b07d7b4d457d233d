/*
 * Writes nlohmann values as JSON text with the spacing, escapes and float format of Python's
 * json.dumps. Both dumps overloads use the dump_value template, which walks the value depth first
 * and appends to one string, with append_escaped for keys and strings and float_repr for floats.
 * canonical_json is dumps with fixed options. The walk recurses once per nesting level and sets no
 * limit, so the depth must be bounded before a value gets here. Any change to the bytes written
 * also changes every digest made from them.
 */
#include "base/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

namespace base {
namespace {

void append_escaped(std::string& out, std::string_view s, bool ensure_ascii) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    char buf[16];
    // Control characters below 0x20 are escaped in both modes, but DEL only in ASCII mode, as
    // json.dumps does.
    if (c < 0x20 || (c == 0x7F && ensure_ascii)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; a broken one reads as U+FFFD, as Python would
    // never hold it in a str.
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else len = 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      cp = 0xFFFD;
      // Only the bad lead byte is consumed, so in C3 41 the "A" is still read as itself after the
      // replacement character.
      len = 1;
    }
    if (!ensure_ascii) {
      if (ok) out.append(s.substr(i, len));
      else out += "\xEF\xBF\xBD";
    } else if (cp >= 0x10000) {
      uint32_t v = cp - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    }
    i += len;
  }
  out.push_back('"');
}

template <class J>
void dump_value(std::string& out, const J& v, const DumpOptions& o, int depth) {
  const bool pretty = o.indent >= 0;
  const char* item_sep = pretty ? "," : (o.compact ? "," : ", ");
  const char* key_sep = o.compact ? ":" : ": ";
  // To be called only when pretty is true: a negative indent cast to size_t would ask for an
  // enormous run of blanks. An indent of 0 still breaks lines, without blanks.
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(o.indent) * d, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); return;
    case nlohmann::json::value_t::number_float: out += float_repr(v.template get<double>()); return;
    case nlohmann::json::value_t::string:
      append_escaped(out, v.template get_ref<const std::string&>(), o.ensure_ascii);
      return;
    case nlohmann::json::value_t::array: {
      // An empty array stays "[]" even when indenting, with no line break inside, and an empty
      // object is treated alike.
      if (v.empty()) { out += "[]"; return; }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += item_sep;
        first = false;
        if (pretty) newline(depth + 1);
        dump_value(out, e, o, depth + 1);
      }
      if (pretty) newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      // Sorting pointers reorders the members without copying values or touching v. It matters for
      // ordered_json, which iterates in insertion order; plain json already iterates by key.
      std::vector<std::pair<const std::string*, const J*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      if (o.sort_keys) {
        // Python sorts by code point; UTF-8 byte order is the same order.
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, val] : items) {
        if (!first) out += item_sep;
        first = false;
        if (pretty) newline(depth + 1);
        append_escaped(out, *k, o.ensure_ascii);
        out += key_sep;
        dump_value(out, *val, o, depth + 1);
      }
      if (pretty) newline(depth);
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
  }
}

}  // namespace

std::string float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // -0.0 compares equal to 0, so only signbit can tell the two apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, then laid out as repr does:
  // positional for exponents -4..15, scientific otherwise.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  // exp is the power of ten of the first digit. 0.00015 has digits "15" and exp -4, giving "0."
  // plus three zeros plus "15". 100 has digits "1" and exp 2, so two zeros and ".0" are added.
  // 1234.5 has digits "12345" and exp 3, so the point goes after four digits.
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (static_cast<int>(digits.size()) <= exp + 1) {
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - static_cast<int>(digits.size())), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(exp + 1));
      out += '.';
      out += digits.substr(static_cast<size_t>(exp + 1));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char ebuf[16];
  // At least two exponent digits, as in 1e-05; a larger exponent keeps all of its digits, as in
  // 1e+100.
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  out += ebuf;
  return out;
}

std::string dumps(const nlohmann::json& value, const DumpOptions& options) {
  std::string out;
  dump_value(out, value, options, 0);
  return out;
}

std::string dumps(const nlohmann::ordered_json& value, const DumpOptions& options) {
  std::string out;
  dump_value(out, value, options, 0);
  return out;
}

// Key order in the input does not matter, but number types do: 1 is written as 1 and 1.0 as 1.0,
// so the two give different texts.
std::string canonical_json(const nlohmann::json& value) {
  return dumps(value, DumpOptions{.sort_keys = true, .compact = true, .ensure_ascii = true});
}

}  // namespace base
