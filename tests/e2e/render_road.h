#pragma once
// The render road's fixture, shared by its end-to-end test and its
// benchmark: the engine with the auth and avatar stand-ins on free loopback
// ports, HTTP calls and streams against it, and the road's project (title,
// screen, stat, blank and outro scenes with crossfades, a music bed on an
// uploaded WAV, the project voice, a voice-over clip and burned captions)
// made through the project routes.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_standin.h"
#include "base/http_client.h"
#include "base/process.h"
#include "base/text.h"
#include "peer_standin.h"
#include "support.h"
#include "support/build_paths.h"
#include "support/tree_memory.h"

namespace e2e::road {

namespace fs = std::filesystem;
using nlohmann::json;

struct Answer {
  long status = 0;
  json body;
  std::string text;
};

struct Event {
  std::string event, data;
};

// The events of a server-sent event text, in order.
inline std::vector<Event> events_of(const std::string& text) {
  std::vector<Event> out;
  Event current;
  std::istringstream in(text + "\n\n");
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) {
      if (!current.event.empty()) out.push_back(current);
      current = {};
    } else if (line.rfind("event: ", 0) == 0) {
      current.event = line.substr(7);
    } else if (line.rfind("data: ", 0) == 0) {
      current.data += line.substr(6);
    }
  }
  return out;
}

inline std::string console_of(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) out += e.event + ": " + e.data + "\n";
  return out;
}

// One ffprobe entry of `file` ("stream=codec_name" of stream "a:0", ...).
inline std::string probe(const fs::path& file, const std::string& entries, const std::string& stream = "") {
  base::ProcessSpec spec;
  spec.argv = {"ffprobe", "-v", "error"};
  if (!stream.empty()) spec.argv.insert(spec.argv.end(), {"-select_streams", stream});
  spec.argv.insert(spec.argv.end(), {"-show_entries", entries, "-of", "default=nw=1:nk=1", file.string()});
  spec.merge_stderr = false;
  return base::trim(base::run_process(spec, std::chrono::seconds(60)).output);
}

// Runs ffmpeg with `args` after "-v error -y"; throws on failure.
inline void ffmpeg(const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-y"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto run = base::run_process(spec, std::chrono::seconds(1800));
  if (run.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + run.output);
}

class RoadEngine {
 public:
  // `env` adds to the engine's environment (a hosted interface folder).
  explicit RoadEngine(std::map<std::string, std::string> env = {}) {
    auth_ = std::make_unique<AuthStandin>(json{{"alice-token", standin_user("alice")}});
    PeerStandinOptions options;
    options.role = "avatar";
    peer_ = std::make_unique<PeerStandin>(options);
    port_ = free_port();
    env.insert({{"QUORVANE_AUTH_SERVER", auth_->url() + "/"},
                {"QUORVANE_DB_PATH", (data_.path() / "q.db").string()},
                {"TESSARINE_MODE", "dev"}});
    engine_ = std::make_unique<Program>(std::vector<std::string>{bin("quorvane-engine"), std::to_string(port_)},
                                        engine_env(data_.path(), env));
    if (wait_http(port_) != 200L) throw std::runtime_error("engine did not start: " + engine_->output());
  }

  Answer call(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt,
              const std::string& content_type = "application/json", double limit = 60.0) const {
    base::HttpRequest r{.method = method, .url = "http://127.0.0.1:" + std::to_string(port_) + target};
    r.headers.emplace_back("Authorization", "Bearer alice-token");
    r.timeout = limit;
    if (body) {
      r.body = body;
      r.headers.emplace_back("Content-Type", content_type);
    }
    auto res = base::http_request(r);
    return {res.status, json::parse(res.body, nullptr, false), res.body};
  }
  Answer upload(const std::string& project, const fs::path& file) const {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string form = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             file.filename().string() + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                             bytes + "\r\n--b0undary--\r\n";
    return call("POST", "/api/projects/" + project + "/assets", form, "multipart/form-data; boundary=b0undary");
  }
  // The events of a stream route, read to its end.
  std::vector<Event> stream(const std::string& target) const {
    return events_of(call("GET", target, std::nullopt, "", 1800.0).text);
  }
  const fs::path& data() const { return data_.path(); }
  int port() const { return port_; }
  pid_t pid() const { return engine_->child().pid(); }
  std::string peer_url() const { return peer_->url(); }
  // The avatar-engine stand-in the engine may be pointed at.
  const PeerStandin& peer() const { return *peer_; }
  PeerStandin& peer() { return *peer_; }
  // What the engine printed so far (its render log lines among them).
  std::string output() const { return engine_->output(); }
  // `signal` (SIGTERM by default: a graceful stop), then the exit status;
  // nullopt when it has not ended in `limit`.
  std::optional<int> terminate(std::chrono::milliseconds limit, int signal = SIGTERM) {
    ::kill(pid(), signal);
    return engine_->wait_exit(limit);
  }

