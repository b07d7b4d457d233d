/*
 * Wraps PCRE2 compilation and matching behind Regex. The constructor fills an Impl with the
 * compiled code and a match context that carries the limits. Each search then creates its own
 * match data, has Impl::match run PCRE2 and sort its return codes into true, false or a
 * RegexError, and has Impl::read copy the offsets out. The two UTF-8 helpers at the end work on
 * plain bytes without PCRE2; find_all uses utf8_step to get past empty matches.
 */
#include "base/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace base {

namespace {

// A rule longer than this is not a text rule; a compiled form larger than
// kMaxCompiledBytes means a pattern built to exhaust memory.
constexpr PCRE2_SIZE kMaxPatternLength = 64 * 1024;
constexpr size_t kMaxCompiledBytes = 1024 * 1024;
// Work and memory of one match call: generous for narration-sized texts,
// small enough that catastrophic backtracking fails in well under a second.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 100'000;
// PCRE2 takes this limit in kibibytes, so the value amounts to 64 MiB.
constexpr uint32_t kHeapLimitKiB = 64 * 1024;

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  // PCRE2 returns a negative number for a code it has no text for, so the bare number is reported
  // instead.
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

struct CompileContextDeleter {
  void operator()(pcre2_compile_context* c) const { pcre2_compile_context_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* match_context = nullptr;
  // Both free functions accept null, so an Impl left half filled by a throwing constructor is
  // still released correctly.
  ~Impl() {
    pcre2_match_context_free(match_context);
    pcre2_code_free(code);
  }

  // One pcre2_match call into `md`; false when nothing matched.
  bool match(std::string_view s, size_t from, uint32_t options, pcre2_match_data* md) const {
    // `from` goes in as a start offset instead of shortening the view, so lookbehinds, \b and ^
    // still see the text before it and offsets stay relative to the whole subject.
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from, options, md,
                         match_context);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
      throw RegexError("pattern needs too much work on this text (" + error_text(rc) + ")");
    // The codes are negative and run downwards from ERR1 to ERR21, hence the comparison that looks
    // reversed.
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21)
      throw RegexError("text is not valid UTF-8 (" + error_text(rc) + ")");
    throw RegexError(error_text(rc));
  }

  RegexMatch read(pcre2_match_data* md) const {
    uint32_t pairs = pcre2_get_ovector_count(md);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    RegexMatch m;
    m.groups.resize(pairs);
    for (uint32_t i = 0; i < pairs; ++i) {
      // The slot stays nullopt but keeps its place, so an index is always the group number:
      // (a)|(b) on "b" gives group 0 = (0,1), group 1 = nullopt, group 2 = (0,1).
      if (ov[2 * i] == PCRE2_UNSET) continue;
      m.groups[i].emplace(ov[2 * i], ov[2 * i + 1]);
    }
    // \K inside a lookahead can report an end before the start; such a
    // "match" has no text to replace.
    if (m.end() < m.begin()) throw RegexError("match ends before it starts (\\K in an assertion)");
    return m;
  }
};

Regex::Regex(std::string_view pattern, const RegexFlags& flags) : impl_(std::make_unique<Impl>()) {
  uint32_t options = PCRE2_UTF;
  if (flags.caseless) options |= PCRE2_CASELESS;
  if (flags.multiline) options |= PCRE2_MULTILINE;
  if (flags.ucp) options |= PCRE2_UCP;
  if (flags.literal) options |= PCRE2_LITERAL;
  if (flags.tolerate_invalid_utf) options |= PCRE2_MATCH_INVALID_UTF;

  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> cc(pcre2_compile_context_create(nullptr));
  pcre2_set_max_pattern_length(cc.get(), kMaxPatternLength);
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                              &offset, cc.get());
  if (!impl_->code)
    throw RegexError(error_text(error) + " at offset " + std::to_string(offset));
  // The size is known only after compiling; throwing here still frees the code, because impl_
  // already owns it.
  size_t size = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_SIZE, &size);
  if (size > kMaxCompiledBytes)
    throw RegexError("pattern compiles to " + std::to_string(size) + " bytes, more than the limit of " +
                     std::to_string(kMaxCompiledBytes));
  impl_->match_context = pcre2_match_context_create(nullptr);
  // A pattern can open with its own (*LIMIT_MATCH=n), but PCRE2 honours that only when it lowers
  // the limit set here.
  pcre2_set_match_limit(impl_->match_context, kMatchLimit);
  pcre2_set_depth_limit(impl_->match_context, kDepthLimit);
  pcre2_set_heap_limit(impl_->match_context, kHeapLimitKiB);
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Impl.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t from) const {
  // An offset equal to the size is let through, since a pattern such as $ can match empty at the
  // very end.
  if (from > subject.size()) return std::nullopt;
  MatchData md(pcre2_match_data_create_from_pattern(impl_->code, nullptr));
  if (!impl_->match(subject, from, 0, md.get())) return std::nullopt;
  return impl_->read(md.get());
}

std::optional<RegexMatch> Regex::search_valid(std::string_view subject, size_t from) const {
  if (from > subject.size()) return std::nullopt;
  MatchData md(pcre2_match_data_create_from_pattern(impl_->code, nullptr));
  if (!impl_->match(subject, from, PCRE2_NO_UTF_CHECK, md.get())) return std::nullopt;
  return impl_->read(md.get());
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  MatchData md(pcre2_match_data_create_from_pattern(impl_->code, nullptr));
  size_t pos = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    // After an empty match the retry must start exactly at pos and consume something. For a* on
    // "ba": (0,0) is found, the retry at 0 fails, pos steps to 1, (1,2) is found, then (2,2), and
    // the retry at the end stops the loop.
    uint32_t options = after_empty ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    // The first call has checked the subject's UTF-8; checking it again on
    // every later call would make a long text with many matches quadratic.
    if (!out.empty()) options |= PCRE2_NO_UTF_CHECK;
    if (!impl_->match(subject, pos, options, md.get())) {
      // A failed ordinary search means no match is left further on, while a failed anchored retry
      // rules out this position only.
      if (!after_empty || pos >= subject.size()) break;
      // Nothing but the empty match here: step over one whole character.
      pos += utf8_step(subject, pos);
      after_empty = false;
      continue;
    }
    RegexMatch m = impl_->read(md.get());
    after_empty = m.end() == m.begin();
    pos = m.end();
    out.push_back(std::move(m));
  }
  return out;
}

int Regex::capture_count() const {
  uint32_t n = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &n);
  return static_cast<int>(n);
}

std::optional<int> Regex::group_number(std::string_view name) const {
  // The lookup expects a terminated string, which a string_view does not promise.
  std::string z(name);
  int n = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(z.c_str()));
  // Negative for an unknown name, and also for one shared by several groups, which a pattern can
  // permit with (?J).
  if (n < 0) return std::nullopt;
  return n;
}

size_t utf8_step(std::string_view s, size_t at) {
  // Counts continuation bytes without judging the lead byte. The result is 1 to 4, never 0, so
  // find_all always advances; C3 A9 followed by "x" gives 2.
  size_t i = at + 1;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && i - at < 4) ++i;
  return i - at;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by sequence length, this refuses overlong forms: C0 80 decodes to 0, below the 0x80
    // a two-byte sequence must reach. ED A0 80 decodes to 0xD800 and fails as a surrogate.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace base
