// The whole render road through the running engine and its stand-ins: a
// project made over HTTP with uploaded media, its voice-over prepared, a
// full render delivered as master, preview with burned captions and
// transcript and archived, the next render reusing everything, and a render
// stopped by the user.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>

#include "base/busy_machine.h"
#include "base/env.h"
#include "base/hashing.h"
#include "base/files.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "render_road.h"

namespace {

using namespace e2e::road;

// ---- "done" only once the render is finished ----------------------------------
//
// Asked right after the stream said "done": the take is archived with its
// thumbnail, the project has its thumbnail, and the takes of the scenes and
// of the voice-over are recorded. Nothing of it may still be on its way.
void expect_finished_when_done(const RoadEngine& engine, const std::string& base) {
  const auto renders = engine.call("GET", base + "/renders");
  ASSERT_EQ(renders.body.size(), 1u) << renders.text << "\n" << engine.output();
  const std::string take = renders.body[0].value("id", "");
  EXPECT_EQ(engine.call("GET", base + "/renders/" + take + "/thumbnail").status, 200);
  EXPECT_EQ(engine.call("GET", base + "/thumbnail").status, 200);
  for (const char* scene : {"title", "shot", "stat", "pause", "outro"}) {
    const auto takes = engine.call("GET", base + "/scenes/" + scene + "/history");
    EXPECT_EQ(takes.body.size(), 1u) << scene << ": " << takes.text;
  }
  const auto voice = engine.call("GET", base + "/effects/vo/render-history");
  EXPECT_EQ(voice.body.size(), 1u) << voice.text;
  EXPECT_EQ(engine.call("GET", base + "/status").body.value("status", ""), "done");
}

// ---- Burned captions ---------------------------------------------------------

// The frame of `video` shown at `seconds`, grey, 480x270.
std::string grey_frame(const fs::path& video, double seconds) {
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-ss", std::to_string(seconds), "-i", video.string(), "-frames:v", "1",
               "-vf", "scale=480:270", "-pix_fmt", "gray", "-f", "rawvideo", "-"};
  spec.merge_stderr = false;
  return base::run_process(spec, std::chrono::seconds(60)).output;
}

// Pixels of the lower part of the frame at `seconds` that are bright in
// `captioned` and were not in `plain`, the same picture before the burn.
int caption_pixels(const fs::path& captioned, const fs::path& plain, double seconds) {
  const std::string a = grey_frame(captioned, seconds), b = grey_frame(plain, seconds);
  if (a.size() != 480u * 270u || b.size() != a.size()) {
    ADD_FAILURE() << "no frame at " << seconds << " s of " << captioned << " or " << plain;
    return -1;
  }
  int lit = 0;
  for (std::size_t i = 480u * 150u; i < a.size(); ++i) {
    const int now = static_cast<unsigned char>(a[i]), before = static_cast<unsigned char>(b[i]);
    if (now > 170 && now - before > 60) ++lit;
  }
  return lit;
}

// The voice-over "Meet Quorvane." speaks from 0.5 s for about a second: the
// delivered picture carries its words then and nothing where no one speaks.
// The composited master the captions were burned into is the reference.
void expect_burned_captions(const fs::path& data, const fs::path& output) {
  std::optional<fs::path> work;
  for (const auto& entry : fs::recursive_directory_iterator(data))
    if (entry.path().filename() == "captioned.master.mkv") work = entry.path().parent_path();
  ASSERT_TRUE(work) << "no captioned master in " << data;
  const fs::path plain = *work / "effects.master.mkv";
  EXPECT_GT(caption_pixels(output, plain, 1.0), 100) << "no caption while the narration speaks";
  EXPECT_LT(caption_pixels(output, plain, 4.5), 10) << "a caption where no one speaks";
  EXPECT_FALSE(base::read_text(*work / ".caption_master_cache_key").value_or("").empty())
      << "the captioned master has no claim, so no render could reuse it";
  const auto document = base::read_text(*work / "captioned.master.ass");
  ASSERT_TRUE(document) << "no caption document beside the captioned master";
  EXPECT_NE(document->find("Quorvane."), std::string::npos) << *document;
}

// The nodes a render's events report reused.
std::set<std::string> reused_nodes(const std::vector<Event>& events) {
  std::set<std::string> reused;
  for (const auto& e : events) {
    if (e.event != "render-event") continue;
    const json payload = json::parse(e.data);
    if (payload["event"] == "node_reused") reused.insert(payload.value("node_id", ""));
  }
  return reused;
}

TEST(RenderRoad, AProjectRendersIsReusedAndCanBeStopped) {
  RoadEngine engine;
  const auto project = make_road_project(engine);
  const std::string base = "/api/projects/" + project.id;

  const auto prepared = engine.stream(base + "/prepare?targets=avatar_voiceover:vo");
  ASSERT_FALSE(prepared.empty());
  ASSERT_EQ(prepared.back().event, "done") << console_of(prepared);

  const auto first = engine.stream(base + "/render");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.back().event, "done") << console_of(first);
  const fs::path output = first.back().data;
  fs::path master = output;
  master.replace_extension(".master.mkv");
  fs::path captions = output;
  captions.replace_extension(".srt");
  EXPECT_TRUE(fs::exists(captions)) << captions;
  EXPECT_EQ(probe(output, "stream=codec_name", "v:0"), "h264");
  EXPECT_EQ(probe(output, "stream=codec_name", "a:0"), "aac");
  EXPECT_EQ(probe(master, "stream=codec_name", "a:0"), "flac");
  auto timeline = engine.call("GET", base + "/timeline");
  ASSERT_EQ(timeline.status, 200) << timeline.text;
  const double expected = timeline.body.value("duration", 0.0);
  // As long as the timeline, to the frame, and heard to its end (the music
  // bed plays under the whole picture, not only while the voice-over speaks).
  EXPECT_NEAR(std::stod(probe(output, "format=duration")), expected, 1.0 / 30) << timeline.text;
  EXPECT_NEAR(std::stod(probe(output, "stream=duration", "v:0")), expected, 1.0 / 30) << timeline.text;
  EXPECT_NEAR(std::stod(probe(output, "stream=duration", "a:0")), expected, 0.1) << timeline.text;
  expect_burned_captions(engine.data(), output);
  expect_finished_when_done(engine, base);

  // Nothing changed: every scene, the assembly and every pass are reused.
  const auto second = engine.stream(base + "/render");
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(second.back().event, "done") << console_of(second);
  const std::set<std::string> reused = reused_nodes(second);
  for (const char* scene : {"title", "shot", "stat", "pause", "outro"}) EXPECT_TRUE(reused.count(scene)) << scene;
  const std::string console = console_of(second);
  for (const char* pass : {"skip assemble (cached)", "skip effects compositing (cached)", "skip captions (cached)",
                           "skip mastering (cached)", "skip preview (cached)", "skip transcript (cached)"})
    EXPECT_NE(console.find(pass), std::string::npos) << pass << "\n" << console;

  // A forced render stopped by the user leaves no child and a cancelled entry.
  std::vector<Event> stopped;
  std::thread follower([&] { stopped = engine.stream(base + "/render?force=true"); });
  std::optional<int64_t> pid;
  for (int i = 0; i < 300 && !pid; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto s = engine.call("GET", base + "/status");
    if (s.body.value("status", "") == "rendering" && s.body["pid"].is_number()) pid = s.body["pid"].get<int64_t>();
  }
  EXPECT_TRUE(pid);
  EXPECT_EQ(engine.call("POST", base + "/stop").body, (json{{"ok", true}}));
  follower.join();
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped.back().event, "error");
  EXPECT_EQ(stopped.back().data, "Cancelled by user");
  if (pid) EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0);
  auto renders = engine.call("GET", base + "/renders");
  bool cancelled = false;
  for (const auto& r : renders.body) cancelled = cancelled || r.value("status", "") == "cancelled";
  EXPECT_TRUE(cancelled) << renders.text;
}

