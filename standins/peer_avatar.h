#pragma once
// The avatar-engine role of standin-peer: the plugin API of the family's
// avatar engine (Pellowin), version 1, done with what this machine has.
// Speech comes from espeak-ng (a real WAV at "output_path", its duration and
// evenly spread word times), lip-sync is an ffmpeg video of the still face
// image (or the given video's first frame) with the audio (a batch job also
// writes the master companion with FLAC audio), enhancement is a copy. Jobs run in the background and are polled; speech jobs can be
// cancelled. Catalogue, voices, calibration, text policy, pronunciations,
// warm-up and video download answer fixed, plausible content.
#include <httplib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace standins {

class AvatarEngine {
 public:
  explicit AvatarEngine(std::string api_version) : api_version_(std::move(api_version)) {}

  // Answers `req` when it is one of the avatar engine's routes; false when
  // not. `options` come from a scripted "pass" answer and steer a job:
  //   "job_id"           the id to hand out
  //   "final_at_submit"  run the job at once and answer its final state
  //   "fail"             end the job "failed" with this detail ("" allowed)
  //   "run_seconds"      keep the job running at least this long
  //   "write_nothing"    end the job "done" without writing any file
  //   "write_partial"    first put a few bytes at every output path of the
  //                      job (a writer cut off half-way), then run as asked
  //   "risky_words"      (risk scan) words listed as "unverified_for_voice"
  bool handle(const httplib::Request& req, httplib::Response& res, const nlohmann::json& options);

 private:
  struct Job {
    std::string kind;         // "tts", "lipsync", "lipsync_batch", "enhance"
    std::string poll_prefix;  // where it is polled: "/tts/jobs/" ...
    std::string status = "running";
    nlohmann::json outcome;   // results or result once done
    std::string error;
    std::atomic<bool> cancelled{false};
  };

  void submit(const std::string& kind, const httplib::Request& req, httplib::Response& res,
              const nlohmann::json& options);
  void run(const std::shared_ptr<Job>& job, const nlohmann::json& body, const nlohmann::json& options);
  nlohmann::json state_of(const std::string& id, const Job& job);
  nlohmann::json work(const std::string& kind, const nlohmann::json& body);
  nlohmann::json speak(const nlohmann::json& body);
  nlohmann::json lipsync_one(const std::string& still_or_video, bool is_video, const std::string& audio,
                             const std::string& output);

  std::string api_version_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::map<std::string, nlohmann::json> words_by_audio_;  // the word times of each WAV it spoke
  int next_job_ = 1;
};

}  // namespace standins
