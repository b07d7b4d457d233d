/*
 * Turns a list of sentences into one audio file by synthesising each into its own part and joining
 * the parts with silence between them. Synthesis goes through a caller-supplied function whose
 * result is judged by the file it leaves, not by a return value. Joining streams each part through
 * libsndfile in blocks, so a long part is never held whole in memory. A single sentence or a
 * single part skips the stitching.
 */
#include "marketing/cadence.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "base/files.h"
#include "base/record.h"
#include "marketing/assets.h"
#include "domain/rendering/cache_keys.h"
#include "domain/timeline/cadence.h"

namespace marketing {

namespace {

struct SndCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndFile = std::unique_ptr<SNDFILE, SndCloser>;

// `info` is zeroed first because libsndfile wants the format field clear when opening for reading,
// then fills it from the header. With no handle to ask after a failed open, the reason comes from
// `sf_strerror(nullptr)`.
SndFile open_part(const fs::path& path, SF_INFO& info) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw FileNotFoundError("audio part not found: " + path.string());
  info = SF_INFO{};
  SndFile file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) throw std::runtime_error("cannot read audio part " + path.string() + ": " + sf_strerror(nullptr));
  return file;
}

}  // namespace

std::vector<std::string> _split_sentences(const std::string& text) { return domain::timeline::split_sentences(text); }

// Three digits is a minimum width: index 7 gives "007", but 1000 gives "1000".
std::string sentence_part_name(const std::string& prefix, size_t index) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03zu", index);
  return prefix + digits + ".wav";
}

void concatenate_with_pauses(const std::vector<fs::path>& parts, const fs::path& output, int pause_ms) {
  if (parts.empty()) throw base::ValueError("No audio parts to concatenate");
  if (output.has_parent_path()) fs::create_directories(output.parent_path());
  if (parts.size() == 1) {
    std::error_code ec;
    if (!fs::is_regular_file(parts[0], ec)) throw FileNotFoundError("audio part not found: " + parts[0].string());
    fs::copy_file(parts[0], output, fs::copy_options::overwrite_existing);
    return;
  }
  SF_INFO first{};
  // Opened only to read the header; the temporary handle closes at once and the loop below opens
  // this part again.
  open_part(parts[0], first);
  SF_INFO out_info{};
  out_info.samplerate = first.samplerate;
  out_info.channels = first.channels;
  out_info.format = first.format;
  SndFile out(sf_open(output.c_str(), SFM_WRITE, &out_info));
  if (!out) throw std::runtime_error("cannot write " + output.string() + ": " + sf_strerror(nullptr));
  // Frames, not samples: 120 ms at 24000 Hz is 2880 frames. A negative pause gives a negative
  // count, which the clamp below and the check in the loop turn into no pause.
  const sf_count_t pause_frames = std::llround(first.samplerate * (pause_ms / 1000.0));
  std::vector<double> buffer(8192 * static_cast<size_t>(first.channels));
  const std::vector<double> silence(static_cast<size_t>(std::max<sf_count_t>(pause_frames, 0)) * first.channels, 0.0);
  for (size_t i = 0; i < parts.size(); ++i) {
    // Written before each part but the first, so the output neither starts nor ends with added
    // silence.
    if (i > 0 && pause_frames > 0) sf_writef_double(out.get(), silence.data(), pause_frames);
    SF_INFO info;
    SndFile in = open_part(parts[i], info);
    // Frames are copied without resampling or remixing, so a different rate would change the speed
    // and pitch.
    if (info.samplerate != first.samplerate || info.channels != first.channels)
      throw std::runtime_error("audio part " + parts[i].string() + " differs in rate or channels from the first");
    const sf_count_t chunk = static_cast<sf_count_t>(buffer.size()) / first.channels;
    for (sf_count_t got; (got = sf_readf_double(in.get(), buffer.data(), chunk)) > 0;)
      if (sf_writef_double(out.get(), buffer.data(), got) != got)
        throw std::runtime_error("cannot write " + output.string() + ": " + sf_strerror(out.get()));
  }
}

void _synthesize_part_or_raise(const SynthFn& synth_fn, const std::string& sentence, const fs::path& part,
                               int index) {
  for (int attempt = 0; attempt < _MAX_SYNTH_TRIES; ++attempt) {
    synth_fn(sentence, part);
    if (domain::rendering::is_complete_artifact(part)) return;
  }
  throw FileNotFoundError("voiceover sentence " + std::to_string(index) + " produced no audio after " +
                          std::to_string(_MAX_SYNTH_TRIES) +
                          " attempts: the avatar TTS engine returned without writing " + part.string());
}

void synthesize_sentences(const std::vector<std::string>& sentences, const fs::path& output, const SynthFn& synth_fn,
                          int pause_ms) {
  // An empty list still makes one call, with an empty sentence.
  if (sentences.size() <= 1) {
    _synthesize_part_or_raise(synth_fn, sentences.empty() ? std::string() : sentences[0], output, 0);
    return;
  }
  const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::current_path();
  fs::create_directories(folder);
  // Must outlive the stitching below, which reads the parts from it.
  base::TempFolder scratch(".sentences-", folder);
  std::vector<fs::path> parts;
  for (size_t i = 0; i < sentences.size(); ++i) {
    parts.push_back(scratch.path() / sentence_part_name("sent_", i));
    _synthesize_part_or_raise(synth_fn, sentences[i], parts.back(), static_cast<int>(i));
  }
  concatenate_with_pauses(parts, output, pause_ms);
}

}  // namespace marketing
