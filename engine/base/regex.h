#pragma once
// Regular expressions (PCRE2, 8-bit, UTF-8 subjects). Patterns may come from
// outside (a peer's text policy), so every compiled pattern is bounded in size
// and every match in work, depth and memory: a pathological pattern fails with
// RegexError instead of hanging its caller.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace base {

// A pattern that does not compile, a match that ran out of its limits, or a
// subject that is not UTF-8 where UTF-8 is required.
Q_ERROR(RegexError, Error);

struct RegexFlags {
  bool caseless = false;
  bool multiline = false;   // ^ and $ match at every line
  bool ucp = false;         // \w, \b, \s and \d follow Unicode properties
  bool literal = false;     // every character of the pattern stands for itself
  // Match around invalid UTF-8 in subjects instead of refusing them.
  bool tolerate_invalid_utf = false;
};

// One match: byte offsets into the subject of the whole match (group 0) and
// of each capture group; a group that did not take part is nullopt.
struct RegexMatch {
  std::vector<std::optional<std::pair<size_t, size_t>>> groups;
  size_t begin() const { return groups[0]->first; }
  size_t end() const { return groups[0]->second; }
};

class Regex {
 public:
  // Compiles `pattern` as UTF-8. Throws RegexError with PCRE2's message and
  // the offset of the fault, or when the pattern or its compiled form is
  // larger than the limits allow.
  explicit Regex(std::string_view pattern, const RegexFlags& flags = {});
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // The first match starting at or after byte `from`, or nullopt. Throws
  // RegexError when a limit runs out or the subject is not valid UTF-8 (unless
  // tolerated).
  std::optional<RegexMatch> search(std::string_view subject, size_t from = 0) const;

  // As search, for a subject the caller knows to be valid UTF-8 (checked once
  // with is_valid_utf8): PCRE2 otherwise re-checks the whole subject on every
  // call, which makes many searches through one long text quadratic. Invalid
  // UTF-8 here is undefined behaviour; patterns compiled to tolerate invalid
  // UTF-8 gain nothing (PCRE2 checks them regardless).
  std::optional<RegexMatch> search_valid(std::string_view subject, size_t from = 0) const;

  // Every non-overlapping match, left to right, as a global replace finds
  // them: after an empty match the search retries at the same place for a
  // non-empty one, then moves on by one code point. Throws like search().
  std::vector<RegexMatch> find_all(std::string_view subject) const;

  // Number of capture groups (group 0 not counted).
  int capture_count() const;
  // The number of the group called `name`, or nullopt.
  std::optional<int> group_number(std::string_view name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Byte length of the UTF-8 sequence starting at s[at] (1 for a stray byte).
size_t utf8_step(std::string_view s, size_t at);

}  // namespace base
