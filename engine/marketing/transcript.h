#pragma once
// The caption transcript of a render: timed narration items become one SubRip
// (.srt) file, one cue per sentence, each sentence's share of its item's time
// weighted by its word count.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace marketing {

namespace fs = std::filesystem;

// One narration item on the timeline; seconds.
struct TranscriptItem {
  double start = 0.0;
  double duration = 0.0;
  std::string text;
};

// One cue of the transcript: a sentence and its window in seconds.
struct TranscriptCue {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  bool operator==(const TranscriptCue&) const = default;
};

// The cues of `items`, sorted by start (equal starts keep their order). An
// item whose text is blank or whose duration is 0 or less gives none;
// sentences end at white space after ".", "!" or "?".
std::vector<TranscriptCue> transcript_cues(const std::vector<TranscriptItem>& items);

// A time in the SubRip form "HH:MM:SS,mmm": milliseconds rounded half to
// even and never below 0; hours take a third digit from 100 hours on.
std::string srt_time(double seconds);

// Writes the SubRip file of `items` at `path` (parents made, replaced
// atomically) with this platform's line ends and returns `path`. With no cue
// it writes nothing, leaves any file at `path` alone and returns nullopt,
// since an empty file would pass for a transcript with a reader that only
// checks that the file exists. Throws std::system_error when it cannot write.
std::optional<fs::path> write_srt(const fs::path& path, const std::vector<TranscriptItem>& items);

}  // namespace marketing