// ---- A talking head ----------------------------------------------------------

// The ends of an SRT text's cues, in seconds, in order.
std::vector<double> cue_ends(const std::string& srt) {
  std::vector<double> ends;
  for (auto arrow = srt.find(" --> "); arrow != std::string::npos; arrow = srt.find(" --> ", arrow + 5)) {
    int h = 0, m = 0, sec = 0, ms = 0;
    if (std::sscanf(srt.c_str() + arrow + 5, "%d:%d:%d,%d", &h, &m, &sec, &ms) == 4)
      ends.push_back(h * 3600 + m * 60 + sec + ms / 1000.0);
  }
  return ends;
}

// The end of the first cue of an SRT text, in seconds; -1 without one.
double first_cue_end(const std::string& srt) {
  const auto ends = cue_ends(srt);
  return ends.empty() ? -1 : ends.front();
}

// Every deliverable of the render that delivered `output` lasts as long as
// the timeline the editor shows: the preview and the master to the frame,
// and the transcript ends within it.
void expect_deliverables_as_timeline(const RoadEngine& engine, const std::string& base, const fs::path& output) {
  const auto timeline = engine.call("GET", base + "/timeline");
  ASSERT_EQ(timeline.status, 200) << timeline.text;
  expect_timeline_length(output, timeline);
  expect_timeline_length(fs::path(output).replace_extension(".master.mkv"), timeline);
  const std::string srt = base::read_text(fs::path(output).replace_extension(".srt")).value_or("");
  const auto ends = cue_ends(srt);
  ASSERT_FALSE(ends.empty()) << "no transcript cue beside " << output;
  EXPECT_LE(ends.back(), timeline.body.value("duration", 0.0) + 1.0 / 30) << srt << "\n" << timeline.text;
}

// A talking head before a screen, folded into it as a card, and a blank
// entered by the automatic rule. A preview of the head keeps to the
// preview's folder; every deliverable lasts as long as the timeline; the
// next render reports the head reused like every other scene.
TEST(RenderRoad, ATalkingHeadIsPreviewedApartAndReportedReused) {
  RoadEngine engine;
  const auto project = make_road_project(engine, [](const std::string& shot) {
    return json::array(
        {{{"type", "title_card"}, {"id", "title"}, {"product", "Quorvane"}, {"tagline", "Launch"}, {"duration", 2}},
         {{"type", "talking_head"}, {"id", "host"}, {"text", "Hello there."}, {"face", "still"}},
         {{"type", "screen"}, {"id", "shot"}, {"screenshot", shot}, {"caption", "Edit fast"}, {"duration", 2}},
         {{"type", "blank"}, {"id", "pause"}, {"duration", 1}},
         {{"type", "outro"}, {"id", "outro"}, {"product", "Quorvane"}, {"url", "quorvane.example"}, {"tagline", "Try it"},
          {"duration", 2}}});
  });
  const std::string base = "/api/projects/" + project.id;

  const auto preview = engine.stream(base + "/scenes/host/preview");
  ASSERT_FALSE(preview.empty());
  ASSERT_EQ(preview.back().event, "done") << console_of(preview);
  const fs::path previewed = preview.back().data;
  EXPECT_TRUE(fs::exists(previewed)) << previewed;
  const fs::path project_dir = previewed.parent_path().parent_path().parent_path();
  EXPECT_EQ(previewed.parent_path().parent_path(), project_dir / "preview");
  EXPECT_FALSE(fs::exists(project_dir / "work" / "host")) << console_of(preview);

  const auto first = engine.stream(base + "/render");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.back().event, "done") << console_of(first);
  expect_deliverables_as_timeline(engine, base, first.back().data);

  const auto second = engine.stream(base + "/render");
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(second.back().event, "done") << console_of(second);
  const std::set<std::string> reused = reused_nodes(second);
  for (const char* scene : {"title", "host", "shot", "pause", "outro"})
    EXPECT_TRUE(reused.count(scene)) << scene << "\n" << console_of(second);
  expect_deliverables_as_timeline(engine, base, second.back().data);
}

// A talking head followed by one screen, the pair alone: the head is folded
// into the screen as a card, so the joined picture is that one card. Every
// deliverable lasts the timeline to the frame; the card once lost the
// screen's last two frames. Before a media card (a video of its own, with
// its sound) it held them; the assembly's tests take the head before each
// other kind of visual.
TEST(RenderRoad, ATalkingHeadBeforeOneScreenOrMediaCardLastsTheTimeline) {
  RoadEngine engine;
  const fs::path broll = engine.data() / "broll.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=3", "-f", "lavfi", "-i", "sine=f=330:d=3", "-c:v", "libx264",
          "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", broll.string()});
  const json head{{"type", "talking_head"}, {"id", "host"}, {"text", "Hello from the presenter."}, {"face", "still"}};
  for (const std::string kind : {"screen", "media_card"}) {
    SCOPED_TRACE(kind);
    const auto project = make_road_project(engine, [&](const std::string&) { return json::array({head}); });
    const std::string base = "/api/projects/" + project.id;
    json next{{"type", "screen"}, {"id", "next"}, {"screenshot", project.screenshot}, {"duration", 8}};
    if (kind == "media_card") {
      const std::string uploaded = accepted(engine.upload(project.id, broll), "upload").body["filename"];
      next = {{"type", "media_card"}, {"id", "next"}, {"path", uploaded}};
    }
    accepted(engine.call("PUT", base, json{{"scenes", json::array({head, next})}}.dump()), "scenes");
    const auto rendered = engine.stream(base + "/render");
    ASSERT_FALSE(rendered.empty());
    ASSERT_EQ(rendered.back().event, "done") << console_of(rendered);
    expect_deliverables_as_timeline(engine, base, rendered.back().data);
  }
}

// ---- The first render of an edit -----------------------------------------------

