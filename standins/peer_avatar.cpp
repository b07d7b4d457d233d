/*
 * Plays an avatar engine by running espeak-ng, ffmpeg and ffprobe on real files. handle() answers
 * lookups at once and passes generation calls to submit(), which registers a job and lets run()
 * carry it out on its own thread while the client polls. speak() remembers the word times of each
 * audio file it writes, and lipsync_one() looks them up, so speech has to be made by the same
 * engine object first for a clip to carry words. `mutex_` guards the job table, the job results
 * and the remembered words. An exception thrown inside work() becomes the error text of the job.
 */
#include "peer_avatar.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/hashing.h"
#include "base/process.h"
#include "peer_tools.h"

namespace standins {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Sent by both /health and /plugin/manifest, so the two agree.
const json CAPABILITIES = {"tts", "lipsync", "enhance", "avatar_warm", "pronunciations", "text_policy"};

json voices() {
  return json::array({{{"name", "espeak-en"},
                       {"checkpoint", "espeak-ng/en"},
                       {"ref_audio", nullptr},
                       {"settings", {{"speed", 1.0}}},
                       {"metadata", {{"engine", "espeak-ng"}, {"language", "en"}}}},
                      {{"name", "espeak-en-us"},
                       {"checkpoint", "espeak-ng/en-us"},
                       {"ref_audio", nullptr},
                       {"settings", {{"speed", 1.0}}},
                       {"metadata", {{"engine", "espeak-ng"}, {"language", "en-us"}}}}});
}

// The defaults refer to entries by name: "espeak-en" has to stay in voices() and "still" in the
// faces above it. The empty list is spelled json::array() because an empty pair of braces would
// become null.
json catalog() {
  return {{"voices", voices()},
          {"faces", json::array({{{"name", "still"}, {"unet", "standin-unet"}}})},
          {"sources", json::array()},
          {"defaults", {{"voice", "espeak-en"}, {"face", "still"}, {"source", nullptr}}}};
}

// Only the first voice has a rate per character, so a client meets an entry with
// "seconds_per_char" and one without.
json calibration() {
  return json::array({{{"voice_id", "espeak-en"},
                       {"checkpoint", "espeak-ng/en"},
                       {"words_per_second", 2.6},
                       {"sample_count", 12},
                       {"updated_at", "2026-01-01T00:00:00+00:00"},
                       {"seconds_per_char", 0.068},
                       {"char_sample_count", 12}},
                      {{"voice_id", "espeak-en-us"},
                       {"checkpoint", "espeak-ng/en-us"},
                       {"words_per_second", 2.4},
                       {"sample_count", 5},
                       {"updated_at", "2026-01-01T00:00:00+00:00"}}});
}

// One rule of each kind: a literal that blocks and has an empty replacement, and a regex that
// warns and has a null one. The rules are only handed out; speak() voices its text unfiltered.
json text_policy() {
  return {{"version", "standin-1"},
          {"rules", json::array({{{"id", "trademark-sign"},
                                  {"kind", "literal"},
                                  {"pattern", "\u2122"},
                                  {"replacement", ""},
                                  {"severity", "block"},
                                  {"scope", {"speech"}},
                                  {"enabled", true},
                                  {"reason", "the sign is read aloud"}},
                                 {{"id", "web-address"},
                                  {"kind", "regex"},
                                  {"pattern", "https?://\\S+"},
                                  {"replacement", nullptr},
                                  {"severity", "warn"},
                                  {"scope", {"speech"}},
                                  {"enabled", true},
                                  {"reason", "a web address reads badly"}}})}};
}

// Respellings the stand-in dictionary knows.
const std::map<std::string, std::string>& respellings() {
  static const std::map<std::string, std::string> table = {{"Quorvane", "Kwor-vane"}, {"GIF", "jif"}};
  return table;
}

// Splits at whitespace only, so punctuation stays on its word: "Hello, world" gives "Hello," and
// "world".
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Collects runs of letters and digits and looks each up whole, with exact case; other characters
// are copied through. "Quorvane's GIF." becomes "Kwor-vane's jif.", while "GIFs" stays as it is.
std::string respell(const std::string& text) {
  std::string out;
  std::string word;
  auto flush = [&] {
    auto it = respellings().find(word);
    out += it == respellings().end() ? word : it->second;
    word.clear();
  };
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(c);
    } else {
      flush();
      out.push_back(c);
    }
  }
  // A word that ends the text has no separator after it to flush it.
  flush();
  return out;
}

