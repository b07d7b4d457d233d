#pragma once
// The client of the avatar engine (Pellowin) plugin API, version 1: speech,
// lip-sync and enhancement jobs with their polling and cancellation, and the
// short requests (manifest, health, warm-up, catalogue, calibration, video
// download, pronunciations, text policy).
//
// Every call looks up the base URL of connection "pellowin" in the registry
// when it starts and makes its own requests, so a changed endpoint applies to
// the next call. Requests carry "X-Plugin-Api-Version: 1" and, when there is
// a token, "Authorization: Bearer": PELLOWIN_SERVICE_TOKEN (trimmed) when not
// empty, else the token of pellowin-endpoint.json when the call goes to that
// file's base URL. Redirects are not followed.
//
// Strict calls throw the PellowinServiceError family (an absent engine, a
// time-out, a failed job); best-effort calls never throw and give a fallback.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"
#include "server/connections/peer_transport.h"
#include "server/models/catalog.h"

namespace server::connections::pellowin_client {

// ---- Errors ------------------------------------------------------------------

// The base of every error of the avatar engine below.
Q_ERROR(PellowinServiceError, base::Error);
// No registry row, no connection, an error status ("HTTP <code>: " and at
// most 200 characters of the body) or any other transport failure.
Q_ERROR(PellowinServiceUnreachable, PellowinServiceError);
// The engine was reached but did not answer in time, or a job passed the
// poll deadline ("job at <path> exceeded 10800s deadline").
Q_ERROR(PellowinServiceTimeout, PellowinServiceError);

// A job that ended "failed": "job <id> failed", with ": <detail>" when the
// detail is not empty.
class PellowinJobFailed : public PellowinServiceError {
 public:
  PellowinJobFailed(std::string job_id, std::string detail);
  const std::string& job_id() const noexcept { return job_id_; }
  const std::string& detail() const noexcept { return detail_; }
  const char* type_name() const noexcept override { return "PellowinJobFailed"; }

