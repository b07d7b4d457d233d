#pragma once
// Diagnostic checks of a finished render's output file: long silences,
// integrated loudness off target, black stretches longer than any authored
// black scene, captions drifting from the spoken audio, and the near-white
// flashes that the demo capture cuts out. A finding only annotates a render;
// none fails or alters it, since a planned silent beat or a title card on
// black must never turn a good render into a failed one.
//
// Audio checks never decode the picture, nor picture checks the sound.
// Every check runs "ffmpeg" from the search path (or recognises speech) and
// throws when it could not look at the file at all: a missing output ("output
// not found: <path>"), an ffmpeg that cannot start (base::ProcessError) or
// one that exits non-zero (OutputCheckError). The cached report lists such a
// check as not checked, so a check that did not run never reads as passed.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"
#include "marketing/captions/caption_burn.h"
#include "domain/rendering/process_runners.h"

namespace marketing {

namespace fs = std::filesystem;

// A check could not look at the output (missing file, ffmpeg failed).
Q_ERROR(OutputCheckError, base::Error);

// Check name -> rule version text; a new version invalidates cached reports.
using QcRules = std::map<std::string, std::string>;
// One check: returns its result (a list; empty when it found nothing) or
// throws when it could not run.
using QcCheck = std::function<nlohmann::json()>;
// Checks by name; cached_qc_report runs them side by side.
using QcChecks = std::vector<std::pair<std::string, QcCheck>>;

inline constexpr double CAPTION_SYNC_BIAS_TOLERANCE_S = 0.5;
inline constexpr const char* QC_SPEECH_MODEL = "base";

// The key of the report of `path` under `rules`: the compact sorted JSON of
// {"kind": "qc-report", "rules", "terminal"}, where "terminal" is the file's
// SHA-256, or that of "missing:" and the path when it is not a file. Throws
// std::system_error when the file cannot be read.
std::string qc_report_key(const fs::path& path, const QcRules& rules);
// The same key for a file whose SHA-256 is `terminal`.
std::string qc_report_key_of(const std::string& terminal, const QcRules& rules);
// Whether `cache_path` holds a report under `key` that cached_qc_report
// would reuse.
bool holds_qc_report(const fs::path& cache_path, const std::string& key);

// The report of `path`: the one cached in `cache_path` when it holds a JSON
// object with the same key and a known status; otherwise the checks run
// side by side, each on its own thread, so each must be safe to run
// alongside the others (a non-empty result goes under "findings", an
// error's message under "not_checked") and the report ("key", "status", "findings", "not_checked";
// status "findings", else "not_checked", else "passed") replaces the cache
// file. Throws std::system_error when the cache file cannot be written.
// Calls for one cache file in this process take turns, so overlapping calls
// run the checks once.
nlohmann::json cached_qc_report(const fs::path& path, const fs::path& cache_path, const QcRules& rules,
                                const QcChecks& checks);

// ---- Silence ------------------------------------------------------------------

// ffmpeg's silencedetect over `path`; returns its error output.
std::string run_silencedetect(const fs::path& path, double noise_db, double min_duration,
                              const domain::rendering::CaptureRunner& run = domain::rendering::default_capture_runner());
// Silences ({"start", "end", "duration"}) reported by silencedetect: starts
// paired with ends by position. A silence that runs to the end of the file
// is no finding: an unended start is dropped, and so is a silence that ends
// where the input does (ffmpeg closes an open silence when the stream ends).
nlohmann::json parse_silencedetect_stderr(std::string_view stderr_text);
// Silences of at least `min_duration` seconds below `noise_db`.
nlohmann::json check_output_silence(const fs::path& path, double noise_db = -50.0, double min_duration = 1.0,
                                    const domain::rendering::CaptureRunner& run = domain::rendering::default_capture_runner());

// ---- Loudness -----------------------------------------------------------------

// ffmpeg's loudnorm measurement of `path`; returns its error output.
std::string run_loudnorm_measure(const fs::path& path,
                                 const domain::rendering::CaptureRunner& run = domain::rendering::default_capture_runner());
// The last brace-delimited block of `stderr_text` that is a JSON object with
// "input_i"; an empty object when there is none.
nlohmann::json parse_loudnorm_json(std::string_view stderr_text);
// One entry {"integrated_lufs", "target_lufs", "delta_db"} when the
// integrated loudness is more than `tolerance_db` away from `target_lufs`;
// empty when it is within, or when no finite loudness was measured.
nlohmann::json check_output_loudness(const fs::path& path, double target_lufs = -16.0, double tolerance_db = 2.0,
                                     const domain::rendering::CaptureRunner& run = domain::rendering::default_capture_runner());

// One entry as check_output_loudness gives it, from loudnorm's output in
// `stderr_text`.
nlohmann::json loudness_findings(std::string_view stderr_text, double target_lufs = -16.0,
                                 double tolerance_db = 2.0);

// ---- Both audio checks in one pass --------------------------------------------

// silencedetect and the loudnorm measurement chained over the audio of
// `path` alone, in one ffmpeg run; returns its error output, which
// parse_silencedetect_stderr and loudness_findings both read.
std::string run_audio_measures(const fs::path& path, double noise_db = -50.0, double min_duration = 1.0,
                               const domain::rendering::CaptureRunner& run = domain::rendering::default_capture_runner());

// ---- Black and white stretches ----------------------------------------------

// ffmpeg's blackdetect over `path` with the given minimum length, picture
// ratio and pixel threshold; returns its error output.
std::string run_blackdetect(const fs::path& path, double min_duration, double picture_ratio, double pixel_threshold,
                            const domain::rendering::CaptureRunner& run = domain::rendering::default_capture_runner());
// Black stretches ({"start", "end", "duration"}) reported by blackdetect.
nlohmann::json parse_blackdetect_stderr(std::string_view stderr_text);
// Black stretches of at least `black_min_duration` seconds that last longer
// than `max_authored_black_seconds` (the longest title-card, outro or blank
// scene of the project; 0 reports every one).
nlohmann::json check_output_black_frames(const fs::path& path, double max_authored_black_seconds = 0.0,
                                         double black_min_duration = 1.0,
                                         const domain::rendering::CaptureRunner& run = domain::rendering::default_capture_runner());
// The stretches of `stretches` that last longer than
// `max_authored_black_seconds`, as check_output_black_frames keeps them.
nlohmann::json black_stretches_beyond(const nlohmann::json& stretches, double max_authored_black_seconds);

// The black-frames detector of check_output_black_frames run ahead, on a
// thread of its own from construction, over `picture`: the picture that the
// render is about to stream-copy into its output, measured while the
// render makes its master and preview from the assembly. Destroying it before record_for
// has waited ends the detector's ffmpeg at once.
class BlackStretchesAhead {
 public:
  explicit BlackStretchesAhead(fs::path picture);
  ~BlackStretchesAhead();
  BlackStretchesAhead(const BlackStretchesAhead&) = delete;
  BlackStretchesAhead& operator=(const BlackStretchesAhead&) = delete;

