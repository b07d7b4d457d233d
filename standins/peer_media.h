#pragma once
// The media-engine role of standin-peer: the family media engine's (Dravimo)
// provider contract, version 1. An image request makes a small real PNG, an
// animation of a finished image job a short MP4 of that picture, both with
// ffmpeg; jobs answer "queued" when submitted and "completed" when read,
// with their artifacts' names, types, sizes and SHA-256.
#include <httplib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace standins {

class MediaEngine {
 public:
  // `contract_version` is the manifest's "contractVersion"; "absent" leaves it out.
  explicit MediaEngine(std::string contract_version);
  ~MediaEngine();

  // Answers `req` when it is one of the media engine's routes; false when
  // not. `options` come from a scripted "pass" answer:
  //   "job_id"        the id to hand out for a new job
  //   "omit"          members left out of the job answer ("id", "status" ...)
  //   "content_type"  for an artifact download: this type instead, "" for none
  bool handle(const httplib::Request& req, httplib::Response& res, const nlohmann::json& options);

 private:
  struct Job {
    nlohmann::json record;  // as answered once completed
    std::map<std::string, std::string> files;  // artifact name -> path
  };

  void submit_image(const httplib::Request& req, httplib::Response& res, const nlohmann::json& options);
  void animate(const std::string& source_id, httplib::Response& res, const nlohmann::json& options);
  void download(const std::string& id, const std::string& name, httplib::Response& res, const nlohmann::json& options);
  void store(const std::string& id, nlohmann::json record, const std::string& name, const std::string& type,
             const std::string& path, httplib::Response& res, const nlohmann::json& options);
  std::string new_id(const char* prefix, const nlohmann::json& options);

  std::string contract_version_;
  std::string folder_;
  std::mutex mutex_;
  std::map<std::string, Job> jobs_;
  int next_job_ = 1;
};

}  // namespace standins
