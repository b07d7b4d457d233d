#pragma once
// Sentence cadence: narration is spoken sentence by sentence, each with its
// own intonation, so the text is first split into sentences.
#include <string>
#include <vector>

namespace domain::timeline {

// The sentences of `text`, split after ".", "!" or "?" followed by white
// space; the full stops of common abbreviations ("Dr.", "e.g.", ...) never end
// a sentence. Never empty: a blank text, or one with no sentence, gives the
// text itself as the one element. Never fails, not even on invalid UTF-8.
std::vector<std::string> split_sentences(const std::string& text);

}  // namespace domain::timeline
