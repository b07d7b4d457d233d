/*
 * Reads JSON through nlohmann's SAX events so that nesting is checked at each opening bracket,
 * before anything is built for it. parse_bounded drives BoundedSax, which counts depth and passes
 * the events on to nlohmann's tree builder. refuse_hostile_json drives ScanSax, which counts the
 * same way but builds nothing. A handler that returns false stops the parser without giving a
 * position, so for a depth fault throw_too_deep scans the text again to find the byte.
 */
#include "base/json_parse.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace base {
namespace {

// "number overflow ..." of "[json.exception.out_of_range.406] number overflow ...".
std::string bare_message(const std::exception& e) {
  std::string message = e.what();
  auto close = message.find("] ");
  if (close != std::string::npos) message.erase(0, close + 2);
  return message;
}

// nlohmann's own tree builder, with a depth count and with every failure
// (an out-of-range number is an out_of_range error there) made a parse_error
// that names the byte where reading stopped.
template <class Json>
class BoundedSax {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  BoundedSax(Json& root, std::map<std::string, std::string>* top_number_texts)
      : tree_(root, true), top_number_texts_(top_number_texts) {}

  bool null() { return tree_.null(); }
  bool boolean(bool v) { return tree_.boolean(v); }
  bool number_integer(number_integer_t v) { return tree_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return tree_.number_unsigned(v); }
  // Only numbers read as floating point arrive here, such as 1.10 or an integer too wide for 64
  // bits. Integers that fit go to the two handlers above and leave no text in the map.
  bool number_float(number_float_t v, const string_t& text) {
    if (top_number_texts_ && depth_ == 1 && in_top_member_) (*top_number_texts_)[last_key_] = text;
    return tree_.number_float(v, text);
  }
  bool string(string_t& v) { return tree_.string(v); }
  bool binary(binary_t& v) { return tree_.binary(v); }
  bool start_object(std::size_t n) { return enter() && tree_.start_object(n); }
  bool key(string_t& k) {
    // Depth 1 alone does not prove a top-level member, as the elements of a top-level array are at
    // depth 1 too. Those have no key, so the flag stays false for [1.5], while {"a": 1.5} records
    // "1.5" under "a". In {"a": {"x": 1.5}} the key x comes at depth 2 and clears the flag.
    in_top_member_ = depth_ == 1;
    if (in_top_member_) last_key_ = k;
    return tree_.key(k);
  }
  bool end_object() { return leave() && tree_.end_object(); }
  bool start_array(std::size_t n) {
    if (depth_ == 1) in_top_member_ = false;
    return enter() && tree_.start_array(n);
  }
  bool end_array() { return leave() && tree_.end_array(); }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    // Syntax faults come as parse_error, which tree_ throws itself because it was constructed with
    // exceptions on. A number such as 1e999999 comes as out_of_range and is rebuilt as a
    // parse_error with the same position.
    if constexpr (std::is_same_v<Exception, nlohmann::json::parse_error>) {
      return tree_.parse_error(position, token, e);
    } else {
      throw nlohmann::json::parse_error::create(101, position, bare_message(e), nullptr);
    }
  }

  // Where the parser stands is only known to the parser; depth is refused at
  // the next event, and the caller reports the offset it tracked.
  bool too_deep() const { return too_deep_; }

 private:
  // start_object and start_array call this before the tree sees the bracket, so level 257 is
  // refused without a node being added for it.
  bool enter() {
    if (++depth_ > kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> tree_;
  std::map<std::string, std::string>* top_number_texts_;
  int depth_ = 0;
  bool in_top_member_ = false;
  bool too_deep_ = false;
  std::string last_key_;
};

// The byte (from 1) of the bracket that opens level kMaxJsonDepth + 1.
std::size_t too_deep_offset(std::string_view text) {
  // Must count as enter() does, or the offset would name the wrong bracket. For 300 opening
  // brackets in a row, depth reaches 257 at i = 256 and the result is 257. Brackets inside strings
  // do not count, and skipping the character after a backslash keeps an escaped quote from ending
  // the string.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

[[noreturn]] void throw_too_deep(std::string_view text) {
  throw nlohmann::json::parse_error::create(
      101, too_deep_offset(text), "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
}

template <class Json>
Json parse_bounded(std::string_view text, std::map<std::string, std::string>* top_number_texts) {
  Json value;
  BoundedSax<Json> sax(value, top_number_texts);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
  // sax_parse also returns false for a depth stop, so this test has to come before the general
  // message below.
  if (!ok && sax.too_deep()) throw_too_deep(text);
  if (!ok) throw nlohmann::json::parse_error::create(101, text.size(), "invalid JSON", nullptr);
  return value;
}

// Counts depth and watches numbers without building anything.
class ScanSax {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool key(string_t&) { return true; }
  bool start_object(std::size_t) { return enter(); }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(); }
  bool end_array() { return leave(); }

  // A syntax error ends the scan quietly; a number out of range is kept.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& e) {
    if constexpr (!std::is_same_v<Exception, nlohmann::json::parse_error>) {
      // Stored instead of thrown, for refuse_hostile_json to raise after the scan. The scan ends
      // at its first fault, so a number behind a syntax error is not looked at.
      overflow_ = {position, bare_message(e)};
    }
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::optional<std::pair<std::size_t, std::string>>& overflow() const { return overflow_; }

 private:
  bool enter() {
    if (++depth_ > kMaxJsonDepth) too_deep_ = true;
    return !too_deep_;
  }
  bool leave() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool too_deep_ = false;
  std::optional<std::pair<std::size_t, std::string>> overflow_;
};

}  // namespace

void refuse_hostile_json(std::string_view text) {
  ScanSax sax;
  // The result is left unread because false also stands for an ordinary syntax error, which has to
  // pass here. The two faults that matter are asked from sax afterwards.
  nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  if (sax.too_deep()) throw_too_deep(text);
  if (const auto& overflow = sax.overflow())
    throw nlohmann::json::parse_error::create(101, overflow->first, overflow->second, nullptr);
}

nlohmann::json parse_outside_json(std::string_view text) { return parse_bounded<nlohmann::json>(text, nullptr); }

// The map is filled while reading and is not cleared first, so earlier entries stay, and text that
// fails halfway leaves the numbers read up to then.
nlohmann::ordered_json parse_outside_ordered_json(std::string_view text,
                                                  std::map<std::string, std::string>* top_number_texts) {
  return parse_bounded<nlohmann::ordered_json>(text, top_number_texts);
}

}  // namespace base
