// The adapter to the optional outside speech recogniser behind
// transcribe_words.
#include <optional>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hashing.h"
#include "base/process.h"
#include "base/text.h"
#include "marketing/captions/caption_burn.h"

namespace marketing::captions {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

// A null or a string gives nullopt instead of an error, so the caller decides: words_of refuses a
// word without a start but keeps one without an end.
std::optional<double> seconds_of(const json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// The words of the recogniser's result document; throws on a malformed one.
std::vector<Word> words_of(const json& result) {
  std::vector<Word> words;
  const auto& segments = result.at("segments");
  for (std::size_t j = 0; j < segments.size(); ++j) {
    // A segment without words is skipped but still uses up its index, so seg stays the segment's
    // place in the document: with words only in segments 0 and 2, they carry 0 and 2.
    const auto found = segments[j].find("words");
    if (found == segments[j].end()) continue;
    for (const auto& item : *found) {
      const auto start = seconds_of(item.at("start"));
      if (!start) throw std::runtime_error("word without a start");
      words.push_back(Word{base::trim(item.at("word").get<std::string>()), *start,
                           item.contains("end") ? seconds_of(item["end"]) : std::nullopt, static_cast<int>(j)});
    }
  }
  return words;
}

}  // namespace

// Each failure handled here, from a missing program to a malformed document, ends as an empty
// list, which a caller cannot tell from media without speech.
std::vector<Word> transcribe_words(const fs::path& media, const std::string& model_name) {
  const auto program = base::which(SPEECH_RECOGNIZER_PROGRAM);
  if (!program) return {};
  try {
    base::TempFolder out("q-recognise-");
    base::ProcessSpec spec;
    spec.argv = {program->string(), fs::absolute(media).string(), "--model", model_name, "--word_timestamps",
                 "True", "--output_format", "json", "--output_dir", out.path().string(), "--verbose", "False"};
    spec.merge_stderr = true;
    spec.new_group = false;  // a Stop that kills the render's group reaches the recogniser too
    if (base::run_process(spec).exit_code != 0) return {};
    // The result is looked up under the media's stem: /w/talk.mkv is read back from talk.json in
    // the output folder.
    const auto text = base::read_text(out.path() / (media.stem().string() + ".json"));
    if (!text) return {};
    return words_of(json::parse(*text));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace marketing::captions
