/*
 * Turns timed narration items into SubRip cues and writes them as one file. write_srt asks
 * transcript_cues for the cues, which collapses each item's white space, splits it into sentences
 * and divides the item's time among them; srt_time then formats both ends of each cue. The
 * sentence and word helpers look for a plain ' ' only, so they rely on the text having been
 * collapsed first.
 */
#include "marketing/transcript.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/files.h"
#include "base/numbers.h"

namespace marketing {
namespace {

#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Every run of white space as one blank, none at either end.
std::string collapse_blanks(const std::string& text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (is_blank(c)) {
      // A blank is only remembered here and written before the next visible character, which is
      // how leading and trailing runs vanish.
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

// Sentences of a collapsed text: it splits at each blank after ".", "!" or
// "?". No abbreviation list: the transcript only paces its cues by sentence.
std::vector<std::string> sentences_of(const std::string& text) {
  std::vector<std::string> sentences;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The mark stays with its sentence and the blank is dropped: "Go now. Stop!" gives "Go now."
    // and "Stop!". "3.5" stays whole because no blank follows the dot.
    if (c == ' ' && i > 0 && (text[i - 1] == '.' || text[i - 1] == '!' || text[i - 1] == '?')) {
      if (!current.empty()) sentences.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  if (!current.empty()) sentences.push_back(current);
  return sentences;
}

// Runs of non-blank characters, at least 1.
int word_weight(const std::string& sentence) {
  int words = 0;
  bool in_word = false;
  for (char c : sentence) {
    if (c == ' ') {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return std::max(1, words);
}

}  // namespace

std::vector<TranscriptCue> transcript_cues(const std::vector<TranscriptItem>& items) {
  std::vector<TranscriptItem> sorted = items;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::vector<TranscriptCue> cues;
  for (const auto& item : sorted) {
    const std::string text = collapse_blanks(item.text);
    // Written as a negation so that a NaN duration is skipped too.
    if (text.empty() || !(item.duration > 0.0)) continue;
    const auto sentences = sentences_of(text);
    double total = 0;
    for (const auto& s : sentences) total += word_weight(s);
    double cursor = item.start;
    for (const auto& s : sentences) {
      // Each sentence starts where the last one ended, so an item has no gaps. At start 10 with 6
      // s, sentences of 2 and 4 words get 10 to 12 and 12 to 16. The weight is at least 1, so
      // total is never 0 here.
      const double end = cursor + item.duration * word_weight(s) / total;
      cues.push_back({cursor, end, s});
      cursor = end;
    }
  }
  return cues;
}

std::string srt_time(double seconds) {
  // Rounding comes before the split into fields so that it carries over: 59.9996 s is 60000 ms and
  // prints as 00:01:00,000, not with 60 in the seconds field.
  const double rounded = base::round_half_even(seconds * 1000.0, 0);
  // Clamped far above any render's length so the conversion stays defined.
  const int64_t ms = rounded > 0 ? static_cast<int64_t>(std::min(rounded, 1e15)) : 0;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return buf;
}

std::optional<fs::path> write_srt(const fs::path& path, const std::vector<TranscriptItem>& items) {
  const auto cues = transcript_cues(items);
  if (cues.empty()) return std::nullopt;
  std::string body;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    // SubRip parts its cues with an empty line and numbers them from 1.
    if (i > 0) body += kLineEnd;
    body += std::to_string(i + 1) + kLineEnd;
    body += srt_time(cues[i].start) + " --> " + srt_time(cues[i].end) + kLineEnd;
    body += cues[i].text + kLineEnd;
  }
  base::atomic_write(path, body);
  return path;
}

}  // namespace marketing
