#include "marketing/captions/caption_burn.h"

#include <algorithm>

#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/process.h"
#include "marketing/captions/font_metrics.h"
#include "marketing/captions/unicode_words.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/publication.h"
#include "server/models/render_profiles.h"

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

// Throws for a burn that failed, and for one whose document libass could
// only partly take: it draws the rest and ffmpeg still exits 0, so the
// captions would be silently wrong. Removes what the burn wrote at `written`.
void check_burn(const base::ProcessResult& result, const fs::path& written) {
  if (result.exit_code != 0) {
    throw CaptionBurnError("ffmpeg caption burn failed (exit " + std::to_string(result.exit_code) + "):\n" +
                           domain::rendering::tail_chars(result.error, 2000));
  }
  if (const auto failure = domain::rendering::filter_failure(result.error)) {
    domain::rendering::remove_quietly(written);
    throw CaptionBurnError("ffmpeg caption burn failed (filter error):\n" + domain::rendering::tail_chars(*failure, 2000));
  }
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
  check_burn(result, out);
  return output;
}

namespace {

// "H:MM:SS.CC" of an ASS event in seconds; -1 when unreadable.
double ass_seconds(const std::string& text) {
  int h = 0, m = 0;
  double sec = 0;
  if (std::sscanf(text.c_str(), "%d:%d:%lf", &h, &m, &sec) != 3) return -1;
  return h * 3600.0 + m * 60.0 + sec;
}

// The document's lines apart from its events, and its events with their
// times.
struct CaptionEvents {
  std::string header;
  struct Event {
    double start = 0, end = 0;
    std::string line;
  };
  std::vector<Event> events;
};

CaptionEvents caption_events(const std::string& document) {
  CaptionEvents out;
  std::istringstream lines(document);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Dialogue:")) {
      out.header += line + "\n";
      continue;
    }
    // Layer, Start, End come first and hold no comma.
    const auto a = line.find(',');
    const auto b = a == std::string::npos ? a : line.find(',', a + 1);
    const auto c = b == std::string::npos ? b : line.find(',', b + 1);
    if (c == std::string::npos) {
      // Not readable as timed: it may show anywhere, so every piece burns it.
      out.events.push_back({0, 1e12, line});
      continue;
    }
    double start = ass_seconds(line.substr(a + 1, b - a - 1)), end = ass_seconds(line.substr(b + 1, c - b - 1));
    if (start < 0 || end < 0) start = 0, end = 1e12;
    out.events.push_back({start, end, line});
  }
  return out;
}

constexpr int kPieceFps = server::models::RENDER_FPS;

}  // namespace

fs::path burn_captions_by_pieces(const PieceBurn& burn, const fs::path& video, const fs::path& document,
                                 const fs::path& output) {
  const fs::path ffmpeg = domain::rendering::resolve_ffmpeg({"ass"});
  const fs::path doc = fs::absolute(document);
  const auto text = base::read_text(doc);
  if (!text) throw CaptionBurnError("caption document missing: " + doc.string());
  const CaptionEvents parsed = caption_events(*text);
  fs::create_directories(burn.store);
  std::set<fs::path> used;
  std::vector<domain::rendering::PicturePiece> burned;
  long first = 0;
  for (const auto& piece : burn.pieces) {
    const double from = static_cast<double>(first) / kPieceFps;
    const double to = static_cast<double>(first + piece.frames) / kPieceFps;
    nlohmann::json shown = nlohmann::json::array();
    for (const auto& e : parsed.events)
      if (e.start < to && e.end > from) shown.push_back(e.line);
    if (shown.empty()) {
      burned.push_back(piece);
      first += piece.frames;
      continue;
    }
    const std::string key = base::sha256_hex(base::canonical_json(
        nlohmann::json{{"caption_piece", 1}, {"piece", piece.key}, {"first_frame", first}, {"frames", piece.frames},
                       {"header", parsed.header}, {"events", shown}, {"encode", burn.encode}}));
    const std::string name = key.substr(0, 32) + ".mp4";
    const fs::path file = burn.store / name, claim = burn.store / ("." + name + ".key");
    used.insert(file);
    used.insert(claim);
    if (!domain::rendering::artifact_is_reusable(file, claim, key)) {
      const fs::path temporary = domain::rendering::temporary_sibling(file);
      // Each frame keeps the time it has in the whole picture, so the
      // document's times apply unchanged.
      std::vector<std::string> args{"-y", "-loglevel", "error", "-i", fs::absolute(piece.file).string(),
                                    "-filter_complex",
                                    "[0:v]setpts=PTS-STARTPTS+" + std::to_string(first) + "/" +
                                        std::to_string(kPieceFps) + "/TB," + _ass_filter(doc.filename().string()) +
                                        ",setpts=PTS-STARTPTS[v]",
                                    "-map", "[v]"};
      args.insert(args.end(), burn.encode.begin(), burn.encode.end());
      args.push_back(temporary.string());
      check_burn(run_ffmpeg_to(ffmpeg, args, temporary, doc.parent_path()), temporary);
      domain::rendering::publish_claimed(temporary, file, claim, key);
    }
    burned.push_back({file, key, piece.frames});
    first += piece.frames;
  }
  domain::rendering::join_picture_pieces(burned, video, output, output.parent_path());
  domain::rendering::drop_unused_files(burn.store, used);
  if (burn.burned) *burn.burned = burned;
  return output;
}

namespace {

fs::path burn_words(const fs::path& video, const fs::path& output, const std::vector<Word>& words,
                    const CaptionOptions& options, const PieceBurn* by_pieces = nullptr) {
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
  if (by_pieces) return burn_captions_by_pieces(*by_pieces, video, path, output);
  return burn_captions(video, path, output);
}

}  // namespace

fs::path add_authored_captions(const fs::path& video, const fs::path& output,
                               const std::vector<NarrationSegment>& narration, const CaptionOptions& options,
                               const PieceBurn* by_pieces) {
  return burn_words(video, output, authored_words(narration), options, by_pieces);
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