// Lists words that may be misread, one entry for each occurrence. Trailing punctuation is dropped
// first, so "NASA," counts as "NASA" and gives "no_dictionary_entry". "GIF" is in the dictionary
// and is listed only when a voice is named.
json risks(const std::string& text, bool for_voice, const json& risky_words) {
  json out = json::array();
  for (auto word : words_of(text)) {
    while (!word.empty() && std::ispunct(static_cast<unsigned char>(word.back()))) word.pop_back();
    // Scripted words come first and skip the other checks, so one occurrence is not listed twice.
    if (risky_words.is_array() && std::find(risky_words.begin(), risky_words.end(), json(word)) != risky_words.end()) {
      out.push_back({{"word", word}, {"reason", "unverified_for_voice"}});
      continue;
    }
    // At least two characters, all capitals: "A" and "MP3" do not count.
    bool acronym = word.size() >= 2;
    for (char c : word) acronym = acronym && std::isupper(static_cast<unsigned char>(c));
    if (respellings().count(word) && for_voice) {
      out.push_back({{"word", word}, {"reason", "unverified_for_voice"}});
    } else if (acronym && !respellings().count(word)) {
      out.push_back({{"word", word}, {"reason", "no_dictionary_entry"}});
    }
  }
  return out;
}

double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

// An empty string counts as missing. The callers run inside work(), so the exception ends up as
// the error of the job.
std::string text_of(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty())
    throw std::runtime_error(std::string("\"") + key + "\" is required");
  return it->get<std::string>();
}

std::string optional_text(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// ffprobe is asked for the bare number, such as "3.250000". Its error stream is kept apart, since
// text ahead of the number would break std::stod, which throws when it finds no number.
double probe_duration(const std::string& path) {
  auto result = base::run_process({.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                            "default=noprint_wrappers=1:nokey=1", path},
                                   .merge_stderr = false},
                                  std::chrono::minutes(1));
  if (result.exit_code != 0) throw std::runtime_error("ffprobe cannot read " + path);
  return std::stod(result.output);
}

// A folder removed when the object dies.
struct ScratchDir {
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "standin-avatar-XXXXXX").string();
    // mkdtemp() writes the final name over the X's, so it needs a buffer it may change.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
    path = pattern;
  }
  ~ScratchDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void make_parent(const std::string& file) {
  fs::path parent = fs::path(file).parent_path();
  // A bare file name has no parent folder to make.
  if (!parent.empty()) fs::create_directories(parent);
}