 private:
  TempDir data_;
  std::unique_ptr<AuthStandin> auth_;
  std::unique_ptr<PeerStandin> peer_;
  int port_ = 0;
  std::unique_ptr<Program> engine_;
};

// The road's screen caption, which the benchmark's one-scene edit changes.
inline json road_scenes(const std::string& screenshot, const std::string& caption = "Edit fast") {
  return json::array(
      {{{"type", "title_card"}, {"id", "title"}, {"product", "Quorvane"}, {"tagline", "Launch"}, {"duration", 2}},
       {{"type", "screen"}, {"id", "shot"}, {"screenshot", screenshot}, {"caption", caption}, {"duration", 2}},
       {{"type", "stat_card"},
        {"id", "stat"},
        {"screenshot", screenshot},
        {"stat", "3x"},
        {"caption", "faster"},
        {"duration", 2}},
       {{"type", "blank"}, {"id", "pause"}, {"duration", 1}, {"transition_in", "fade:0.3"}},
       {{"type", "outro"},
        {"id", "outro"},
        {"product", "Quorvane"},
        {"url", "quorvane.example"},
        {"tagline", "Try it"},
        {"duration", 2}}});
}

struct RoadProject {
  std::string id;
  std::string screenshot;
};

// `a`, or a throw naming `what` when the engine refused.
// A long project's scenes: by threes a title card, a pause crossfaded in and
// a chapter marker, so two of every three have a block in the timeline.
inline json many_scenes(size_t count) {
  json scenes = json::array();
  for (size_t i = 0; i < count; ++i) {
    const std::string id = "s" + std::to_string(i);
    if (i % 3 == 0)
      scenes.push_back({{"type", "title_card"}, {"id", id}, {"product", "Quorvane"}, {"tagline", "Part " + id}, {"duration", 3}});
    else if (i % 3 == 1)
      scenes.push_back({{"type", "blank"}, {"id", id}, {"duration", 2}, {"transition_in", "crossfade:0.3"}});
    else
      scenes.push_back({{"type", "chapter_marker"}, {"id", id}, {"title", "Chapter " + id}});
  }
  return scenes;
}

inline Answer accepted(const Answer& a, const char* what) {
  if (a.status >= 300) throw std::runtime_error(std::string(what) + ": " + a.text);
  return a;
}

// The id of a project the engine answered a create with.
inline std::string project_id_of(const Answer& created) {
  return created.body.contains("id") ? created.body["id"].get<std::string>()
                                     : created.body["meta"]["id"].get<std::string>();
}

// Connects the avatar stand-in, makes the project with its uploads and saves
// its document (`scenes` made from the uploaded screenshot's name, the road's
// own by default; a talking head speaks with a still face); throws on any
// refusal.
inline RoadProject make_road_project(const RoadEngine& engine,
                                     const std::function<json(const std::string&)>& scenes = [](const std::string& shot) {
                                       return road_scenes(shot);
                                     }) {
  const auto check = accepted;
  check(engine.call("PUT", "/api/connections/pellowin/endpoint", json{{"base_url", engine.peer_url()}}.dump()),
        "endpoint");
  auto created = check(engine.call("POST", "/api/projects", json{{"name", "Road"}}.dump()), "create");
  RoadProject project;
  project.id = project_id_of(created);
  const fs::path media = engine.data() / "fixtures";
  fs::create_directories(media);
  ffmpeg({"-f", "lavfi", "-i", "testsrc=s=1280x720", "-frames:v", "1", (media / "shot.png").string()});
  ffmpeg({"-f", "lavfi", "-i", "sine=f=220:d=20", "-ar", "48000", (media / "bed.wav").string()});
  // A talking head's presenter: a still picture named by its path.
  ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=256x256", "-frames:v", "1", (media / "face.png").string()});
  project.screenshot = check(engine.upload(project.id, media / "shot.png"), "screenshot").body["filename"];
  const std::string bed = check(engine.upload(project.id, media / "bed.wav"), "bed").body["path"];
  const json clips = json::array(
      {{{"id", "vo"}, {"kind", "voiceover"}, {"start", 0.5}, {"duration", 2.0}, {"text", "Meet Quorvane."}}});
  const json tracks = json::array({{{"id", "bed"}, {"source", bed}, {"volume_db", -18.0}}});
  check(engine.call("PUT", "/api/projects/" + project.id,
                    json{{"scenes", scenes(project.screenshot)},
                         {"effects_tracks", clips},
                         {"audio_tracks", tracks},
                         {"voice", "espeak-en"},
                         {"source", (media / "face.png").string()},
                         {"captions", true}}
                        .dump()),
        "save");
  return project;
}

