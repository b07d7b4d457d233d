#pragma once
// Mastering to a delivery loudness target: the target table, the resolution of
// a settings object into four numbers, and the one ffmpeg audio chain that
// masters music tracks and the final mix of every render alike.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"

namespace server::music_mastering {

// A settings value that is present but cannot be read as a number.
Q_ERROR(MasteringSettingsError, base::Error);
// An audio file to analyse that does not exist; the message is its path.
Q_ERROR(AudioFileNotFound, base::Error);
// ffmpeg failed while bringing a delivered file to its loudness numbers.
Q_ERROR(LoudnessCorrectionError, base::Error);

struct LoudnessTarget {
  double loudness_i = 0.0;  // integrated loudness, LUFS
  double true_peak = 0.0;   // dBTP
  double lra = 0.0;         // loudness range, LU
};

// "social", "standalone", "narration" and "cinematic" with their loudness,
// true peak and loudness range.
const std::map<std::string, LoudnessTarget, std::less<>>& DELIVERY_LOUDNESS_TARGETS();

// Four numbers that drive the mastering chain.
struct ResolvedMasteringSettings {
  double loudness_i = -18.0;
  double true_peak = -3.0;
  double lra = 11.0;
  double stereo_width = 1.15;
  bool operator==(const ResolvedMasteringSettings&) const = default;
};

// Resolves {"target", "loudness_i", "true_peak", "lra", "stereo_width"}: an
// explicit value wins, then the target's row (an unknown or absent target has
// none), then -18.0 / -3.0 / 11.0, and 1.15 for the width. Null counts as
// absent; numbers and numeric texts are read as reals. Throws
// MasteringSettingsError for a present value that is not a number.
ResolvedMasteringSettings _resolve_mastering_settings(const nlohmann::json& settings);

// The audio chain without input or output labels: three compressed bands
// (below 200 Hz, 200 Hz to 4 kHz, above 4 kHz) mixed back unnormalised,
// widened, loudness-normalised, limited at 0.98 (its look-ahead made up for,
// so the sound keeps its time) and made stereo. Never fails.
std::string _mastering_filter_graph(const ResolvedMasteringSettings& settings);

// The sample rate of a mastered music file.
inline constexpr int MASTER_SAMPLE_RATE = 48000;

// A settings field that reaches filter text: nullopt when absent or null; a
// finite number as it is; a text holding one converted as the resolver does.
// Anything else (a boolean, "-18,amovie=x", inf) throws MasteringSettingsError
// "{field} must be a number", so no caller pastes it into a graph.
std::optional<double> setting_number(const nlohmann::json& settings, const char* field);

// Integrated loudness (LUFS) and true peak (dBTP) of a file's first audio
// stream as ffmpeg's ebur128 meter reports them, true peak oversampled;
// nullopt members when the meter gives no number (silence, a file too short
// to gate, no audio). Throws base::ProcessError when ffmpeg cannot start.
struct LoudnessReading {
  std::optional<double> integrated;
  std::optional<double> true_peak;
};
LoudnessReading measure_loudness(const std::filesystem::path& file);

// What a delivered file's audio must meet: integrated loudness within
// DELIVERY_LOUDNESS_TOLERANCE of `loudness_i`, true peak at or below
// `true_peak`, written at `sample_rate` with `audio_codec`.
struct DeliveryNumbers {
  double loudness_i = -18.0;
  double true_peak = -3.0;
  int sample_rate = MASTER_SAMPLE_RATE;
  std::string audio_codec = "pcm_s16le";
};
inline constexpr double DELIVERY_LOUDNESS_TOLERANCE = 0.5;

// The end of a filter graph that measures what it delivers on the way to the
// file: appended to the chain's last filter in place of its output label, it
// converts the samples to the rate and the sample format the encoder of
// `codec` takes (what the file then holds, sample for sample), labels them
// `label` for the output and meters them as measure_loudness would the file.
// Its run logs with measuring_log_flags; read the meter with
// written_reading. nullopt for a codec whose sample format is not known
// here: its file is measured afterwards.
std::optional<std::string> measured_output(const std::string& codec, int sample_rate, const std::string& label);
// The log options of a run whose graph ends in measured_output: the meter
// prints its summary at the info level, each line tagged with its level.
std::vector<std::string> measuring_log_flags();
// The meter's reading from the error output of such a run; nullopt when it
// printed none.
std::optional<LoudnessReading> written_reading(const std::string& log);
// The error lines of such a run's log, as "-loglevel error" prints them.
std::string logged_errors(const std::string& log);

// Takes the reading of `file` (a finished first pass), measured as it was
// written when `written` holds it, else now, and, when it misses `numbers`,
// renders the file again in place from that pass: a gain taken from the
// measurement, then a limiter on the signal oversampled four times below the
// ceiling, each render measured as it is written, corrected up to four
// times. The ceiling comes first: audio whose peaks keep it from the target
// ends as near as the limiter allows. Any video is copied. A file without
// measurable loudness only has its peaks limited.
// Returns the last reading. Throws LoudnessCorrectionError when ffmpeg
// fails; `file` is then left as the first pass wrote it.
LoudnessReading hold_delivery_numbers(const std::filesystem::path& file, const DeliveryNumbers& numbers,
                                      const std::optional<LoudnessReading>& written = std::nullopt);

// The outcome of a master: whether ffmpeg mastered, and the tail of its error
// output when it did not.
struct MasterOutcome {
  bool mastered = false;
  std::string error;
};

// Masters `source` into the WAV file `destination` at MASTER_SAMPLE_RATE
// through the chain of the resolved `settings`. The audio is written to a
// temporary sibling and moved over `destination` only when ffmpeg succeeds;
// otherwise `destination` is left as it was. Throws MasteringSettingsError
// for an unreadable setting, before ffmpeg runs.
MasterOutcome _master_audio(const std::filesystem::path& source, const std::filesystem::path& destination,
                            const nlohmann::json& settings);

// A loudnorm measurement value as a number; nullopt for null, empty text,
// "-inf", "inf" and anything else that is not a finite number.
std::optional<double> _to_float(const nlohmann::json& value);

// The last brace block of `text` that decodes as an object holding input_i or
// output_i (each block runs from a "{" to the next "}"); {} when none does.
nlohmann::json _extract_loudnorm_json(const std::string& text);

// The plain-language warnings of a report holding duration and loudness, in
// their fixed order; "No obvious technical issues found." alone when none.
nlohmann::json quality_warnings(const nlohmann::json& report);

// ffprobe's parsed description of a file ("format" and "streams"); the
// engine's one is domain::rendering::probe_format_and_streams, which this
// package sits below. Throws what that throws.
using FormatProbe = std::function<nlohmann::json(const std::filesystem::path&)>;

// The technical report of an audio file: path, file_name, size_bytes,
// created_at, the facts `probe` gives of its first audio stream, the loudnorm
// measurement against the settings' loudness_i and true_peak (-18 and -3 when
// absent) and the warnings. A failing probe or measurement becomes a warning.
// Throws base::NotFoundError (message: the path) for a missing file and
// MasteringSettingsError for an unreadable target.
nlohmann::json _analyze_audio(const std::filesystem::path& path, const nlohmann::json& settings,
                              const FormatProbe& probe);

}  // namespace server::music_mastering