// Shares the duration out by word length in bytes plus one, the one standing for the gap. "Hi
// there" over 3 seconds has weights 3 and 6, so "Hi" runs from 0 to 1 and "there" from 1 to 3.
// Only the output is rounded; `at` keeps full precision, so rounding errors do not add up.
json word_times(const std::vector<std::string>& words, double duration) {
  size_t total = 0;
  for (const auto& w : words) total += w.size() + 1;
  json out = json::array();
  double at = 0;
  for (const auto& w : words) {
    double span = total ? duration * static_cast<double>(w.size() + 1) / static_cast<double>(total) : 0;
    out.push_back({{"word", w}, {"start", round3(at)}, {"end", round3(at + span)}});
    at += span;
  }
  return out;
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The size check has to come first: the unsigned subtraction would wrap for a shorter string.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Works through the batch in order. An exception at one entry fails the whole job, though files
// already written stay on disk.
json AvatarEngine::speak(const json& body) {
  auto batch = body.find("batch");
  if (batch == body.end() || !batch->is_array()) throw std::runtime_error("\"batch\" must be a list");
  json results = json::array();
  for (const auto& job : *batch) {
    std::string text = job.value("text", "");
    std::string output = text_of(job, "output_path");
    double speed = job.contains("speed") && job["speed"].is_number() ? job["speed"].get<double>() : 1.0;
    // 175 words a minute is speed 1. Speed 1.2 gives 210; 0.25 would give 44 and is raised to 80,
    // and 3 would give 525 and is lowered to 450.
    int wpm = std::clamp(static_cast<int>(std::lround(175 * speed)), 80, 450);
    make_parent(output);
    ScratchDir scratch;
    fs::path script = scratch.path / "text.txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // espeak-ng reads it. Passing a file also keeps text that starts with a dash from being taken
    // for an option.
    std::ofstream(script) << text;
    run_tool({"espeak-ng", "-s", std::to_string(wpm), "-w", output, "-f", script.string()});
    // Measured from the finished file, so the word times span the real audio.
    double duration = round3(probe_duration(output));
    json words = word_times(words_of(text), duration);
    {
      std::lock_guard lock(mutex_);
      // The key is the content of the audio, not its path: a copied or renamed file still finds
      // its words, a re-encoded one does not.
      words_by_audio_[base::sha256_file(output)] = words;
    }
    results.push_back({{"output_path", output}, {"duration_sec", duration}, {"words", words}});
  }
  return results;
}

// Makes a clip that shows one still picture for as long as the audio lasts. For a video, its first
// frame is taken as the still.
json AvatarEngine::lipsync_one(const std::string& still_or_video, bool is_video, const std::string& audio,
                               const std::string& output) {
  ScratchDir scratch;
  std::string still = still_or_video;
  if (is_video) {
    still = (scratch.path / "face.png").string();
    run_tool({"ffmpeg", "-v", "error", "-y", "-i", still_or_video, "-frames:v", "1", still});
  }
  double audio_seconds = probe_duration(audio);
  make_parent(output);
  // "-loop 1" repeats the picture without end, so "-t" is what stops the encoding. The scale
  // filter rounds both sides down to even numbers, which yuv420p needs in libx264: 641x481 becomes
  // 640x480.
  run_tool({"ffmpeg",     "-v",
            "error",      "-y",
            "-loop",      "1",
            "-framerate", "25",
            "-i",         still,
            "-i",         audio,
            "-map",       "0:v",
            "-map",       "1:a",
            "-t",         std::to_string(audio_seconds),
            "-vf",        "scale=trunc(iw/2)*2:trunc(ih/2)*2,format=yuv420p",
            "-c:v",       "libx264",
            "-preset",    "ultrafast",
            "-tune",      "stillimage",
            "-c:a",       "aac",
            output});
  // Stays an empty list when this engine object did not speak the audio.
  json words = json::array();
  {
    std::lock_guard lock(mutex_);
    if (auto it = words_by_audio_.find(base::sha256_file(audio)); it != words_by_audio_.end()) words = it->second;
  }
  return {{"output_path", output}, {"duration_sec", round3(probe_duration(output))}, {"words", words}};
}

// "lipsync" returns a single object and the other kinds a list; state_of() names the member to
// match.
json AvatarEngine::work(const std::string& kind, const json& body) {
  if (kind == "tts") return speak(body);
  if (kind == "lipsync") {
    std::string image = optional_text(body, "image_path");
    std::string video = optional_text(body, "video_path");
    if (image.empty() && video.empty()) throw std::runtime_error("a face image or video is required");
    // The image wins when both are given; the video is used only without one.
    return lipsync_one(image.empty() ? video : image, image.empty(), text_of(body, "audio_path"),
                       text_of(body, "output_path"));
  }
  auto jobs = body.find("jobs");
  if (jobs == body.end() || !jobs->is_array()) throw std::runtime_error("\"jobs\" must be a list");
  json results = json::array();
  for (const auto& job : *jobs) {
    if (kind == "lipsync_batch") {
      json result =
          lipsync_one(text_of(job, "video_path"), true, text_of(job, "audio_path"), text_of(job, "output_path"));
      // The result does not mention this second file; the client knows the path because it sent
      // it.
      std::string master = optional_text(job, "master_output_path");
      if (!master.empty()) {
        // The edit-ready companion: the same picture, with lossless audio in
        // a Matroska file (another container gets a plain copy).
        make_parent(master);
        const std::string segment = result["output_path"].get<std::string>();
        if (fs::path(master).extension() == ".mkv")
          run_tool({"ffmpeg", "-v", "error", "-y", "-i", segment, "-c:v", "copy", "-c:a", "flac", master});
        else
          fs::copy_file(segment, master, fs::copy_options::overwrite_existing);
      }
      results.push_back(result);
    } else {
      std::string output = text_of(job, "output_path");
      make_parent(output);
      // "enhance" changes nothing: the output is a copy of the input. Without overwrite_existing,
      // a second run to the same path would fail.
      fs::copy_file(text_of(job, "input_path"), output, fs::copy_options::overwrite_existing);
      results.push_back({{"output_path", output}});
    }
  }
  return results;
}

namespace {

// A few bytes at every output path a job names: what a writer killed
// half-way leaves.
void write_partial_outputs(const json& body) {
  auto cut = [](const json& item) {
    for (const char* key : {"output_path", "master_output_path"}) {
      const std::string path = optional_text(item, key);
      if (path.empty()) continue;
      make_parent(path);
      std::ofstream(path, std::ios::binary) << "partial";
    }
  };
  // A single lip-sync names its output in the body itself, speech in "batch" and the other kinds
  // in "jobs", so all three places are tried.
  cut(body);
  for (const char* list : {"jobs", "batch"})
    if (auto items = body.find(list); items != body.end() && items->is_array())
      for (const auto& item : *items) cut(item);
}

}  // namespace

// Takes a job to its end: partial files if asked for, then the scripted wait, then the work, then
// the result. The wait looks for a cancel about every 20 ms; once work() has begun, a cancel no
// longer stops it, and its result is dropped at the status check below.
void AvatarEngine::run(const std::shared_ptr<Job>& job, const json& body, const json& options) {
  if (options.value("write_partial", false)) write_partial_outputs(body);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.value("run_seconds", 0.0));
  while (std::chrono::steady_clock::now() < until && !job->cancelled)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  json outcome;
  std::string error;
  bool failed = false;
  if (job->cancelled) {
    failed = true;
    error = "cancelled";
  } else {
    // An exception that leaves a thread ends the whole process, so errors of the work are turned
    // into text here.
    try {
      // "write_nothing": the job ends "done" without having written a file.
      outcome = options.value("write_nothing", false) ? json::array() : work(job->kind, body);
    } catch (const std::exception& e) {
      failed = true;
      error = e.what();
    }
  }
  // Applied after the work, so the output files can be complete although the job reports failure.
  // The member's presence is enough, whatever its value.
  if (!failed && options.contains("fail")) {
    failed = true;
    error = options["fail"].is_string() ? options["fail"].get<std::string>() : options["fail"].dump();
  }
  // Status, outcome and error change under one lock, so a poll cannot see "done" before the
  // results are there.
  std::lock_guard lock(mutex_);
  if (job->status != "running") return;  // cancelled meanwhile
  job->status = failed ? "failed" : "done";
  job->outcome = outcome;
  job->error = error;
}