  // Waits for the detector, then records its stretches in `work` for the
  // bytes of `output`, whose picture stream must be `picture`'s, copied
  // unchanged. A detector that failed records nothing, so the output checks
  // run their own over the output. Throws std::system_error when the record
  // cannot be written.
  void record_for(const fs::path& output, const fs::path& work);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The stretches recorded in `work` for the current bytes of `output`: what
// the detector of check_output_black_frames finds in it, before the authored
// allowance; nullopt when none are recorded for exactly those bytes.
std::optional<nlohmann::json> recorded_black_stretches(const fs::path& output, const fs::path& work);

// Near-white stretches ({"start", "end", "duration"}) of at least
// `min_duration` seconds: the black detector over the inverted picture.
nlohmann::json detect_white_flash_spans(const fs::path& path, double min_duration = 0.05,
                                        double picture_white_ratio_th = 0.98, double pixel_white_th = 0.1,
                                        const domain::rendering::CaptureRunner& run = domain::rendering::default_capture_runner());

// ---- Caption sync -------------------------------------------------------------

// Compares the authored word times of `narration` with words recognised in
// `media`, by position and timing only: per segment, the mean of recognised
// minus authored start. One entry {"segment_index", "segment_start_s",
// "bias_s", "tolerance_s", "word_count", "max_abs_drift_s"} per segment whose
// mean exceeds `tolerance_s`. Empty when nothing was recognised or the word
// counts differ (positional pairing would mean nothing), so empty is "in
// sync" or "could not check".
nlohmann::json check_caption_sync(const fs::path& media, const std::vector<captions::NarrationSegment>& narration,
                                  double tolerance_s = CAPTION_SYNC_BIAS_TOLERANCE_S,
                                  const std::string& model_name = QC_SPEECH_MODEL);

}  // namespace marketing