// A media card saved with the bare name its upload answered and a new
// voice-over, rendered without any preparation: the card is measured by the
// file the render plays, the transcript follows the speech this render
// made, and the deliverables last as long as the timeline.
TEST(RenderRoad, TheFirstRenderOfAnEditIsTimedByWhatItMade) {
  RoadEngine engine;
  const auto check = accepted;
  check(engine.call("PUT", "/api/connections/pellowin/endpoint", json{{"base_url", engine.peer_url()}}.dump()),
        "endpoint");
  const std::string id =
      project_id_of(check(engine.call("POST", "/api/projects", json{{"name", "Edit"}}.dump()), "create"));
  const std::string base = "/api/projects/" + id;
  const fs::path media = engine.data() / "fixtures";
  fs::create_directories(media);
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x360:d=3", "-f", "lavfi", "-i", "sine=f=330:d=3", "-c:v", "libx264",
          "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", (media / "broll.mp4").string()});
  const std::string broll = check(engine.upload(id, media / "broll.mp4"), "upload").body["filename"];
  const json scenes = json::array(
      {{{"type", "title_card"}, {"id", "title"}, {"product", "Quorvane"}, {"tagline", "Launch"}, {"duration", 2}},
       {{"type", "media_card"}, {"id", "broll"}, {"path", broll}}});
  // Authored for 2.5 s; the speech lasts about half of that.
  const json clips = json::array(
      {{{"id", "vo"}, {"kind", "voiceover"}, {"start", 0.3}, {"duration", 2.5}, {"text", "Meet Quorvane."}}});
  check(engine.call("PUT", base,
                    json{{"scenes", scenes},
                         {"effects_tracks", clips},
                         {"voice", "espeak-en"},
                         {"output_resolution", "1280x720"},
                         {"captions", false}}
                        .dump()),
        "save");
  const auto saved = engine.call("GET", base).body;
  ASSERT_EQ(saved["scenes"].size(), 2u) << saved.dump();
  EXPECT_NEAR(saved["scenes"][1].value("duration", 0.0), 3.0, 0.05) << saved["scenes"][1].dump();
  EXPECT_EQ(saved["scenes"][1].value("duration_source", ""), "actual") << saved["scenes"][1].dump();

  const auto rendered = engine.stream(base + "/render");
  ASSERT_FALSE(rendered.empty());
  ASSERT_EQ(rendered.back().event, "done") << console_of(rendered);
  const fs::path output = rendered.back().data;

  std::optional<fs::path> speech;
  for (const auto& entry : fs::recursive_directory_iterator(engine.data()))
    if (entry.path().filename() == "audio.wav" && entry.path().parent_path().filename() == "vo") speech = entry.path();
  ASSERT_TRUE(speech) << "no voice-over speech in " << engine.data();
  const double spoken = std::stod(probe(*speech, "format=duration"));
  ASSERT_LT(spoken, 2.3) << "the speech must be shorter than the authored clip";
  fs::path transcript = output;
  transcript.replace_extension(".srt");
  EXPECT_NEAR(first_cue_end(base::read_text(transcript).value_or("")), 0.3 + spoken, 0.05)
      << base::read_text(transcript).value_or("no transcript");

  expect_deliverables_as_timeline(engine, base, output);
}

// ---- A media card's own sound -----------------------------------------------------

// A 1.1 s title card, media cards whose videos have their own sound at 24,
// 29.97 and 30 fps (AAC, which decodes to a few milliseconds more than the
// picture), then a card flashing white under a beep each second, entered
// by crossfades and cuts: in the master and the preview every flash is on
// the timeline's frame and heard with its beep, and the sound ends with the
// picture. Each card's sound once put every later beep 5 to 20 ms behind
// its flash.
TEST(RenderRoad, EveryMediaCardsSoundStaysOnItsPicture) {
  namespace t = domain::rendering::testing;
  RoadEngine engine;
  const std::string id =
      project_id_of(accepted(engine.call("POST", "/api/projects", json{{"name", "Cards"}}.dump()), "create"));
  const std::string base = "/api/projects/" + id;
  json scenes = json::array(
      {{{"type", "title_card"}, {"id", "title"}, {"product", "Quorvane"}, {"tagline", "Launch"}, {"duration", 1.1}}});
  for (const fs::path& card : t::make_cards_with_sound(engine.data() / "fixtures", "640x360")) {
    const std::string uploaded = accepted(engine.upload(id, card), "upload").body["filename"];
    scenes.push_back({{"type", "media_card"}, {"id", card.stem().string()}, {"path", uploaded}});
  }
  scenes[2]["transition_in"] = "cut";
  scenes[4]["transition_in"] = "cut";
  accepted(engine.call("PUT", base,
                       json{{"scenes", scenes}, {"output_resolution", "1280x720"}, {"captions", false}}.dump()),
           "save");

  const auto rendered = engine.stream(base + "/render");
  ASSERT_FALSE(rendered.empty());
  ASSERT_EQ(rendered.back().event, "done") << console_of(rendered);
  const fs::path output = rendered.back().data;
  const fs::path master = fs::path(output).replace_extension(".master.mkv");
  const auto timeline = engine.call("GET", base + "/timeline");
  ASSERT_EQ(timeline.status, 200) << timeline.text;
  const double flashing = timeline.body["scene_starts"].value("flash", -1.0);
  const double laid = std::lround(timeline.body.value("duration", 0.0) * 30) / 30.0;
  for (const fs::path& file : {master, output}) {
    SCOPED_TRACE(file.filename().string());
    expect_timeline_length(file, timeline);
    const auto seen = t::flash_times(file);
    ASSERT_EQ(seen.size(), 3u) << timeline.text;
    for (std::size_t k = 0; k < seen.size(); ++k)
      EXPECT_NEAR(seen[k], flashing + 0.5 + k, 0.5 / 30 + 0.001) << "flash " << k << "\n" << timeline.text;
    t::expect_beeps_on_flashes(file, 3, 0.002);
  }
  EXPECT_NEAR(t::decoded_sound_seconds(master), laid, 0.001) << "the master's sound does not end with its picture";
  EXPECT_NEAR(std::stod(probe(output, "stream=duration", "a:0")), laid, 0.001)
      << "the preview's sound does not end with its picture";
}

// ---- The timeline's frames --------------------------------------------------------