// The caller must hold `mutex_`, since run() may be finishing the same job. A running job shows
// only its id and status.
json AvatarEngine::state_of(const std::string& id, const Job& job) {
  json state = {{"job_id", id}, {"status", job.status}};
  if (job.status == "failed") state["error"] = job.error;
  if (job.status == "done") state[job.kind == "lipsync" ? "result" : "results"] = job.outcome;
  return state;
}

// Registers the job before its thread starts, so a client can poll as soon as it has the id. A
// body that is not an object is refused before any job exists.
void AvatarEngine::submit(const std::string& kind, const httplib::Request& req, httplib::Response& res,
                          const json& options) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) {
    res.status = 422;
    res.set_content(R"({"detail": "the body must be a JSON object"})", "application/json");
    return;
  }
  static const std::map<std::string, std::string> prefixes = {{"tts", "/tts/jobs/"},
                                                              {"lipsync", "/lipsync/jobs/"},
                                                              {"lipsync_batch", "/lipsync/jobs/batch/"},
                                                              {"enhance", "/enhance/jobs/"}};
  auto job = std::make_shared<Job>();
  job->kind = kind;
  job->poll_prefix = prefixes.at(kind);
  std::string id;
  {
    std::lock_guard lock(mutex_);
    // The counter moves only for generated ids. A scripted id already in use replaces the older
    // entry, whose thread keeps its own Job alive through the shared pointer.
    id = options.contains("job_id") ? options["job_id"].get<std::string>() : kind + "-" + std::to_string(next_job_++);
    jobs_[id] = job;
  }
  if (options.value("final_at_submit", false)) {
    // Runs on the request's own thread. run() locks `mutex_` itself, so the lock below may be
    // taken only after it returns.
    run(job, body, options);
    std::lock_guard lock(mutex_);
    res.set_content(state_of(id, *job).dump(), "application/json");
    return;
  }
  // Body and options are copied because this call returns before the job ends. The thread also
  // uses `this`, so the engine must outlive its running jobs.
  std::thread([this, job, body, options] { run(job, body, options); }).detach();
  res.set_content(json{{"job_id", id}}.dump(), "application/json");
}

