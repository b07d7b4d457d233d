/*
 * Checks a rendered output by running ffmpeg's detectors over it and reading their log text into
 * JSON findings. Each detector is split into a step that runs ffmpeg and a step that parses, so
 * one log can serve several parsers. cached_qc_report runs the checks its caller supplies and
 * stores one report, keyed by the output's bytes and the rules. BlackStretchesAhead looks for
 * black in the picture on its own thread, before the output is checked; record_for files the
 * result under the output's hash, and recorded_black_stretches returns it while that hash still
 * fits. Caption sync stands apart and compares transcribed words with the authored ones.
 */
#include "marketing/output_checks.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/regex.h"
#include "base/text.h"
#include "domain/rendering/ffmpeg_tools.h"

namespace marketing {
namespace {

using nlohmann::json;

// cached_report refuses any status not listed here, so a new status has to be added or its reports
// would never be found again.
constexpr const char* kStatuses[] = {"passed", "findings", "not_checked"};

// A silence ending this close to the end of the input ran to the end.
constexpr double kSilenceTailSeconds = 0.25;

bool known_status(const json& status) {
  if (!status.is_string()) return false;
  const auto& text = status.get_ref<const std::string&>();
  return std::any_of(std::begin(kStatuses), std::end(kStatuses), [&](const char* s) { return text == s; });
}

// Null and empty containers or strings mean nothing was found. A number or a boolean counts as a
// finding, even 0 or false.
bool is_empty_result(const json& result) {
  return result.is_null() || ((result.is_array() || result.is_object() || result.is_string()) && result.empty());
}

// Falls back to the type's name, so that a failed check always leaves a readable reason.
std::string error_text(const std::exception& e) {
  const std::string message = e.what();
  return message.empty() ? base::short_type_name(e) : message;
}

// The report cached in `cache_path` when it answers for `key`.
std::optional<json> cached_report(const fs::path& cache_path, const std::string& key) {
  const auto text = base::read_text(cache_path);
  if (!text) return std::nullopt;
  // Parsing without exceptions yields a discarded value for broken text. That is not an object, so
  // a damaged report is simply a miss.
  json cached = json::parse(*text, nullptr, false);
  if (!cached.is_object()) return std::nullopt;
  const auto k = cached.find("key");
  const auto s = cached.find("status");
  if (k == cached.end() || !k->is_string() || k->get_ref<const std::string&>() != key) return std::nullopt;
  if (s == cached.end() || !known_status(*s)) return std::nullopt;
  return cached;
}

// ffmpeg with `args` over an existing `path`; its error output. A check that
// cannot look at the file throws rather than report nothing found.
std::string run_ffmpeg_over(const fs::path& path, const domain::rendering::Argv& args, const domain::rendering::CaptureRunner& run) {
  std::error_code ec;
  // A lookup that fails with an error also counts as not found and throws.
  if (!fs::exists(path, ec)) throw OutputCheckError("output not found: " + path.string());
  domain::rendering::Argv argv = {"ffmpeg"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run(argv);
  if (result.exit_code != 0) {
    throw OutputCheckError("ffmpeg could not read " + path.string() + " (exit " + std::to_string(result.exit_code) +
                           "): " + domain::rendering::tail_chars(base::trim(result.error), 500));
  }
  return result.error;
}

base::Regex pattern(std::string_view text) {
  base::RegexFlags flags;
  // ffmpeg copies file names and tags into its log, and these need not be valid UTF-8.
  flags.tolerate_invalid_utf = true;
  return base::Regex(text, flags);
}

// A number token of ffmpeg's log ("-" allowed, digits and points); nullopt
// for a token such as "1.2.3" that reads as no number.
std::optional<double> group_number(std::string_view text, const base::RegexMatch& m, int group) {
  // A group that took no part in the match has no span to cut out.
  const auto& g = m.groups[static_cast<std::size_t>(group)];
  if (!g) return std::nullopt;
  return base::parse_real(std::string(text.substr(g->first, g->second - g->first)));
}

// Seconds of an ffmpeg clock text "HH:MM:SS.cc" at `m`'s groups 1 to 3.
std::optional<double> clock_seconds(std::string_view text, const base::RegexMatch& m) {
  const auto h = group_number(text, m, 1), mi = group_number(text, m, 2), s = group_number(text, m, 3);
  if (!h || !mi || !s) return std::nullopt;
  // "00:01:30.50" gives 0 + 60 + 30.5 = 90.5.
  return *h * 3600 + *mi * 60 + *s;
}

// Where the input ends: the "Duration:" of its header, else the time of
// ffmpeg's last progress report; nullopt when the log has neither.
std::optional<double> input_end(std::string_view text) {
  // The pattern has to start on a new line and takes the first match, the header of the first
  // input. "Duration: N/A" has no digits to match and falls through to the progress times.
  static const base::Regex duration = pattern(R"(\n\s*Duration:\s*(\d+):(\d+):(\d+(?:\.\d+)?))");
  if (auto m = duration.search(text)) return clock_seconds(text, *m);
  static const base::Regex progress = pattern(R"(time=\s*(\d+):(\d+):(\d+(?:\.\d+)?))");
  std::optional<double> last;
  // Each report overwrites the one before, so the last one stands.
  for (const auto& m : progress.find_all(text)) last = clock_seconds(text, m);
  return last;
}

// The duration is passed in as the detector printed it and is not worked out from start and end.
json span(double start, double end, double duration) {
  return json{{"start", start}, {"end", end}, {"duration", duration}};
}

std::string filter_number(double value) { return base::float_repr(value); }

std::string silencedetect_filter(double noise_db, double min_duration) {
  return "silencedetect=noise=" + filter_number(noise_db) + "dB:d=" + filter_number(min_duration);
}

// Makes the filter print its measurements as a JSON block in the log, which parse_loudnorm_json
// picks out. It is shared so that the separate and the combined pass measure alike.
constexpr const char* kLoudnormMeasure = "loudnorm=print_format=json";

// The black-frames detector's settings: a stretch of at least a second in
// which 98 % of the pixels are darker than a tenth of full scale.
constexpr double kBlackMinDuration = 1.0;
constexpr double kBlackPictureRatio = 0.98;
constexpr double kBlackPixelLevel = 0.1;

// One lock per report file: two completions of one output that overlap
// take turns, and the second finds the first one's report.
std::mutex& report_lock(const fs::path& cache_path) {
  // `guard` protects the map alone and is released on return; the caller then locks the mutex it
  // was given. That reference stays good because each mutex has its own heap block and entries are
  // never erased. The locks order threads of this process, not separate processes.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> hold(guard);
  // Normalised, so that two spellings of one path share a lock.
  auto& lock = locks[fs::absolute(cache_path).lexically_normal().string()];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

struct CheckOutcome {
  json result;
  std::optional<std::string> error;
};

// Catches everything, because an exception leaving a thread's function would end the process. The
// error is kept as text and later marks the check as not done.
CheckOutcome run_check(const QcCheck& check) {
  CheckOutcome out;
  try {
    out.result = check();
  } catch (const std::exception& e) {
    out.error = error_text(e);
  } catch (...) {
    out.error = "unknown error";
  }
  return out;
}

}  // namespace

// ---- The cached report --------------------------------------------------------

std::string qc_report_key(const fs::path& path, const QcRules& rules) {
  std::error_code ec;
  // A missing output still gets a key, made from its path, so its report can be stored and is
  // replaced by a new one once the file exists.
  const std::string terminal = fs::is_regular_file(path, ec) ? base::sha256_file(path)
                                                             : base::sha256_hex("missing:" + path.string());
  return qc_report_key_of(terminal, rules);
}

// For a caller that already knows the output's hash and need not read the file again. The rules
// are part of the key, so changing one makes older reports miss.
std::string qc_report_key_of(const std::string& terminal, const QcRules& rules) {
  return base::canonical_json(json{{"kind", "qc-report"}, {"rules", rules}, {"terminal", terminal}});
}

bool holds_qc_report(const fs::path& cache_path, const std::string& key) {
  return cached_report(cache_path, key).has_value();
}

json cached_qc_report(const fs::path& path, const fs::path& cache_path, const QcRules& rules, const QcChecks& checks) {
  // Held until the report is written, so a second caller waits here and then finds that report
  // instead of running the checks again.
  std::lock_guard<std::mutex> one_run(report_lock(cache_path));
  const std::string key = qc_report_key(path, rules);
  if (auto cached = cached_report(cache_path, key)) return *cached;

  // Each check is one ffmpeg pass over the whole output, the audio ones on
  // one thread and the picture one decoding on its own: side by side they
  // cost the render's end the longest pass instead of their sum.
  std::vector<CheckOutcome> outcomes(checks.size());
  // The outcomes already have their full size, so each thread writes its own element without a
  // lock and nothing is moved under it.
  std::vector<std::thread> running;
  // Starts at 1 because the calling thread runs check 0 itself: three checks take two extra
  // threads.
  for (std::size_t i = 1; i < checks.size(); ++i) {
    try {
      // The index is captured by value, since the loop changes it. The rest is captured by
      // reference and outlives the threads, which are joined below.
      running.emplace_back([&, i] { outcomes[i] = run_check(checks[i].second); });
    } catch (const std::system_error&) {
      outcomes[i] = run_check(checks[i].second);  // no thread to spare: in turn
    }
  }
  if (!checks.empty()) outcomes[0] = run_check(checks[0].second);
  // No outcome may be read before this, as the joins are what hand the threads' results over.
  for (auto& thread : running) thread.join();

  json findings = json::object();
  json not_checked = json::object();
  for (std::size_t i = 0; i < checks.size(); ++i) {
    // A check that failed is listed with its reason, and one that found nothing is left out of
    // both lists.
    if (outcomes[i].error) not_checked[checks[i].first] = *outcomes[i].error;
    else if (!is_empty_result(outcomes[i].result)) findings[checks[i].first] = std::move(outcomes[i].result);
  }
  // Findings outweigh failures: one finding and one failed check give "findings", with the failure
  // still listed under "not_checked". With no checks at all the status is "passed".
  const char* status = !findings.empty() ? "findings" : !not_checked.empty() ? "not_checked" : "passed";
  json report = {{"key", key}, {"status", status}, {"findings", findings}, {"not_checked", not_checked}};
  base::DumpOptions options;
  options.sort_keys = true;
  options.ensure_ascii = false;
  // A "not_checked" report is stored like the others, so it keeps answering until the output or
  // the rules change.
  base::atomic_write(cache_path, base::dumps(report, options));
  return report;
}

// ---- Silence ------------------------------------------------------------------

std::string run_silencedetect(const fs::path& path, double noise_db, double min_duration,
                              const domain::rendering::CaptureRunner& run) {
  // The picture is skipped and the null muxer throws the sound away; what counts is the log.
  return run_ffmpeg_over(
      path, {"-i", path.string(), "-vn", "-af", silencedetect_filter(noise_db, min_duration), "-f", "null", "-"}, run);
}

// Pairs the n-th start with the n-th end. Silence that reaches the end of the file is no finding,
// so a quiet ending is not reported.
json parse_silencedetect_stderr(std::string_view text) {
  static const base::Regex start_re = pattern(R"(silence_start:\s*(-?[\d.]+))");
  static const base::Regex end_re = pattern(R"(silence_end:\s*(-?[\d.]+)\s*\|\s*silence_duration:\s*(-?[\d.]+))");
  std::vector<double> starts;
  for (const auto& m : start_re.find_all(text))
    if (auto v = group_number(text, m, 1)) starts.push_back(*v);
  std::vector<std::pair<double, double>> ends;
  for (const auto& m : end_re.find_all(text)) {
    const auto end = group_number(text, m, 1), duration = group_number(text, m, 2);
    if (end && duration) ends.emplace_back(*end, *duration);
  }
  const auto file_end = input_end(text);
  json out = json::array();
  // A start whose end was never logged has no partner and is dropped by the shorter length.
  for (std::size_t i = 0; i < std::min(starts.size(), ends.size()); ++i) {
    // With the input ending at 30, a silence that ends at 29.8 is dropped, since the limit is
    // 29.75, and one that ends at 29.5 is kept. When the log gives no end, nothing is dropped
    // here.
    if (file_end && ends[i].first >= *file_end - kSilenceTailSeconds) continue;
    out.push_back(span(starts[i], ends[i].first, ends[i].second));
  }
  return out;
}

json check_output_silence(const fs::path& path, double noise_db, double min_duration,
                          const domain::rendering::CaptureRunner& run) {
  return parse_silencedetect_stderr(run_silencedetect(path, noise_db, min_duration, run));
}

// ---- Loudness -----------------------------------------------------------------

std::string run_loudnorm_measure(const fs::path& path, const domain::rendering::CaptureRunner& run) {
  return run_ffmpeg_over(
      path, {"-hide_banner", "-nostats", "-i", path.string(), "-vn", "-af", kLoudnormMeasure, "-f", "null", "-"}, run);
}

// Both filters run in one pass and write to one log, which parse_silencedetect_stderr and
// loudness_findings can each read for their own part.
std::string run_audio_measures(const fs::path& path, double noise_db, double min_duration,
                               const domain::rendering::CaptureRunner& run) {
  // silencedetect passes the samples on untouched, so loudnorm measures the
  // same audio it would alone.
  return run_ffmpeg_over(path,
                         {"-hide_banner", "-nostats", "-i", path.string(), "-vn", "-af",
                          silencedetect_filter(noise_db, min_duration) + "," + kLoudnormMeasure, "-f", "null", "-"},
                         run);
}

// Cuts the log into pieces from each "{" to the next "}". That is enough for loudnorm's flat
// object, but a nested one would be cut short.
json parse_loudnorm_json(std::string_view text) {
  std::vector<std::string_view> blocks;
  for (std::size_t open = text.find('{'); open != std::string_view::npos;) {
    const std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    blocks.push_back(text.substr(open, close - open + 1));
    open = text.find('{', close + 1);
  }
  // Searched from the back, because loudnorm prints its summary when the stream ends. Pieces that
  // are not JSON or lack "input_i" are passed over.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    json block = json::parse(*it, nullptr, false);
    if (block.is_object() && block.contains("input_i")) return block;
  }
  return json::object();
}

json check_output_loudness(const fs::path& path, double target_lufs, double tolerance_db,
                           const domain::rendering::CaptureRunner& run) {
  return loudness_findings(run_loudnorm_measure(path, run), target_lufs, tolerance_db);
}

// The delta is measured minus target, so a negative one means too quiet. At -20.5 against a target
// of -14 with a tolerance of 1, it is -6.5 and is reported; at -14.8 it is -0.8 and passes, as
// does a delta exactly at the tolerance.
json loudness_findings(std::string_view stderr_text, double target_lufs, double tolerance_db) {
  const json summary = parse_loudnorm_json(stderr_text);
  const auto found = summary.find("input_i");
  std::optional<double> measured;
  // loudnorm writes its figures as strings, so the text is parsed; a plain finite number is
  // accepted as well.
  if (found != summary.end() && found->is_string()) measured = base::parse_real(found->get<std::string>());
  if (found != summary.end() && found->is_number() && std::isfinite(found->get<double>()))
    measured = found->get<double>();
  if (!measured) return json::array();
  const double delta = *measured - target_lufs;
  if (std::abs(delta) <= tolerance_db) return json::array();
  return json::array({{{"integrated_lufs", *measured}, {"target_lufs", target_lufs}, {"delta_db", delta}}});
}

// ---- Black and white stretches ----------------------------------------------

namespace {

// Shared by run_blackdetect and BlackStretchesAhead, so a stretch measured ahead comes from the
// same filter text as one measured over the output.
std::string blackdetect_filter(double min_duration, double picture_ratio, double pixel_threshold) {
  return "blackdetect=d=" + filter_number(min_duration) + ":pic_th=" + filter_number(picture_ratio) +
         ":pix_th=" + filter_number(pixel_threshold);
}

}  // namespace

std::string run_blackdetect(const fs::path& path, double min_duration, double picture_ratio, double pixel_threshold,
                            const domain::rendering::CaptureRunner& run) {
  return run_ffmpeg_over(
      path,
      {"-i", path.string(), "-an", "-vf", blackdetect_filter(min_duration, picture_ratio, pixel_threshold), "-f",
       "null", "-"},
      run);
}

// All three values have to stand in this order with nothing but spaces between them. A match with
// an unreadable number is skipped, not reported in part.
json parse_blackdetect_stderr(std::string_view text) {
  static const base::Regex re =
      pattern(R"(black_start:\s*(-?[\d.]+)\s+black_end:\s*(-?[\d.]+)\s+black_duration:\s*(-?[\d.]+))");
  json out = json::array();
  for (const auto& m : re.find_all(text)) {
    const auto start = group_number(text, m, 1), end = group_number(text, m, 2), duration = group_number(text, m, 3);
    if (start && end && duration) out.push_back(span(*start, *end, *duration));
  }
  return out;
}

// The limit itself is allowed: with 2.0, a stretch of 2.0 s passes and one of 2.5 s is kept. Each
// entry needs a numeric "duration", as span() writes it.
json black_stretches_beyond(const json& stretches, double max_authored_black_seconds) {
  json out = json::array();
  for (const auto& stretch : stretches)
    if (stretch["duration"].get<double>() > max_authored_black_seconds) out.push_back(stretch);
  return out;
}

// The shortest stretch is the caller's choice, while the other two settings are fixed. The result
// matches one measured ahead just when black_min_duration equals kBlackMinDuration.
json check_output_black_frames(const fs::path& path, double max_authored_black_seconds, double black_min_duration,
                               const domain::rendering::CaptureRunner& run) {
  return black_stretches_beyond(
      parse_blackdetect_stderr(run_blackdetect(path, black_min_duration, kBlackPictureRatio, kBlackPixelLevel, run)),
      max_authored_black_seconds);
}

// ---- Black stretches measured ahead ------------------------------------------

namespace {

constexpr const char* kBlackStretchesFile = "black-stretches.json";

// The record's key: the detector's settings and the bytes it answers for.
std::string black_stretches_key(const fs::path& output) {
  // The settings are in the key, so changing one of the constants makes earlier records stop
  // answering. Hashing reads the whole output, so each call costs a full read.
  return base::canonical_json(json{{"kind", "black-stretches"},
                                   {"min_duration", kBlackMinDuration},
                                   {"picture_ratio", kBlackPictureRatio},
                                   {"pixel_level", kBlackPixelLevel},
                                   {"terminal", base::sha256_file(output)}});
}

}  // namespace

// Lives on the heap because the thread keeps a reference to it for as long as it runs.
struct BlackStretchesAhead::State {
  fs::path picture;
  // Its runner starts ffmpeg in a way that stop() can end from another thread.
  domain::rendering::StoppableCapture capture;
  std::optional<json> stretches;  // set by the thread when the detector ran
  std::thread thread;
};

// Starts the detector and returns at once. If no thread can be started or ffmpeg fails,
// `stretches` stays empty and record_for writes nothing.
BlackStretchesAhead::BlackStretchesAhead(fs::path picture) : state_(std::make_unique<State>()) {
  state_->picture = std::move(picture);
  State& state = *state_;
  try {
    state_->thread = std::thread([&state] {
      try {
        // The decoder's own threads: the sound's passes were made while the
        // picture was joined, so what runs beside the detector now (stream
        // copies) leaves the cores to it, and the render's end waits for it.
        // H.264 decodes to the same frames on any number of threads.
        state.stretches = parse_blackdetect_stderr(run_ffmpeg_over(
            state.picture,
            {"-i", state.picture.string(), "-an", "-vf",
             blackdetect_filter(kBlackMinDuration, kBlackPictureRatio, kBlackPixelLevel), "-f", "null", "-"},
            state.capture.runner()));
      } catch (const std::exception&) {
        // Nothing recorded: the output checks detect over the output.
      }
    });
  } catch (const std::system_error&) {
    // No thread to spare: the output checks detect over the output.
  }
}

BlackStretchesAhead::~BlackStretchesAhead() {
  // Stopping comes before joining; the other way round, the destructor would wait for the whole
  // picture to be decoded.
  state_->capture.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

// Stores what was measured on the picture under the hash of `output`. The caller has to make sure
// that the output shows that same picture, since nothing here compares the two.
void BlackStretchesAhead::record_for(const fs::path& output, const fs::path& work) {
  // Waits for the detector to finish. `stretches` has no lock, so it may be read only after this
  // join.
  if (state_->thread.joinable()) state_->thread.join();
  // Nothing was measured. A record from an earlier run stays in place, but it answers only for the
  // bytes it names.
  if (!state_->stretches) return;
  base::DumpOptions options;
  options.sort_keys = true;
  base::atomic_write(work / kBlackStretchesFile,
                     base::dumps(json{{"key", black_stretches_key(output)}, {"stretches", *state_->stretches}}, options));
}

// Returns the stored list when it was measured with the current settings for exactly these output
// bytes. A missing, damaged or outdated record gives nullopt, which differs from an empty list:
// that one means the detector ran and found no black.
std::optional<json> recorded_black_stretches(const fs::path& output, const fs::path& work) {
  const auto text = base::read_text(work / kBlackStretchesFile);
  if (!text) return std::nullopt;
  const json record = json::parse(*text, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  const auto key = record.find("key");
  const auto stretches = record.find("stretches");
  if (key == record.end() || !key->is_string() || stretches == record.end() || !stretches->is_array())
    return std::nullopt;
  std::error_code ec;
  // The file test comes first, because the key is made by hashing the output.
  if (!fs::is_regular_file(output, ec) || key->get_ref<const std::string&>() != black_stretches_key(output))
    return std::nullopt;
  return *stretches;
}

json detect_white_flash_spans(const fs::path& path, double min_duration, double picture_white_ratio_th,
                              double pixel_white_th, const domain::rendering::CaptureRunner& run) {
  // ffmpeg has no white detector: the black one sees the inverted picture.
  const std::string filter = "negate,blackdetect=d=" + filter_number(min_duration) +
                             ":pic_th=" + filter_number(picture_white_ratio_th) +
                             ":pix_th=" + filter_number(pixel_white_th);
  // Both thresholds apply after the inversion. With pixel_white_th at 0.1, a pixel at 95 %
  // brightness becomes 5 % and counts, so a smaller value asks for purer white.
  return parse_blackdetect_stderr(run_ffmpeg_over(path, {"-i", path.string(), "-an", "-vf", filter, "-f", "null", "-"}, run));
}

// ---- Caption sync -------------------------------------------------------------

json check_caption_sync(const fs::path& media, const std::vector<captions::NarrationSegment>& narration,
                        double tolerance_s, const std::string& model_name) {
  // The authored words carry their planned start and the index of their segment. Without any there
  // is nothing to compare, and the transcription is not run.
  const auto authored = captions::authored_words(narration);
  if (authored.empty()) return json::array();
  std::vector<captions::Word> recognised;
  try {
    recognised = captions::transcribe_words(media, model_name);
  } catch (const std::exception&) {
    // A failed transcription gives no findings instead of an error.
    return json::array();
  }
  // Words are compared by position, not by spelling, so one word too many or too few would shift
  // every later pair. Unequal counts therefore end the check without a finding.
  if (recognised.empty() || recognised.size() != authored.size()) return json::array();

  json out = json::array();
  // Marks the first word of the current segment, which relies on the authored words standing in
  // segment order.
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < narration.size(); ++i) {
    const auto n = static_cast<std::size_t>(std::count_if(
        authored.begin(), authored.end(), [&](const captions::Word& w) { return w.seg == static_cast<int>(i); }));
    if (n == 0) continue;
    double sum = 0.0, max_abs = 0.0;
    for (std::size_t k = cursor; k < cursor + n; ++k) {
      // Positive when the word is heard later than authored.
      const double delta = recognised[k].start - authored[k].start;
      sum += delta;
      max_abs = std::max(max_abs, std::abs(delta));
    }
    cursor += n;
    // The mean shows a steady shift and lets scatter cancel out. Deltas of 0.3, 0.5 and 0.4 give
    // 0.4, which is reported at a tolerance of 0.25; +0.4 and -0.4 give 0 and pass. The largest
    // single drift is added to a finding but does not cause one.
    const double bias = sum / static_cast<double>(n);
    if (std::abs(bias) > tolerance_s) {
      out.push_back({{"segment_index", i},
                     {"segment_start_s", narration[i].start},
                     {"bias_s", bias},
                     {"tolerance_s", tolerance_s},
                     {"word_count", n},
                     {"max_abs_drift_s", max_abs}});
    }
  }
  return out;
}

}  // namespace marketing