// Expects `file` (a deliverable) to last as long as the timeline, to the
// frame: its picture holds the timeline's frames at 30 fps, and its
// container, sound included, ends with the last of them (on the container's
// clock: a Matroska file keeps whole milliseconds).
inline void expect_timeline_length(const fs::path& file, const Answer& timeline) {
  const double expected = timeline.body.value("duration", 0.0);
  EXPECT_GT(expected, 0.0) << timeline.text;
  // Counted: a Matroska master states no stream length.
  base::ProcessSpec spec;
  spec.argv = {"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
               "stream=nb_read_packets", "-of", "csv=p=0", file.string()};
  spec.merge_stderr = false;
  const std::string frames = base::trim(base::run_process(spec, std::chrono::seconds(120)).output);
  const long laid = std::lround(expected * 30);
  EXPECT_EQ(std::stol("0" + frames), laid) << file << "\n" << timeline.text;
  EXPECT_NEAR(std::stod(probe(file, "format=duration")), laid / 30.0, 0.0015) << file << "\n" << timeline.text;
  // Its sound ends with the picture too, not before it: what an MP4 states
  // of the stream, what a Matroska file tags it with.
  std::string sound = probe(file, "stream=duration", "a:0");
  if (sound == "N/A") sound = probe(file, "stream_tags=DURATION", "a:0");
  int hours = 0, minutes = 0;
  double seconds = 0.0;
  if (std::sscanf(sound.c_str(), "%d:%d:%lf", &hours, &minutes, &seconds) == 3) seconds += hours * 3600 + minutes * 60;
  else seconds = std::stod("0" + sound);
  EXPECT_NEAR(seconds, laid / 30.0, 0.0015) << file << ": its sound\n" << timeline.text;
}

// Expects every frame n of `file`'s picture to play at n/30 s, within the
// container's clock (a Matroska file keeps whole milliseconds).
inline void expect_frames_on_the_clock(const fs::path& file) {
  const double tolerance = file.extension() == ".mkv" ? 0.0005 : 0.00001;
  base::ProcessSpec spec;
  spec.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of",
               "csv=p=0", file.string()};
  spec.merge_stderr = false;
  std::vector<double> times;
  std::istringstream lines(base::run_process(spec, std::chrono::seconds(120)).output);
  for (std::string line; std::getline(lines, line);)
    if (!base::trim(line).empty()) times.push_back(std::stod(line));
  std::sort(times.begin(), times.end());
  ASSERT_FALSE(times.empty()) << file;
  std::size_t off = 0;
  for (std::size_t n = 0; n < times.size(); ++n) {
    if (std::abs(times[n] - n / 30.0) <= tolerance + 1e-9) continue;
    if (++off <= 3) ADD_FAILURE() << file << ": frame " << n << " at " << times[n] << " s, not " << n / 30.0;
  }
  EXPECT_EQ(off, 0u) << file << ": frames off their time";
}

// The reference project's six scenes, 52.5 s at 1080p30: a title card, two
// screens with the screenshot, a stat card, a blank and an outro, each
// entered by a 0.5 s crossfade. `caption` is the first screen's caption.
inline json reference_scenes(const std::string& screenshot, const std::string& caption = "Edit fast") {
  json scenes = json::array(
      {{{"type", "title_card"}, {"id", "title"}, {"product", "Quorvane"}, {"tagline", "Launch"}, {"duration", 8}},
       {{"type", "screen"}, {"id", "shot"}, {"screenshot", screenshot}, {"caption", caption}, {"duration", 12}},
       {{"type", "screen"}, {"id", "shot2"}, {"screenshot", screenshot}, {"caption", "Ship it"}, {"duration", 12}},
       {{"type", "stat_card"},
        {"id", "stat"},
        {"screenshot", screenshot},
        {"stat", "3x"},
        {"caption", "faster"},
        {"duration", 10}},
       {{"type", "blank"}, {"id", "pause"}, {"duration", 3}},
       {{"type", "outro"},
        {"id", "outro"},
        {"product", "Quorvane"},
        {"url", "quorvane.example"},
        {"tagline", "Try it"},
        {"duration", 10}}});
  for (std::size_t i = 1; i < scenes.size(); ++i) scenes[i]["transition_in"] = "fade:0.5";
  return scenes;
}