bool AvatarEngine::handle(const httplib::Request& req, httplib::Response& res, const json& options) {
  // Returns nothing, so the routes below write "return answer(...), true": the comma sends the
  // answer, then yields the result of handle().
  auto answer = [&res](const json& doc) { res.set_content(doc.dump(), "application/json"); };
  auto not_found = [&res](const std::string& what) {
    res.status = 404;
    res.set_content(json{{"detail", what}}.dump(), "application/json");
  };
  const std::string& path = req.path;
  // Lenient on purpose for the simple routes: an empty or unreadable body becomes {}. submit()
  // parses the request again and is strict.
  json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (!body.is_object()) body = json::object();

  if (req.method == "GET") {
    if (path == "/health") return answer({{"ok", true}, {"status", "ok"}, {"capabilities", CAPABILITIES}}), true;
    if (path == "/plugin/manifest")
      return answer({{"apiVersion", api_version_},
                     {"pluginId", "pellowin"},
                     {"name", "Stand-in avatar engine"},
                     {"capabilities", CAPABILITIES}}),
             true;
    if (path == "/catalog") return answer(catalog()), true;
    if (path == "/voices") return answer(voices()), true;
    if (path == "/tts/calibration") return answer(calibration()), true;
    if (path == "/text-policy") return answer(text_policy()), true;
    if (path == "/media/video") {
      std::ifstream in(req.get_param_value("path"), std::ios::binary);
      if (!in) return not_found("no such video"), true;
      std::ostringstream bytes;
      bytes << in.rdbuf();
      res.set_content(bytes.str(), "video/mp4");
      return true;
    }
    // Polls: the longest prefix first, so a batch lip-sync id is not read as
    // a single one. Ids may hold any character, "/" included.
    for (const char* prefix : {"/lipsync/jobs/batch/", "/lipsync/jobs/", "/tts/jobs/", "/enhance/jobs/"}) {
      if (path.rfind(prefix, 0) != 0) continue;
      std::string id = path.substr(std::string(prefix).size());
      std::lock_guard lock(mutex_);
      auto it = jobs_.find(id);
      // A job is found only under the prefix of its own kind: a speech id asked for under
      // /lipsync/jobs/ gets 404.
      if (it == jobs_.end() || it->second->poll_prefix != prefix) return not_found("no such job"), true;
      return answer(state_of(id, *it->second)), true;
    }
    return false;
  }
  if (req.method != "POST") return false;
  if (path == "/tts/generate") return submit("tts", req, res, options), true;
  if (path == "/lipsync/generate") return submit("lipsync", req, res, options), true;
  if (path == "/lipsync/generate/batch") return submit("lipsync_batch", req, res, options), true;
  if (path == "/enhance/generate") return submit("enhance", req, res, options), true;
  if (path.rfind("/tts/jobs/", 0) == 0 && ends_with(path, "/cancel")) {
    // Cuts off the 10 characters of "/tts/jobs/" and the 7 of "/cancel": "/tts/jobs/tts-3/cancel"
    // leaves "tts-3".
    std::string id = path.substr(10, path.size() - 10 - 7);
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second->kind != "tts") return not_found("no such job"), true;
    // The flag ends the wait in run(). The status is set here as well, so the next poll already
    // shows the failure; a finished job keeps its status and results.
    it->second->cancelled = true;
    if (it->second->status == "running") {
      it->second->status = "failed";
      it->second->error = "cancelled";
    }
    return answer({{"job_id", id}, {"cancelled", true}}), true;
  }
  // A "voice" or "face" that was not sent comes back as null, because [] on this non-const object
  // adds the missing key.
  if (path == "/avatars/warm")
    return answer({{"warmed", true}, {"voice", body["voice"]}, {"face", body["face"]}}), true;
  if (path == "/pronunciations/apply") return answer({{"text", respell(body.value("text", ""))}}), true;
  if (path == "/pronunciations/risks-for-voice") {
    // Only the presence of a text id matters, not which voice it names.
    bool for_voice = body.contains("voice_id") && body["voice_id"].is_string();
    return answer({{"risks", risks(body.value("text", ""), for_voice, options.value("risky_words", json()))}}), true;
  }
  return false;
}

}  // namespace standins