// A 1.1 s title and a 3.2 s card, each left by a cut, four media cards whose
// 1.0 s pictures run under 1.01 s of their own sound (measured by the save),
// then a 4 s card flashing once a second over a 1 kHz beep under each flash,
// and a track of 4 kHz beeps saved where GET /timeline starts that card, as
// the editor places it; rendered through the render route. The master and
// the preview last the timeline's frames, every flash is seen on the frame
// the timeline gives it, and both the card's beeps and the track's are heard
// with it. Each scene once played its own rounded frames: 373 frames for a
// 370-frame timeline, the flash card three frames late, the track about
// 90 ms ahead of its flashes.
TEST(RenderRoad, EveryScenePlaysOnTheTimelinesFrames) {
  namespace t = domain::rendering::testing;
  RoadEngine engine;
  const std::string id =
      project_id_of(accepted(engine.call("POST", "/api/projects", json{{"name", "Frames"}}.dump()), "create"));
  const std::string base = "/api/projects/" + id;
  const fs::path media = engine.data() / "fixtures";
  fs::create_directories(media);
  json scenes = json::array(
      {{{"type", "title_card"}, {"id", "title"}, {"product", "Quorvane"}, {"tagline", "Launch"}, {"duration", 1.1},
        {"transition_out", "cut"}},
       {{"type", "title_card"}, {"id", "card"}, {"product", "Quorvane"}, {"tagline", "Edit"}, {"duration", 3.2},
        {"transition_out", "cut"}}});
  for (int k = 0; k < 4; ++k) {
    const fs::path card = t::make_video_with_longer_sound(media / ("card" + std::to_string(k) + ".mp4"), "320x180");
    scenes.push_back({{"type", "media_card"},
                      {"id", card.stem().string()},
                      {"path", accepted(engine.upload(id, card), "upload").body["filename"]},
                      {"transition_out", "cut"},
                      {"fade_out", 0}});
  }
  const fs::path flash =
      t::make_video_with_sound(media / "flash.mp4", t::flashing_picture("320x180", 4), t::beeping_sound(4));
  scenes.push_back({{"type", "media_card"},
                    {"id", "flash"},
                    {"path", accepted(engine.upload(id, flash), "upload").body["filename"]},
                    {"fade_out", 0}});
  accepted(engine.call("PUT", base,
                       json{{"scenes", scenes}, {"output_resolution", "1280x720"}, {"captions", false}}.dump()),
           "save");

  const auto timeline = engine.call("GET", base + "/timeline");
  ASSERT_EQ(timeline.status, 200) << timeline.text;
  const double start = timeline.body["scene_starts"].value("flash", -1.0);
  // The layout of the case: the flash card starts between frames (250.2).
  ASSERT_NEAR(start, 8.34, 0.02) << timeline.text;
  const fs::path beeps = media / "beeps.wav";
  ffmpeg({"-f", "lavfi", "-i", t::beeping_sound(4, 4000), beeps.string()});
  const std::string track = accepted(engine.upload(id, beeps), "track").body["path"];
  accepted(engine.call("PUT", base,
                       json{{"audio_tracks", json::array({{{"id", "beeps"},
                                                           {"source", track},
                                                           {"start_at", start},
                                                           {"end_at", start + 4},
                                                           {"volume_db", 0},
                                                           {"fade_out", 0},
                                                           {"duck_under_voice", false}}})}}
                           .dump()),
           "track");
  const auto placed = engine.call("GET", base + "/timeline");
  ASSERT_EQ(placed.body["scene_starts"], timeline.body["scene_starts"]) << "the track moved the scenes: " << placed.text;
  ASSERT_EQ(placed.body["duration"], timeline.body["duration"]) << placed.text;

  const auto rendered = engine.stream(base + "/render");
  ASSERT_FALSE(rendered.empty());
  ASSERT_EQ(rendered.back().event, "done") << console_of(rendered);
  const fs::path output = rendered.back().data;
  // The card's first flash is its frame 15.
  const long first = std::lround(start * 30) + 15;
  // The card's own beeps below 2 kHz, the track's above 2.5 kHz.
  const std::string card_sound = "lowpass=f=2000,lowpass=f=2000", track_sound = "highpass=f=2500,highpass=f=2500";
  for (const fs::path& file : {fs::path(output).replace_extension(".master.mkv"), output}) {
    SCOPED_TRACE(file.filename().string());
    expect_timeline_length(file, timeline);
    const auto seen = t::flash_times(file);
    ASSERT_EQ(seen.size(), 4u) << timeline.text;
    for (std::size_t k = 0; k < seen.size(); ++k)
      EXPECT_EQ(std::lround(seen[k] * 30), first + 30 * static_cast<long>(k)) << "flash " << k << "\n" << timeline.text;
    for (const auto& [sound, filters, tolerance] :
         {std::tuple{"the card's", card_sound, 0.002}, std::tuple{"the track's", track_sound, 0.012}}) {
      const auto heard = t::beep_times(file, filters);
      ASSERT_EQ(heard.size(), seen.size()) << sound << " beeps";
      for (std::size_t k = 0; k < seen.size(); ++k)
        EXPECT_NEAR(heard[k], seen[k], tolerance)
            << sound << " beep under flash " << k << " is heard " << (heard[k] - seen[k]) * 1000 << " ms from it";
    }
  }
}

// ---- One ffmpeg for the whole road ---------------------------------------------

// A program at `dir`/`name` that logs "<tag> <name> <arguments>" to `log`
// and runs the real tool.
void logging_tool(const fs::path& dir, const std::string& name, const std::string& tag, const fs::path& log) {
  fs::create_directories(dir);
  const fs::path script = dir / name;
  base::atomic_write(script, "#!/bin/sh\necho '" + tag + " " + name + "' \"$*\" >> '" + log.string() + "'\nexec /usr/bin/" +
                                 name + " \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
}

// With the tool paths configured, every stage of a render and a route's own
// extraction run those programs, never another ffmpeg or ffprobe
// that happens to be first on the search path; a warm render runs no ffprobe.
TEST(RenderRoad, EveryStageRunsTheConfiguredTools) {
  e2e::TempDir tools;
  const fs::path log = tools.path() / "calls.log";
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    logging_tool(tools.path() / "configured", name, "configured", log);
    logging_tool(tools.path() / "stray", name, "stray", log);
  }
  RoadEngine engine({{"HYPERFRAMES_FFMPEG_PATH", (tools.path() / "configured" / "ffmpeg").string()},
                     {"HYPERFRAMES_FFPROBE_PATH", (tools.path() / "configured" / "ffprobe").string()},
                     {"PATH", (tools.path() / "stray").string() + ":" + base::env::get("PATH").value_or("")}});
  const auto project = make_road_project(engine);
  const std::string base = "/api/projects/" + project.id;
  // The voice-over's measured length is in the project before the first
  // render, so the second one is warm.
  const auto prepared = engine.stream(base + "/prepare?targets=avatar_voiceover:vo");
  ASSERT_FALSE(prepared.empty());
  ASSERT_EQ(prepared.back().event, "done") << console_of(prepared);
  const auto rendered = engine.stream(base + "/render");
  ASSERT_FALSE(rendered.empty());
  ASSERT_EQ(rendered.back().event, "done") << console_of(rendered);

  // A route's own tool run: the archived take's master audio extracted on
  // request.
  const auto renders = engine.call("GET", base + "/renders");
  ASSERT_EQ(renders.body.size(), 1u) << renders.text;
  const std::size_t before = base::read_text(log).value_or("").size();
  const auto audio = engine.call("GET", base + "/renders/" + renders.body[0].value("id", "") + "/master-audio");
  EXPECT_EQ(audio.status, 200) << audio.text.substr(0, 200);
  const std::string calls = base::read_text(log).value_or("");
  EXPECT_NE(calls.find("configured ffmpeg", before), std::string::npos) << "the route ran no ffmpeg";
  EXPECT_EQ(calls.find("stray"), std::string::npos) << calls;
  EXPECT_NE(calls.find("configured ffmpeg"), std::string::npos) << calls;
  EXPECT_NE(calls.find("configured ffprobe"), std::string::npos) << calls;

  // A warm render, the engine's checks of its deliverables included, asks
  // ffprobe nothing: the answers are kept beside the reused artefacts.
  const std::size_t before_warm = base::read_text(log).value_or("").size();
  const auto warm = engine.stream(base + "/render");
  ASSERT_FALSE(warm.empty());
  ASSERT_EQ(warm.back().event, "done") << console_of(warm);
  const std::string warm_calls = base::read_text(log).value_or("").substr(before_warm);
  EXPECT_EQ(warm_calls.find("ffprobe"), std::string::npos) << warm_calls;

  // Artefacts whose answers were never kept (an older build's) are probed.
  std::size_t records = 0;
  for (const auto& entry : fs::recursive_directory_iterator(engine.data()))
    if (entry.path().filename().string().ends_with(".probes.json") && fs::remove(entry.path())) ++records;
  EXPECT_GT(records, 0u);
  const std::size_t before_unkept = base::read_text(log).value_or("").size();
  const auto unkept = engine.stream(base + "/render");
  ASSERT_FALSE(unkept.empty());
  ASSERT_EQ(unkept.back().event, "done") << console_of(unkept);
  EXPECT_NE(base::read_text(log).value_or("").find("configured ffprobe", before_unkept), std::string::npos);
}