// Makes the reference project through the project routes, its screenshot and
// music bed made by ffmpeg and uploaded; throws on any refusal.
inline RoadProject make_reference_project(const RoadEngine& engine) {
  const auto check = accepted;
  auto created = check(engine.call("POST", "/api/projects", json{{"name", "Reference"}}.dump()), "create");
  RoadProject project;
  project.id = project_id_of(created);
  const fs::path media = engine.data() / "reference-fixtures";
  fs::create_directories(media);
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080", "-frames:v", "1", (media / "shot.png").string()});
  ffmpeg({"-f", "lavfi", "-i", "sine=f=196:d=60", "-ar", "48000", (media / "bed.wav").string()});
  project.screenshot = check(engine.upload(project.id, media / "shot.png"), "screenshot").body["filename"];
  const std::string bed = check(engine.upload(project.id, media / "bed.wav"), "bed").body["path"];
  const json tracks = json::array({{{"id", "bed"}, {"source", bed}, {"volume_db", -18.0}}});
  check(engine.call("PUT", "/api/projects/" + project.id,
                    json{{"scenes", reference_scenes(project.screenshot)},
                         {"audio_tracks", tracks},
                         {"output_resolution", "1920x1080"},
                         {"captions", false}}
                        .dump()),
        "save");
  return project;
}

// A project of `scenes` title cards of `seconds` each at `resolution` (by
// default short cards at the smallest output size), each entered by a
// crossfade of `crossfade` seconds, with nothing else on its timeline: the
// render's cost and memory then follow the scene count alone.
inline std::string make_card_project(const RoadEngine& engine, int scenes, double seconds = 1.0,
                                      double crossfade = 0.25, const std::string& resolution = "1280x720") {
  const auto created = engine.call("POST", "/api/projects", json{{"name", "Cards"}}.dump());
  if (created.status >= 300) throw std::runtime_error("create: " + created.text);
  const std::string id = created.body.contains("id") ? created.body["id"].get<std::string>()
                                                     : created.body["meta"]["id"].get<std::string>();
  json cards = json::array();
  for (int i = 0; i < scenes; ++i)
    cards.push_back({{"type", "title_card"},
                     {"id", "card-" + std::to_string(i)},
                     {"product", "Card " + std::to_string(i + 1)},
                     {"tagline", "Scene " + std::to_string(i + 1) + " of " + std::to_string(scenes)},
                     {"duration", seconds}});
  for (int i = 1; i < scenes; ++i) {
    std::ostringstream fade;
    fade << "fade:" << crossfade;
    cards[i]["transition_in"] = fade.str();
  }
  const auto saved = engine.call("PUT", "/api/projects/" + id,
                                 json{{"scenes", cards}, {"output_resolution", resolution}, {"captions", false}}.dump());
  if (saved.status >= 300) throw std::runtime_error("save: " + saved.text);
  return id;
}

// The largest resident memory, in KiB, of the engine's render tree (every
// process below the engine) while `target` streams; throws unless the
// stream ends with "done".
inline long long render_tree_peak_kib(const RoadEngine& engine, const std::string& target,
                                      std::vector<Event>* events = nullptr) {
  std::vector<Event> got;
  const long long peak = qtest::peak_tree_rss_kib(engine.pid(), [&] { got = engine.stream(target); });
  if (got.empty() || got.back().event != "done") throw std::runtime_error(target + "\n" + console_of(got));
  if (events) *events = std::move(got);
  return peak;
}

// A fake machine-learning bundle (every environment's interpreter is the
// stand-in runner) for the engine started after it, so a music take is made
// for real through the engine's generation tools. `control(runner, value)`
// tells the runner what its next calls do.
class MusicBundle {
 public:
  MusicBundle() {
    for (const char* env : {"matting", "stemsep", "genretag", "musiccont", "videopost", "synthrender"}) {
      const fs::path python = dir_.path() / "envs" / env / "bin" / "python";
      fs::create_directories(python.parent_path());
      fs::create_symlink(fs::path(Q_SOURCE_DIR) / "standins" / "ml_runner.py", python);
    }
    ::setenv("QUORVANE_ML_DIR", dir_.path().c_str(), 1);
  }
  ~MusicBundle() { ::unsetenv("QUORVANE_ML_DIR"); }
  void control(const std::string& runner, const json& value) const {
    fs::create_directories(dir_.path() / "control");
    std::ofstream(dir_.path() / "control" / (runner + ".json")) << value.dump();
  }

 private:
  e2e::TempDir dir_;
};

}  // namespace e2e::road
