/*
 * Renders a list of notes as a mono 16-bit WAV file. Each usable note is added into one float
 * buffer as a sine with a quieter octave above it, so notes that overlap simply sum. The sum may
 * exceed 1, so the buffer is scaled by its peak only after the last note, and then converted and
 * written. Notes that lack a numeric pitch, have no length or start past the end are skipped
 * without an error.
 */
#include "server/music/melody_guide.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace server::music::melody_guide {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A value of the wrong type counts as missing, so the caller's default applies to it.
std::optional<double> number(const json& note, const char* key) {
  auto it = note.find(key);
  if (it == note.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Adds one note's tone, shaped by its attack and release, into `buffer`.
// The tone runs as a rotating phasor (one multiply-add per sample instead of
// two sines), re-anchored every block so rounding never accumulates; the
// envelope's ramps are steps added per sample, not divisions.
void add_note(std::vector<float>& buffer, int64_t first, int64_t count, int pitch, double gain, int rate) {
  const int64_t size = static_cast<int64_t>(buffer.size());
  const int64_t length = std::min(count, size - first);  // cut at the end of the buffer
  // Each ramp lasts at least one sample and at most the note's length.
  const int64_t attack = std::min<int64_t>(std::max<int64_t>(1, static_cast<int64_t>(ATTACK_SECONDS * rate)), length);
  const int64_t release =
      std::min<int64_t>(std::max<int64_t>(1, static_cast<int64_t>(RELEASE_SECONDS * rate)), length);
  // Counted back from the cut length, so a note that runs past the buffer still fades out at its
  // end.
  const int64_t release_from = length - release;
  // A one-sample ramp would divide by zero. Longer ones run from 0 at the first sample to exactly
  // 1 at sample attack - 1.
  const double attack_step = attack == 1 ? 0.0 : 1.0 / static_cast<double>(attack - 1);
  const double release_step = release == 1 ? 0.0 : 1.0 / static_cast<double>(release - 1);
  // Pitch counts semitones with 69 at 440 Hz, so 81 gives 880 Hz.
  const double frequency = 440.0 * std::pow(2.0, (pitch - 69) / 12.0);
  const double step = 2.0 * std::numbers::pi * frequency / rate;
  const double step_cos = std::cos(step), step_sin = std::sin(step);
  constexpr int64_t BLOCK = 4096;
  float* out = buffer.data() + first;
  // Skips whole blocks before time 0 but stays on a block boundary: for first = -5000 it starts at
  // 4096, and samples 4096 to 4999 only turn the phasor.
  for (int64_t block = first < 0 ? -first - (-first) % BLOCK : 0; block < length; block += BLOCK) {
    double s = std::sin(step * static_cast<double>(block));
    double c = std::cos(step * static_cast<double>(block));
    const int64_t end = std::min(length, block + BLOCK);
    for (int64_t n = block; n < end; ++n) {
      if (first + n >= 0) {  // a note that starts before 0 is cut there
        double envelope = 1.0;
        if (n < attack) envelope = attack == 1 ? 0.0 : static_cast<double>(n) * attack_step;
        // Multiplied rather than assigned, because in a short note the release can begin before
        // the attack has ended.
        if (n >= release_from) envelope *= 1.0 - static_cast<double>(n - release_from) * release_step;
        // 0.8 sin(2πft) + 0.2 sin(2π·2f·t), with sin 2x = 2 sin x cos x.
        out[n] += static_cast<float>((0.8 * s + 0.4 * s * c) * envelope * gain);
      }
      // Rotates by one step with the angle sum formulas; the new sine is held back because the
      // cosine still needs the old one.
      const double next_s = s * step_cos + c * step_sin;
      c = c * step_cos - s * step_sin;
      s = next_s;
    }
  }
}

void write_wav(const fs::path& output, const std::vector<int16_t>& samples, int rate) {
  if (output.has_parent_path()) fs::create_directories(output.parent_path());
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(output.c_str(), SFM_WRITE, &info);
  if (!file) throw std::runtime_error("cannot write " + output.string() + ": " + sf_strerror(nullptr));
  const sf_count_t written = sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  // Closed before the checks, so the handle is released on failure too, and a failed close also
  // counts as a failed write.
  const int closed = sf_close(file);
  if (written != static_cast<sf_count_t>(samples.size()) || closed != 0)
    throw std::runtime_error("cannot write " + output.string());
}

}  // namespace

std::optional<fs::path> synthesize_guide_track(const json& notes, double duration, const fs::path& output,
                                               int sample_rate) {
  // Written as a negation so that a NaN duration is refused as well.
  if (!notes.is_array() || notes.empty() || !(duration > 0)) return std::nullopt;
  const int64_t size = std::max<int64_t>(1, static_cast<int64_t>(std::floor(duration * sample_rate)));
  std::vector<float> buffer(static_cast<size_t>(size), 0.0f);
  for (const auto& note : notes) {
    if (!note.is_object()) continue;
    auto pitch = number(note, "pitch");
    if (!pitch) continue;
    const double start = number(note, "start").value_or(0.0);
    const double length = number(note, "duration").value_or(0.0);
    if (length <= 0) continue;
    const double gain = number(note, "velocity").value_or(100.0) / 127.0;
    // A negative start keeps the note's own timing: the part before 0 is cut.
    const auto first = static_cast<int64_t>(std::floor(start * sample_rate));
    const auto count = static_cast<int64_t>(std::floor(length * sample_rate));
    // add_note needs a start before the end of the buffer, otherwise its length would be zero or
    // negative.
    if (first >= size || count <= 0) continue;
    add_note(buffer, first, count, static_cast<int>(std::trunc(*pitch)), gain, sample_rate);
  }
  float peak = 0.0f;
  for (float v : buffer) peak = std::max(peak, std::abs(v));
  // A silent buffer, for instance when every note was skipped, divides by 1 and still gives a
  // file. Otherwise the loudest sample lands at 0.9 of full scale, 29490 after the cut.
  const double divisor = peak > 0 ? peak : 1.0;
  const double scale = 0.9 * 32767.0;
  std::vector<int16_t> samples(buffer.size());
  for (size_t i = 0; i < buffer.size(); ++i)  // the cast cuts toward zero
    samples[i] = static_cast<int16_t>(static_cast<double>(buffer[i]) / divisor * scale);
  write_wav(output, samples, sample_rate);
  return output;
}

}  // namespace server::music::melody_guide