// ---- An edit re-encodes only what it changed -------------------------------------

// Four short scenes, each entered by a crossfade, over a music bed;
// `caption` is the first screen's. Returns the project's id.
std::string make_screens_project(const RoadEngine& engine, const std::string& caption) {
  const auto check = accepted;
  const std::string id = project_id_of(check(engine.call("POST", "/api/projects", json{{"name", "Screens"}}.dump()), "create"));
  const fs::path media = engine.data() / "fixtures" / id;
  fs::create_directories(media);
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1280x720", "-frames:v", "1", (media / "shot.png").string()});
  ffmpeg({"-f", "lavfi", "-i", "sine=f=196:d=20", "-ar", "48000", (media / "bed.wav").string()});
  const std::string shot = check(engine.upload(id, media / "shot.png"), "screenshot").body["filename"];
  const std::string bed = check(engine.upload(id, media / "bed.wav"), "bed").body["path"];
  json scenes = json::array(
      {{{"type", "title_card"}, {"id", "title"}, {"product", "Quorvane"}, {"tagline", "Launch"}, {"duration", 3}},
       {{"type", "screen"}, {"id", "shot"}, {"screenshot", shot}, {"caption", caption}, {"duration", 3}},
       {{"type", "screen"}, {"id", "shot2"}, {"screenshot", shot}, {"caption", "Ship it"}, {"duration", 3}},
       {{"type", "outro"},
        {"id", "outro"},
        {"product", "Quorvane"},
        {"url", "quorvane.example"},
        {"tagline", "Try it"},
        {"duration", 3}}});
  for (std::size_t i = 1; i < scenes.size(); ++i) scenes[i]["transition_in"] = "fade:0.5";
  const json tracks = json::array({{{"id", "bed"}, {"source", bed}, {"volume_db", -18.0}}});
  check(engine.call("PUT", "/api/projects/" + id,
                    json{{"scenes", scenes}, {"audio_tracks", tracks}, {"output_resolution", "1280x720"},
                         {"captions", false}}
                        .dump()),
        "save");
  return id;
}

// The delivery master of a finished render stream.
fs::path master_of(const std::vector<Event>& events) {
  return fs::path(events.back().data).replace_extension(".master.mkv");
}

// The joined picture's pieces encoded in the calls logged since `from`.
int piece_encodes(const fs::path& log, std::size_t from) {
  const std::string calls = base::read_text(log).value_or("").substr(from);
  int count = 0;
  for (std::size_t at = 0; at < calls.size();) {
    const std::size_t end = std::min(calls.find('\n', at), calls.size());
    const std::string line = calls.substr(at, end - at);
    // A piece's graph labels its inputs [e0], [e1], ... from its first.
    if (line.find("setpts=N/30/TB[e") != std::string::npos && line.find("libx264") != std::string::npos) ++count;
    at = end + 1;
  }
  return count;
}

// The calls logged since `from` that contain every one of `words`.
int calls_with(const fs::path& log, std::size_t from, const std::vector<std::string>& words) {
  const std::string calls = base::read_text(log).value_or("").substr(from);
  int count = 0;
  for (std::size_t at = 0; at < calls.size();) {
    const std::size_t end = std::min(calls.find('\n', at), calls.size());
    const std::string line = calls.substr(at, end - at);
    if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return line.find(w) != std::string::npos; }))
      ++count;
    at = end + 1;
  }
  return count;
}

// A video's sound as stored: each packet's timing, size and digest.
std::string sound_packets(const fs::path& video) {
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-i", video.string(), "-map", "0:a:0", "-c", "copy", "-f", "framehash", "-"};
  spec.merge_stderr = false;
  return base::run_process(spec, std::chrono::seconds(120)).output;
}

// The frames of a video's picture, counted packet by packet.
std::string frame_count(const fs::path& video) {
  base::ProcessSpec spec;
  spec.argv = {"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
               "stream=nb_read_packets", "-of", "csv=p=0", video.string()};
  spec.merge_stderr = false;
  return base::trim(base::run_process(spec, std::chrono::seconds(60)).output);
}

// Average PSNR of two videos' pictures, frame by frame.
double psnr_of(const fs::path& a, const fs::path& b) {
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-hide_banner", "-i", a.string(), "-i", b.string(), "-filter_complex",
               "[0:v]setpts=N[a];[1:v]setpts=N[b];[a][b]psnr", "-f", "null", "-"};
  const std::string out = base::run_process(spec, std::chrono::seconds(300)).output;
  const auto at = out.rfind("average:");
  if (at == std::string::npos) return 0.0;
  const std::string value = out.substr(at + 8, out.find(' ', at + 8) - at - 8);
  return value == "inf" ? 1e9 : std::stod(value);
}

// An engine whose configured ffmpeg logs every call to `log`.
struct LoggedRoad {
  e2e::TempDir tools;
  fs::path log = tools.path() / "calls.log";
  RoadEngine engine{configured_ffmpeg(tools.path(), log)};

  static std::map<std::string, std::string> configured_ffmpeg(const fs::path& tools, const fs::path& log) {
    logging_tool(tools / "configured", "ffmpeg", "configured", log);
    return {{"HYPERFRAMES_FFMPEG_PATH", (tools / "configured" / "ffmpeg").string()}};
  }
  std::size_t logged() const { return base::read_text(log).value_or("").size(); }
};

// Renders project `fresh` cold and expects the master of `after` to equal
// its master: as many frames, and the same picture within the codec's
// exactness. Returns the cold render's stream.
std::vector<Event> expect_master_of_cold_render(const RoadEngine& engine, const std::vector<Event>& after,
                                                const std::string& fresh) {
  const auto reference = engine.stream("/api/projects/" + fresh + "/render");
  if (reference.empty() || reference.back().event != "done") {
    ADD_FAILURE() << "the cold render failed: " << console_of(reference);
    return reference;
  }
  const fs::path master = master_of(after), expected = master_of(reference);
  EXPECT_EQ(frame_count(master), frame_count(expected));
  EXPECT_GE(psnr_of(master, expected), 50.0);
  return reference;
}

