#include "marketing/captions/caption_burn.h"

#include <algorithm>

#include "base/files.h"
#include "base/process.h"
#include "marketing/captions/font_metrics.h"
#include "marketing/captions/unicode_words.h"
#include "domain/rendering/ffmpeg_tools.h"

namespace marketing::captions {
namespace fs = std::filesystem;

std::vector<Word> authored_words(const std::vector<NarrationSegment>& narration) {
  std::vector<Word> words;
  for (std::size_t i = 0; i < narration.size(); ++i) {
    const auto& segment = narration[i];
    const auto tokens = text::split_words(text::trim(segment.text));
    const double start = std::max(0.0, segment.start);
    const double duration = std::max(0.0, segment.duration);
    if (tokens.empty() || duration == 0.0) continue;
    std::vector<double> weights;
    for (const auto& token : tokens) weights.push_back(std::max(1.0, 0.65 * text::letters_and_digits(token)));
    double total = 0;
    for (double w : weights) total += w;
    double cursor = start;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      const double end = cursor + duration * weights[t] / total;
      words.push_back(Word{tokens[t], cursor, end, static_cast<int>(i)});
      cursor = end;
    }
  }
  return words;
}

fs::path caption_document_path(const fs::path& output) {
  fs::path document = output;
  document.replace_extension(".ass");
  return document;
}

namespace {

// Runs ffmpeg with `argv` after the program; on a non-zero exit removes
// whatever it left at `output` so that no partial file passes for a result.
base::ProcessResult run_ffmpeg_to(const fs::path& program, const std::vector<std::string>& args,
                                  const fs::path& output, const std::optional<fs::path>& cwd = std::nullopt) {
  base::ProcessSpec spec;
  spec.argv = {program.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd;
  spec.merge_stderr = false;
  auto result = base::run_process(spec);
  if (result.exit_code != 0) {
    std::error_code ec;
    fs::remove(output, ec);
  }
  return result;
}

}  // namespace

fs::path burn_captions(const fs::path& video, const fs::path& document, const fs::path& output) {
  const fs::path ffmpeg = domain::rendering::resolve_ffmpeg({"ass"});
  // ffmpeg works in the document's folder and the filter gets the bare file
  // name, so no character of the data folder's path reaches the filter text.
  const fs::path doc = fs::absolute(document);
  const fs::path out = fs::absolute(output);
  // Errors only: then every line a filter writes is one of its failures.
  const auto result = run_ffmpeg_to(ffmpeg,
                                    {"-y", "-loglevel", "error", "-i", fs::absolute(video).string(), "-vf",
                                     _ass_filter(doc.filename().string()), "-c:v", "libx264", "-crf", "18",
                                     "-preset", "fast", "-c:a", "copy", out.string()},
                                    out, doc.parent_path());
  if (result.exit_code != 0) {
    throw CaptionBurnError("ffmpeg caption burn failed (exit " + std::to_string(result.exit_code) + "):\n" +
                           domain::rendering::tail_chars(result.error, 2000));
  }
  // libass reports what it could not take from the document and draws the
  // rest, and ffmpeg still exits 0: the captions would be silently wrong.
  if (const auto failure = domain::rendering::filter_failure(result.error)) {
    std::error_code ec;
    fs::remove(out, ec);
    throw CaptionBurnError("ffmpeg caption burn failed (filter error):\n" + domain::rendering::tail_chars(*failure, 2000));
  }
  return output;
}

namespace {

fs::path burn_words(const fs::path& video, const fs::path& output, const std::vector<Word>& words,
                    const CaptionOptions& options) {
  if (words.empty()) {
    // Nothing to draw: the stage's output is the input unchanged. A failed
    // copy leaves no output, and the caller keeps its uncaptioned master.
    try {
      run_ffmpeg_to(domain::rendering::resolve_ffmpeg({}), {"-y", "-i", video.string(), "-c", "copy", output.string()},
                    output);
    } catch (const std::exception&) {
      std::error_code ec;
      fs::remove(output, ec);
    }
    return output;
  }
  const std::string document = build_ass(words, options);
  const fs::path path = caption_document_path(output);
  base::atomic_write(path, document);
  return burn_captions(video, path, output);
}

}  // namespace

fs::path add_authored_captions(const fs::path& video, const fs::path& output,
                               const std::vector<NarrationSegment>& narration, const CaptionOptions& options) {
  return burn_words(video, output, authored_words(narration), options);
}

fs::path add_word_captions(const fs::path& video, const fs::path& output, const CaptionOptions& options,
                           const std::string& model_name) {
  CaptionOptions plain;
  plain.resolution = options.resolution;
  plain.accent_colour = options.accent_colour;
  plain.voice_windows = options.voice_windows;
  plain.style = options.style;
  plain.position = options.position;
  return burn_words(video, output, transcribe_words(video, model_name), plain);
}

}  // namespace marketing::captions
