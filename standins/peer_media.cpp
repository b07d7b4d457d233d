/*
 * Answers the media engine's routes and keeps the jobs behind them. A submitted image or animation
 * is made by ffmpeg within the request, written to a scratch folder and recorded by store; later
 * requests read the record, animate the picture or fetch the artifact. The job map and the id
 * counter are shared between requests and guarded by one mutex, while the scratch folder lives as
 * long as the engine object.
 */
#include "peer_media.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/hashing.h"
#include "peer_tools.h"

namespace standins {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Both the route prefix in handle and the start of the artifact URLs built in store, so a URL
// handed out leads back to download.
constexpr const char* JOBS = "/api/v1/media/jobs/";

// The job as answered: without the members the caller asked to omit.
json answer_of(json job, const json& options) {
  // The job came in by value, so erasing members here leaves the stored record whole for later
  // answers.
  if (options.contains("omit") && options["omit"].is_array())
    for (const auto& key : options["omit"])
      if (key.is_string()) job.erase(key.get<std::string>());
  return job;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

MediaEngine::MediaEngine(std::string contract_version) : contract_version_(std::move(contract_version)) {
  std::string pattern = (fs::temp_directory_path() / "standin-media-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards the pattern holds the real folder name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
  folder_ = pattern;
}

MediaEngine::~MediaEngine() {
  std::error_code ec;
  // The error_code form reports failure without throwing a filesystem error, which must not leave
  // a destructor.
  fs::remove_all(folder_, ec);
}

bool MediaEngine::handle(const httplib::Request& req, httplib::Response& res, const json& options) {
  const std::string& path = req.path;
  if (path == "/api/v1/health") {
    send_json(res, {{"ok", true}});
  } else if (path == "/api/v1/provider-manifest") {
    json manifest = {{"provider", "dravimo"}, {"name", "Stand-in media engine"}};
    if (contract_version_ != "absent") manifest["contractVersion"] = contract_version_;
    send_json(res, manifest);
  } else if (path == "/api/v1/capabilities") {
    send_json(res, {{"models", json::array({{{"id", "lavfi-still"}, {"ready", true}}})},
                    {"plugins", json::array({{{"id", "lavfi-animate"}, {"ready", true}}})}});
  } else if (path == "/api/v1/media/images" && req.method == "POST") {
    submit_image(req, res, options);
  } else if (path.rfind(JOBS, 0) == 0) {
    // <id>, <id>/animate or <id>/artifacts/<name>
    std::string rest = path.substr(std::string(JOBS).size());
    // For "img-1/artifacts/image.png" the id is "img-1" and the tail "/artifacts/image.png";
    // without a slash the whole rest is the id and the tail stays empty.
    std::string id = rest.substr(0, rest.find('/'));
    std::string tail = rest.size() > id.size() ? rest.substr(id.size()) : "";
    if (tail.empty() && req.method == "GET") {
      std::lock_guard lock(mutex_);
      auto job = jobs_.find(id);
      // An unknown job is still a handled route: the comma expression sends the 404 and then
      // returns true.
      if (job == jobs_.end()) return send_json(res, {{"detail", "job not found"}}, 404), true;
      send_json(res, answer_of(job->second.record, options));
    } else if (tail == "/animate" && req.method == "POST") {
      animate(id, res, options);
    } else if (tail.rfind("/artifacts/", 0) == 0 && req.method == "GET") {
      download(id, tail.substr(std::string("/artifacts/").size()), res, options);
    } else {
      return false;
    }
  } else {
    return false;
  }
  return true;
}

std::string MediaEngine::new_id(const char* prefix, const json& options) {
  // A scripted id leaves the counter alone. Otherwise both kinds of job draw on the same counter,
  // so img-1 can be followed by anim-2. Callers hold mutex_.
  if (options.contains("job_id") && options["job_id"].is_string()) return options["job_id"];
  return prefix + std::to_string(next_job_++);
}

// The job is done at once; only its first answer says "queued", without artifacts.
void MediaEngine::store(const std::string& id, json record, const std::string& name, const std::string& type,
                        const std::string& path, httplib::Response& res, const json& options) {
  // Runs with mutex_ already held by submit_image or animate; locking it again here would
  // deadlock. The file at path must be finished by now, because its size and hash are taken from
  // it.
  Job& job = jobs_[id];
  job.files[name] = path;
  job.record = std::move(record);
  job.record["status"] = "completed";
  job.record["artifacts"] = json::array({{{"name", name},
                                          {"content_type", type},
                                          {"size", fs::file_size(path)},
                                          {"sha256", base::sha256_file(path)},
                                          {"url", std::string(JOBS) + id + "/artifacts/" + name}}});
  // Only this copy is set back to "queued"; the stored record is already "completed", so the first
  // poll finds the artifact.
  json submitted = job.record;
  submitted["status"] = "queued";
  submitted["artifacts"] = json::array();
  send_json(res, answer_of(submitted, options));
}

void MediaEngine::submit_image(const httplib::Request& req, httplib::Response& res, const json& options) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body["prompt"].is_string())
    return send_json(res, {{"detail", "prompt is required"}}, 422);
  // Held until the answer is written, ffmpeg run included, so submissions run one after another
  // and polls wait for them.
  std::lock_guard lock(mutex_);
  const std::string id = new_id("img-", options);
  const std::string png = folder_ + "/" + id + ".png";
  try {
    run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=64x36:d=1", "-frames:v", "1", png});
  } catch (const std::exception& e) {
    return send_json(res, {{"detail", e.what()}}, 500);
  }
  // Reached only when ffmpeg succeeded, so a failed run leaves no job behind, though its number is
  // used up.
  store(id, {{"id", id}, {"kind", "image"}, {"prompt", body["prompt"]}, {"request", body}}, "image.png", "image/png", png,
        res, options);
}

void MediaEngine::animate(const std::string& source_id, httplib::Response& res, const json& options) {
  std::lock_guard lock(mutex_);
  auto source = jobs_.find(source_id);
  // The source must own an artifact named "image.png"; a job holding just "animation.mp4" is
  // answered with 404 like an unknown id.
  if (source == jobs_.end() || !source->second.files.count("image.png"))
    return send_json(res, {{"detail", "source image job not found"}}, 404);
  const std::string id = new_id("anim-", options);
  const std::string mp4 = folder_ + "/" + id + ".mp4";
  try {
    // Looping makes the still an endless input, and "-t 1" is what ends it: one second at 10
    // frames a second gives 10 frames.
    run_tool({"ffmpeg", "-v", "error", "-y", "-loop", "1", "-i", source->second.files["image.png"], "-t", "1", "-r",
              "10", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-vf", "scale=64:36", "-movflags", "+faststart", mp4});
  } catch (const std::exception& e) {
    return send_json(res, {{"detail", e.what()}}, 500);
  }
  store(id, {{"id", id}, {"kind", "animation"}, {"source_job_id", source_id}}, "animation.mp4", "video/mp4", mp4, res,
        options);
}

void MediaEngine::download(const std::string& id, const std::string& name, httplib::Response& res,
                           const json& options) {
  std::string path, type;
  {
    // Path and type are copied out under the lock, so the file itself is read without holding up
    // other requests.
    std::lock_guard lock(mutex_);
    auto job = jobs_.find(id);
    // The requested name is only a key into the job's files; the path on disk comes from the map.
    if (job == jobs_.end() || !job->second.files.count(name)) return send_json(res, {{"detail", "artifact not found"}}, 404);
    path = job->second.files[name];
    for (const auto& a : job->second.record["artifacts"])
      if (a["name"] == name) type = a["content_type"];
  }
  if (options.contains("content_type")) type = options["content_type"];
  res.status = 200;
  res.body = read_file(path);
  // The serving library would name "text/plain" itself; an empty value names no type.
  res.set_header("Content-Type", type);
}

}  // namespace standins