// The first screen's caption edited: its scene renders again, and of the
// joined picture only the pieces that show it (its crossfade in, its own
// span and its crossfade out) are encoded; the rest are copied as they
// were. The sound is as it was, so it is neither mastered nor encoded for
// the preview again. The master and the preview equal a cold render of the
// edited project; a forced render encodes every piece again.
TEST(RenderRoad, AnEditEncodesOnlyThePiecesOfTheEditedScene) {
  LoggedRoad road;
  const RoadEngine& engine = road.engine;
  const fs::path& log = road.log;
  const std::string id = make_screens_project(engine, "Edit fast");
  const std::string base = "/api/projects/" + id;

  const auto cold = engine.stream(base + "/render");
  ASSERT_FALSE(cold.empty());
  ASSERT_EQ(cold.back().event, "done") << console_of(cold);
  // Four inputs alone and three crossfades.
  EXPECT_EQ(piece_encodes(log, 0), 7) << base::read_text(log).value_or("");

  const std::string edited_title = "Edit faster";
  const auto scenes = engine.call("GET", base).body["scenes"];
  json edited = scenes;
  for (auto& scene : edited)
    if (scene.value("id", "") == "shot") scene["caption"] = edited_title;
  const auto saved = engine.call("PUT", base, json{{"scenes", edited}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.text;
  const std::size_t before_edit = base::read_text(log).value_or("").size();
  const auto after = engine.stream(base + "/render");
  ASSERT_FALSE(after.empty());
  ASSERT_EQ(after.back().event, "done") << console_of(after);
  EXPECT_EQ(piece_encodes(log, before_edit), 3) << base::read_text(log).value_or("").substr(before_edit);
  EXPECT_GT(calls_with(log, 0, {"loudnorm=I="}), 0) << "the cold render mastered no sound";
  EXPECT_EQ(calls_with(log, before_edit, {"loudnorm=I="}), 0) << "the unchanged sound was mastered again";
  EXPECT_EQ(calls_with(log, before_edit, {".final.preview.tmp-", "aac"}), 0)
      << "the unchanged sound was encoded for the preview again";
  const std::string reused_sound[] = {sound_packets(master_of(after)), sound_packets(after.back().data)};
  for (const auto& sound : reused_sound) EXPECT_FALSE(sound.empty());
  // The pieces of the first version are gone with it; only the join's own remain.
  std::size_t kept = 0;
  for (const auto& entry : fs::recursive_directory_iterator(engine.data()))
    if (entry.path().parent_path().filename() == "join_pieces" && entry.path().extension() == ".mp4" &&
        entry.path().filename().string().find(".preview.") == std::string::npos)
      ++kept;
  EXPECT_EQ(kept, 7u);

  // A forced render trusts no kept piece.
  const std::size_t before_force = base::read_text(log).value_or("").size();
  const auto forced = engine.stream(base + "/render?force=true");
  ASSERT_FALSE(forced.empty());
  ASSERT_EQ(forced.back().event, "done") << console_of(forced);
  EXPECT_EQ(piece_encodes(log, before_force), 7);

  const auto reference = expect_master_of_cold_render(engine, after, make_screens_project(engine, edited_title));
  ASSERT_FALSE(reference.empty());
  const fs::path expected = master_of(reference);
  // The reused sound is the one a cold render makes.
  EXPECT_EQ(reused_sound[0], sound_packets(expected));
  EXPECT_EQ(reused_sound[1], sound_packets(reference.back().data));
}

// ---- The sound beside the picture ---------------------------------------------

// The newest write time of the files under `root` whose path `pick` takes.
std::optional<fs::file_time_type> newest(const fs::path& root, const std::function<bool(const fs::path&)>& pick) {
  std::optional<fs::file_time_type> at;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || !pick(entry.path())) continue;
    const auto written = fs::last_write_time(entry.path());
    if (!at || written > *at) at = written;
  }
  return at;
}

// The screens project with a 40 s outro, whose piece the join encodes last
// and longest; `captions` on draws nothing (there is no narration) but is a
// pass after the assembly, so the sound then waits for the joined picture.
std::string make_long_outro_project(const RoadEngine& engine, bool captions) {
  const std::string id = make_screens_project(engine, "Sound ahead");
  json scenes = engine.call("GET", "/api/projects/" + id).body["scenes"];
  scenes.back()["duration"] = 40.0;
  accepted(engine.call("PUT", "/api/projects/" + id, json{{"scenes", scenes}, {"captions", captions}}.dump()),
           "save");
  return id;
}

// Nothing after the assembly changes the picture or the sound: the sound is
// joined, mixed, mastered and encoded for the preview while the picture's
// pieces encode, so the kept mastered and preview sounds are written before
// the last piece is. The lines are a cold render's, and the master and the
// preview equal those of a render whose sound waited for the picture.
TEST(RenderRoad, TheSoundIsMasteredWhileThePictureIsJoined) {
  RoadEngine engine;
  const std::string id = make_long_outro_project(engine, false);
  const auto ahead = engine.stream("/api/projects/" + id + "/render");
  ASSERT_FALSE(ahead.empty());
  ASSERT_EQ(ahead.back().event, "done") << console_of(ahead);
  const std::string console = console_of(ahead);
  EXPECT_NE(console.find("mastering final-mix loudness"), std::string::npos) << console;
  EXPECT_EQ(console.find("skip mastering (cached)"), std::string::npos) << console;

  const auto last_piece = newest(engine.data(), [](const fs::path& p) {
    return p.parent_path().filename() == "join_pieces" && p.extension() == ".mp4";
  });
  ASSERT_TRUE(last_piece) << console;
  for (const char* kept : {"mastered.sound.mka", "preview.sound.m4a"}) {
    const auto written = newest(engine.data(), [&](const fs::path& p) { return p.filename() == kept; });
    ASSERT_TRUE(written) << kept << " was not kept\n" << console;
    EXPECT_LT(*written, *last_piece) << kept << " was written after the last piece of the picture";
  }

  const auto waited = engine.stream("/api/projects/" + make_long_outro_project(engine, true) + "/render");
  ASSERT_FALSE(waited.empty());
  ASSERT_EQ(waited.back().event, "done") << console_of(waited);
  const fs::path master = master_of(ahead), expected = master_of(waited);
  EXPECT_EQ(frame_count(master), frame_count(expected));
  EXPECT_GE(psnr_of(master, expected), 50.0);
  EXPECT_EQ(frame_count(ahead.back().data), frame_count(waited.back().data));
  for (const auto& [made, reference] : {std::pair{master, expected}, {fs::path(ahead.back().data), fs::path(waited.back().data)}}) {
    const std::string sound = sound_packets(made);
    EXPECT_FALSE(sound.empty()) << made;
    EXPECT_EQ(sound, sound_packets(reference)) << made;
  }
}

// The screens project as a new user makes it: spoken over by two
// voice-overs, one in the title and one in the second screen, with captions
// on. Returns the project's id.
std::string make_narrated_screens_project(const RoadEngine& engine, const std::string& caption) {
  const std::string id = make_screens_project(engine, caption);
  accepted(engine.call("PUT", "/api/connections/pellowin/endpoint", json{{"base_url", engine.peer_url()}}.dump()),
           "endpoint");
  const json clips = json::array(
      {{{"id", "vo1"}, {"kind", "voiceover"}, {"start", 0.3}, {"duration", 2.0}, {"text", "Meet Quorvane."}},
       {{"id", "vo2"}, {"kind", "voiceover"}, {"start", 6.0}, {"duration", 2.0}, {"text", "Ship it."}}});
  accepted(engine.call("PUT", "/api/projects/" + id,
                       json{{"effects_tracks", clips}, {"voice", "espeak-en"}, {"captions", true}}.dump()),
           "narrate");
  return id;
}