 private:
  std::string job_id_;
  std::string detail_;
};

// An answer this client cannot read: not JSON, a submit answer without
// "job_id", a job state without "status", a job id that is not one plain
// path segment. Deliberately outside the family above: callers that map the
// avatar engine's errors let it pass.
Q_ERROR(PellowinProtocolError, base::Error);

// ---- Constants ---------------------------------------------------------------

inline constexpr const char* CONNECTION_ID = "pellowin";
inline constexpr const char* API_VERSION_HEADER = "X-Plugin-Api-Version";
inline constexpr const char* SERVICE_TOKEN_ENV = "PELLOWIN_SERVICE_TOKEN";
inline constexpr const char* ACTIVE_TTS_JOBS_FILE = ".active_tts_jobs";

inline constexpr double POLL_INTERVAL_SECONDS = 1.0;
inline constexpr int POLL_MAX_CONSECUTIVE_FAILURES = 5;
inline constexpr double DEFAULT_POLL_DEADLINE_SECONDS = 10800.0;
// The plugin API majors this client speaks.
inline constexpr int SUPPORTED_API_MAJOR_MIN = 1;
inline constexpr int SUPPORTED_API_MAJOR_MAX = 1;

// Limits of one request, in seconds (peer_transport.h says how they apply).
using Timeouts = peer_transport::Timeouts;
inline constexpr Timeouts DEFAULT_TIMEOUTS{5.0, 30.0, 60.0};
inline constexpr Timeouts PRONUNCIATION_TIMEOUTS{5.0, 30.0, 300.0};  // also the text policy
inline constexpr Timeouts CANCEL_TIMEOUTS{3.0, 3.0, 5.0};
inline constexpr Timeouts MANIFEST_TIMEOUTS{5.0, 5.0, 5.0, peer_transport::MAX_SMALL_ANSWER_BYTES};
inline constexpr Timeouts HEALTH_TIMEOUTS{2.0, 2.0, 2.0, peer_transport::MAX_SMALL_ANSWER_BYTES};
inline constexpr Timeouts WARM_TIMEOUTS{60.0, 60.0, 60.0};
// The video download: the default limits, the answer capped as a download.
inline constexpr Timeouts DOWNLOAD_TIMEOUTS{5.0, 30.0, 60.0, peer_transport::MAX_DOWNLOAD_BYTES};
// The text-policy fetch of the engine's start-up, which answers no request
// until it is done: limited as one request of start-up discovery.
inline constexpr Timeouts STARTUP_TIMEOUTS{3.0, 3.0, 3.0};

// ---- Jobs --------------------------------------------------------------------

// One speech job of a synthesis batch. "target_duration" is sent only when set.
struct SpeechJob {
  std::string text;
  std::string output_path;
  double speed = 1.0;
  int64_t nfe_steps = 0;
  std::string voice_id;
  std::optional<double> target_duration;
};

// The model a speech batch runs with ("ref_audio" may be null).
struct SpeechModel {
  std::string model;
  std::optional<std::string> ref_audio;
  std::string device;
};

// One lip-sync request; the three optional paths and the model are sent as
// null when unset, "trim_audio_silence" only when set.
struct LipsyncRequest {
  std::string mode;
  std::string audio_path;
  std::string output_path;
  std::optional<std::string> video_path;
  std::optional<std::string> image_path;
  std::optional<std::string> unet_model;
  std::string parsing_mode = "single";
  int64_t batch_size = 8;
  bool enhance_face = false;
  std::optional<bool> trim_audio_silence;
};

// One job of a lip-sync batch.
struct LipsyncJob {
  std::string video_path;
  std::string audio_path;
  std::string output_path;
  std::string master_output_path;
};

struct LipsyncBatchOptions {
  std::optional<std::string> unet_model;
  std::string parsing_mode = "jaw";
  int64_t batch_size = 8;
  int64_t bbox_shift = 0;
};

// One job of an enhancement batch.
struct EnhanceJob {
  std::string input_path;
  std::string output_path;
};

// Submits the jobs (POST /tts/generate) and waits for the final state.
// Returns its "results" (one per job, in order: "output_path", "duration_sec",
// "words") when that is a list, else nullopt. With a project folder the job
// id is listed in its .active_tts_jobs from submission to the end. Throws
// the PellowinServiceError family, PellowinProtocolError, or the failure to
// list the job (std::system_error).
std::optional<nlohmann::json> synthesize_batch(const std::vector<SpeechJob>& jobs, const SpeechModel& model,
                                               const std::optional<std::filesystem::path>& project_dir = {});

// synthesize_batch of the one job; returns its first result, nullopt when
// there is none. Throws like synthesize_batch.
std::optional<nlohmann::json> synthesize_single(const SpeechJob& job, const SpeechModel& model,
                                                const std::optional<std::filesystem::path>& project_dir = {});

// POST /lipsync/generate and wait; returns the final state's "result" when it
// is an object, else nullopt. Throws like synthesize_batch.
std::optional<nlohmann::json> lipsync(const LipsyncRequest& request);

// POST /lipsync/generate/batch and wait; returns "results" when a list.
std::optional<nlohmann::json> lipsync_batch(const std::vector<LipsyncJob>& jobs,
                                            const LipsyncBatchOptions& options = {});

// POST /enhance/generate and wait; "model" is sent only when given.
void enhance_batch(const std::vector<EnhanceJob>& jobs, double strength = 0.5, int64_t batch_size = 4,
                   const std::optional<std::string>& model = std::nullopt);

// The job ids in the project's .active_tts_jobs; empty when the file is
// missing, empty, unreadable or not a JSON list (non-text members skipped).
std::set<std::string> read_active_tts_jobs(const std::filesystem::path& project_dir);

// Asks the avatar engine to cancel every job in the project's
// .active_tts_jobs (POST /tts/jobs/<id>/cancel, short limits) and leaves the
// file as it is. Failures become warnings; never throws.
void cancel_project_tts_jobs(const std::filesystem::path& project_dir) noexcept;

// ---- Short requests: best effort (never throw) -------------------------------

// GET /plugin/manifest: the manifest object, or nullopt on any failure.
std::optional<nlohmann::json> get_manifest();

// Whether the manifest's "apiVersion" major (the text before its first ".",
// a whole number) lies in the supported range. No manifest, no or a null
// "apiVersion", or one whose major is not a number: compatible.
bool check_compatibility();

// GET /health answered with a 2xx status.
bool is_available();

// Asks is_available every `interval` seconds (the last wait cut to the
// deadline) until true or `timeout` seconds have passed.
bool wait_until_available(double timeout = 45.0, double interval = 3.0);

// The texts of the health answer's "capabilities"; empty on any failure.
std::set<std::string> get_capabilities();

// POST /avatars/warm with "voice" and "face", only when the engine announces
// the capability "avatar_warm"; true on a 2xx answer.
bool warm_avatar(const std::optional<std::string>& voice, const std::optional<std::string>& face);

// POST /pronunciations/apply: the respelled "text"; on any failure the input
// text, with one warning.
std::string apply_pronunciations(const std::string& text, const std::optional<std::string>& voice_id = std::nullopt);

// POST /pronunciations/risks-for-voice: the answer's "risks" list (objects
// with "word" and "reason"); on any failure an empty list, with one warning.
nlohmann::json pronunciation_risks_for_voice(const std::string& text,
                                             const std::optional<std::string>& voice_id = std::nullopt);

// GET /text-policy: the policy object (holding "version" and "rules"); on any
// failure nullopt, with one warning.
std::optional<nlohmann::json> fetch_text_policy(const Timeouts& limits = PRONUNCIATION_TIMEOUTS);

// ---- Short requests: strict --------------------------------------------------

// GET /voices: the answer as sent. Throws the family or PellowinProtocolError.
nlohmann::json list_voices();

// GET /catalog: the catalogue object ("voices", "faces", "sources",
// "defaults"). Throws the family, or PellowinProtocolError when not an object.
nlohmann::json get_catalog(const Timeouts& limits = DEFAULT_TIMEOUTS);

// What get_calibration does with a list element that is not a valid entry.
enum class InvalidEntries {
  refuse,  // the whole answer fails
  skip,    // the element is left out; one warning per answer names how many
};

// GET /tts/calibration: the per-voice timing entries. Throws the family, or
// PellowinProtocolError when the answer is not a list (or, refusing, when
// an element is not a valid entry).
std::vector<models::CalibrationEntry> get_calibration(const Timeouts& limits = DEFAULT_TIMEOUTS,
                                                      InvalidEntries invalid = InvalidEntries::refuse);

// GET /media/video?path=<path>: the answer's bytes. An empty path throws
// PellowinServiceError "Pellowin service returned no video path" before any
// request; otherwise throws the family.
std::string download_video(const std::string& path);

}  // namespace server::connections::pellowin_client