// The caption burns logged since `from`, counted by the pictures they encode.
int caption_burns(const fs::path& log, std::size_t from) { return calls_with(log, from, {"ass=", "libx264"}); }

// Under voice-overs and captions, an edit of the first screen's caption:
// the voice-overs only add sound, so the effects pass copies the picture;
// of the captions only the pieces of the edited scene that show a caption
// are burned again, the title's burned piece is kept. The master equals a
// cold render of the edited project.
TEST(RenderRoad, ACaptionEditUnderAVoiceOverBurnsOnlyItsPieces) {
  LoggedRoad road;
  const RoadEngine& engine = road.engine;
  const fs::path& log = road.log;
  const std::string base = "/api/projects/" + make_narrated_screens_project(engine, "Edit fast");

  const auto cold = engine.stream(base + "/render");
  ASSERT_FALSE(cold.empty());
  ASSERT_EQ(cold.back().event, "done") << console_of(cold);
  const int cold_burns = caption_burns(log, 0);
  EXPECT_GE(cold_burns, 2) << base::read_text(log).value_or("");
  EXPECT_EQ(calls_with(log, 0, {"effects_composited", "libx264"}), 0) << "a voice-over re-encoded the picture";

  const auto edit = [](json scenes) {
    for (auto& scene : scenes)
      if (scene.value("id", "") == "shot2") scene["caption"] = "Ship it faster";
    return json{{"scenes", scenes}}.dump();
  };
  ASSERT_EQ(engine.call("PUT", base, edit(engine.call("GET", base).body["scenes"])).status, 200);
  const std::size_t before_edit = road.logged();
  const auto after = engine.stream(base + "/render");
  ASSERT_FALSE(after.empty());
  ASSERT_EQ(after.back().event, "done") << console_of(after);
  const std::string edit_calls = base::read_text(log).value_or("").substr(before_edit);
  EXPECT_EQ(piece_encodes(log, before_edit), 3) << edit_calls;
  EXPECT_EQ(calls_with(log, before_edit, {"effects_composited", "libx264"}), 0) << edit_calls;
  // The second voice-over speaks in the edited scene alone.
  EXPECT_GE(caption_burns(log, before_edit), 1) << edit_calls;
  EXPECT_LT(caption_burns(log, before_edit), cold_burns) << edit_calls;
  // The preview's picture is encoded by the same pieces, its sound kept.
  EXPECT_EQ(calls_with(log, before_edit, {".final.preview.tmp-", "libx264"}), 0) << edit_calls;
  EXPECT_LE(calls_with(log, before_edit, {"preview_pieces", "libx264"}), 3) << edit_calls;
  EXPECT_EQ(calls_with(log, before_edit, {"loudnorm=I="}), 0) << edit_calls;

  const std::string fresh = make_narrated_screens_project(engine, "Edit fast");
  const std::string fresh_base = "/api/projects/" + fresh;
  ASSERT_EQ(engine.call("PUT", fresh_base, edit(engine.call("GET", fresh_base).body["scenes"])).status, 200);
  expect_master_of_cold_render(engine, after, fresh);
}

// The screens project with a lower third titled `title` over the second
// screen's own stretch of the picture. Returns the project's id.
std::string make_lower_third_project(const RoadEngine& engine, const std::string& title) {
  const std::string id = make_screens_project(engine, "Edit fast");
  const json clips = json::array({{{"id", "lt"},
                                   {"kind", "lower_third"},
                                   {"start", 5.8},
                                   {"duration", 1.2},
                                   {"lower_third_title", title}}});
  accepted(engine.call("PUT", "/api/projects/" + id, json{{"effects_tracks", clips}}.dump()), "lower third");
  return id;
}

// The pieces of the picture composited in the calls logged since `from`
// (a preview piece encoded from one holds no overlay).
int effect_piece_encodes(const fs::path& log, std::size_t from) {
  return calls_with(log, from, {"effects_pieces", "overlay=", "libx264"});
}

// A lower third over one scene: only the pieces under it are composited, and
// only again when the lower third changes. An edit of another scene's
// caption re-encodes that scene's join pieces and composites nothing; an
// edit of the lower third's title composites its pieces and joins nothing.
// The whole picture is never encoded again, the preview follows by pieces,
// and the master equals a cold render of the project as edited.
TEST(RenderRoad, ALowerThirdIsCompositedOnlyOverThePiecesUnderIt) {
  LoggedRoad road;
  const RoadEngine& engine = road.engine;
  const fs::path& log = road.log;
  const std::string base = "/api/projects/" + make_lower_third_project(engine, "Ada");

  const auto cold = engine.stream(base + "/render");
  ASSERT_FALSE(cold.empty());
  ASSERT_EQ(cold.back().event, "done") << console_of(cold);
  const std::string cold_calls = base::read_text(log).value_or("");
  EXPECT_EQ(calls_with(log, 0, {"effects_composited", "libx264"}), 0) << cold_calls;
  EXPECT_EQ(effect_piece_encodes(log, 0), 1) << cold_calls;

  const auto edit_caption = [](json scenes) {
    for (auto& scene : scenes)
      if (scene.value("id", "") == "shot") scene["caption"] = "Edit faster";
    return json{{"scenes", scenes}}.dump();
  };
  ASSERT_EQ(engine.call("PUT", base, edit_caption(engine.call("GET", base).body["scenes"])).status, 200);
  std::size_t before = road.logged();
  const auto captioned = engine.stream(base + "/render");
  ASSERT_FALSE(captioned.empty());
  ASSERT_EQ(captioned.back().event, "done") << console_of(captioned);
  std::string calls = base::read_text(log).value_or("").substr(before);
  EXPECT_EQ(piece_encodes(log, before), 3) << calls;
  EXPECT_EQ(effect_piece_encodes(log, before), 0) << calls;
  EXPECT_EQ(calls_with(log, before, {"effects_composited", "libx264"}), 0) << calls;

  const auto retitle = [](json clips) {
    for (auto& clip : clips) clip["lower_third_title"] = "Grace Hopper";
    return json{{"effects_tracks", clips}}.dump();
  };
  ASSERT_EQ(engine.call("PUT", base, retitle(engine.call("GET", base).body["effects_tracks"])).status, 200);
  before = road.logged();
  const auto retitled = engine.stream(base + "/render");
  ASSERT_FALSE(retitled.empty());
  ASSERT_EQ(retitled.back().event, "done") << console_of(retitled);
  calls = base::read_text(log).value_or("").substr(before);
  EXPECT_EQ(piece_encodes(log, before), 0) << calls;
  EXPECT_EQ(effect_piece_encodes(log, before), 1) << calls;
  EXPECT_EQ(calls_with(log, before, {"effects_composited", "libx264"}), 0) << calls;
  EXPECT_EQ(calls_with(log, before, {".final.preview.tmp-", "libx264"}), 0) << calls;
  EXPECT_LE(calls_with(log, before, {"preview_pieces", "libx264"}), 1) << calls;

  const std::string fresh = make_lower_third_project(engine, "Grace Hopper");
  const std::string fresh_base = "/api/projects/" + fresh;
  ASSERT_EQ(engine.call("PUT", fresh_base, edit_caption(engine.call("GET", fresh_base).body["scenes"])).status, 200);
  expect_master_of_cold_render(engine, retitled, fresh);
}

// A title inserted before the first scene: the joined picture's pieces
// past the scenes it touches are kept as they were, though every one of
// them now lies later on the timeline. The master equals a cold render of
// the project as edited.
TEST(RenderRoad, AnInsertedSceneEncodesOnlyThePiecesAtItsBoundaries) {
  LoggedRoad road;
  const RoadEngine& engine = road.engine;
  const fs::path& log = road.log;
  const std::string id = make_screens_project(engine, "Edit fast");
  const std::string base = "/api/projects/" + id;

  const auto cold = engine.stream(base + "/render");
  ASSERT_FALSE(cold.empty());
  ASSERT_EQ(cold.back().event, "done") << console_of(cold);
  ASSERT_EQ(piece_encodes(log, 0), 7) << base::read_text(log).value_or("");

  const json intro{{"type", "title_card"}, {"id", "intro"}, {"product", "Quorvane"}, {"tagline", "Now"},
                   {"duration", 3}};
  json scenes = engine.call("GET", base).body["scenes"];
  scenes.insert(scenes.begin(), intro);
  const auto saved = engine.call("PUT", base, json{{"scenes", scenes}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.text;
  const std::size_t before_insert = base::read_text(log).value_or("").size();
  const auto after = engine.stream(base + "/render");
  ASSERT_FALSE(after.empty());
  ASSERT_EQ(after.back().event, "done") << console_of(after);
  // The intro's piece and its crossfade into the old first scene; that
  // scene's own piece, which now starts later in it, and, as a scene
  // entered by a crossfade plays a frame less, its crossfade out and the
  // next scene's own piece. Of nine pieces the last four are kept.
  EXPECT_LE(piece_encodes(log, before_insert), 5) << base::read_text(log).value_or("").substr(before_insert);

  const std::string fresh = make_screens_project(engine, "Edit fast");
  json fresh_scenes = engine.call("GET", "/api/projects/" + fresh).body["scenes"];
  fresh_scenes.insert(fresh_scenes.begin(), intro);
  ASSERT_EQ(engine.call("PUT", "/api/projects/" + fresh, json{{"scenes", fresh_scenes}}.dump()).status, 200);
  expect_master_of_cold_render(engine, after, fresh);
}

// ---- The output checks start as the output is published -------------------------

// A configured ffmpeg that logs every call to `log`, and whose thumbnail
// call, made once the render child has exited, first waits until the output
// checks' audio pass has started, noting "thumbnail waited out" when its
// limit (stretched by the machine's load) ran out first.
std::map<std::string, std::string> thumbnail_after_audio_pass(const fs::path& tools, const fs::path& log) {
  const fs::path script = tools / "ffmpeg";
  fs::create_directories(tools);
  const long rounds = base::stretched(std::chrono::seconds(30), base::busy_machine_stretch(10.0)).count() / 100;
  const std::string l = "'" + log.string() + "'";
  base::atomic_write(script, "#!/bin/sh\n"
                             "case \"$*\" in *scale=640:-1*)\n"
                             "  i=0\n"
                             "  while ! grep -q 'silencedetect.*loudnorm' " + l + " && [ $i -lt " +
                                 std::to_string(rounds) + " ]; do sleep 0.1; i=$((i+1)); done\n"
                             "  [ $i -lt " + std::to_string(rounds) + " ] || echo 'thumbnail waited out' >> " + l + "\n"
                             "esac\n"
                             "echo 'configured ffmpeg' \"$*\" >> " + l + "\n"
                             "exec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  return {{"HYPERFRAMES_FFMPEG_PATH", script.string()}};
}

// The index of the first logged call that contains every one of `words`.
std::optional<std::size_t> first_call_with(const fs::path& log, const std::vector<std::string>& words) {
  std::istringstream calls(base::read_text(log).value_or(""));
  std::size_t index = 0;
  for (std::string line; std::getline(calls, line); ++index)
    if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return line.find(w) != std::string::npos; }))
      return index;
  return std::nullopt;
}

// The output checks' audio pass starts when the render child publishes the
// output, not after the engine's finishing steps: it is under way before the
// thumbnail is taken, runs once, and the report holds its result for the
// delivered bytes. A warm render whose output has the report's bytes reuses
// the report and starts no pass.
TEST(RenderRoad, TheOutputChecksStartWhenTheOutputIsPublished) {
  e2e::TempDir tools;
  const fs::path log = tools.path() / "calls.log";
  RoadEngine engine(thumbnail_after_audio_pass(tools.path() / "configured", log));
  const std::string id = make_screens_project(engine, "Checks early");
  const auto cold = engine.stream("/api/projects/" + id + "/render");
  ASSERT_FALSE(cold.empty());
  ASSERT_EQ(cold.back().event, "done") << console_of(cold);
  const std::string calls = base::read_text(log).value_or("");
  EXPECT_EQ(calls.find("thumbnail waited out"), std::string::npos) << "the audio pass started after the thumbnail";
  const auto pass = first_call_with(log, {"silencedetect", "loudnorm"});
  const auto thumbnail = first_call_with(log, {"configured ffmpeg", "scale=640:-1"});
  ASSERT_TRUE(pass && thumbnail) << calls;
  EXPECT_LT(*pass, *thumbnail) << calls;
  EXPECT_EQ(calls_with(log, 0, {"silencedetect", "loudnorm"}), 1) << calls;

  const fs::path output = cold.back().data;
  std::optional<fs::path> cache;
  for (const auto& entry : fs::recursive_directory_iterator(engine.data()))
    if (entry.path().filename() == "qc-report.json") cache = entry.path();
  ASSERT_TRUE(cache) << "no output-check report in " << engine.data();
  const json report = json::parse(base::read_text(*cache).value_or("null"), nullptr, false);
  ASSERT_TRUE(report.is_object()) << base::read_text(*cache).value_or("");
  EXPECT_EQ(json::parse(report.value("key", "{}")).value("terminal", ""), base::sha256_file(output)) << report;
  // The bed sounds throughout and the mix is mastered to its target: the
  // pass finds neither a silence nor the loudness off, and both checks ran.
  for (const char* check : {"silence", "loudness"}) {
    EXPECT_FALSE(report["findings"].contains(check)) << report;
    EXPECT_FALSE(report["not_checked"].contains(check)) << report;
  }
  EXPECT_NE(report.value("status", ""), "not_checked") << report;

  const std::size_t before_warm = base::read_text(log).value_or("").size();
  const auto warm = engine.stream("/api/projects/" + id + "/render");
  ASSERT_FALSE(warm.empty());
  ASSERT_EQ(warm.back().event, "done") << console_of(warm);
  ASSERT_EQ(base::sha256_file(warm.back().data), base::sha256_file(output));
  EXPECT_EQ(calls_with(log, before_warm, {"silencedetect"}), 0) << base::read_text(log).value_or("").substr(before_warm);
}

}  // namespace
