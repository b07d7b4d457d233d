// The runner adapters against the stand-in runners of a fake bundle: their
// command lines, the runner contract's failures, batches and budgets, the
// instrument engine first for "dexed", and video post-processing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/process.h"
#include "ml_bundle.h"
#include "peer_standin.h"
#include "server/connections/instrument_client.h"
#include "server/connections/registry.h"
#include "server/music/music_gen.h"
#include "server/music/tool_adapters.h"
#include "server/music/video_post.h"

namespace {

namespace music = server::music;
namespace fs = std::filesystem;
using music_tests::FakeBundle;
using music_tests::script;
using nlohmann::json;
using server_tests::outcome_of;
using Argv = std::vector<std::string>;

// Renders a short 440 Hz tone with ffmpeg, which picks the container from the extension, so the
// same helper also makes an .mkv. It uses EXPECT because gtest's ASSERT macros need a function
// that returns void.
fs::path make_wav(const fs::path& path, const std::string& seconds = "0.5") {
  fs::create_directories(path.parent_path());
  auto r = base::run_process({.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=8000", "-t", seconds, path.string()}},
                             std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return path;
}

// A file that cannot be read gives "".
std::string slurp(const fs::path& path) { return base::read_text(path).value_or(""); }

// gtest builds a new fixture for each test, so the bundle, its call record and the temporary
// folder start fresh every time.
class Adapters : public ::testing::Test {
 protected:
  FakeBundle bundle;
  e2e::TempDir dir;
  // Initialised from `dir`, so it has to be declared after it.
  fs::path input = make_wav(dir.path() / "in.wav");

  // The argv of the runner's last call, with its temporary folder written
  // "T"; that folder must be gone.
  Argv last_argv(const std::string& runner) {
    auto calls = bundle.calls(runner);
    // A marker instead of an empty list, so a runner that never started shows up clearly in the
    // comparison.
    if (calls.empty()) return {"<no call>"};
    Argv argv = calls.back()["argv"];
    EXPECT_EQ(argv.at(0), script(runner));
    // The script path was checked on the line above and is left out of the expected lists.
    Argv out(argv.begin() + 1, argv.end());
    for (auto& arg : out) {
      fs::path p(arg);
      // rfind at position 0 is a prefix test on the parent folder's name. A file tags.json in such
      // a folder becomes "T/tags.json", which makes the randomly named path comparable.
      if (p.parent_path().filename().string().rfind("quorvane-ml-", 0) == 0) {
        // By now the adapter has returned, so a folder that still exists was left behind by it.
        EXPECT_FALSE(fs::exists(p.parent_path())) << arg;
        arg = "T/" + p.filename().string();
      }
    }
    return out;
  }
};

// Each case runs one adapter through its lambda, then compares three things: the returned value,
// the recorded command line and the conda environment. The expected lists also pin the argument
// order.
TEST_F(Adapters, EachRunnerGetsItsCommandLineAndItsResultComesBack) {
  const fs::path out = dir.path() / "out" / "take.wav";
  const std::string M = music::DEFAULT_MUSICGEN_MODEL;
  const json notes = json::array({{{"pitch", 60}, {"start", 0.0}, {"duration", 0.5}, {"velocity", 100}}});
  const json markers = json::array({{{"source", 0}, {"timeline", 0}}, {{"source", 1}, {"timeline", 1.5}}});
  struct Case {
    std::string runner, env;
    std::function<json()> call;
    Argv argv;
    json result;
  };
  // A "T/" path marks a file the adapter placed in its temporary folder; a full path was handed to
  // the runner directly. Durations are written as reals, so 18 appears as "18.0" and 2 as "2.0".
  const std::vector<Case> cases = {
      {"genre_tagging_runner", "genretag", [&] { return music::genre_tagging::detect_genre_mood(input); },
       {"--input", "T/input.audio", "--output", "T/tags.json"},
       {{"genre", "synthwave"}, {"mood", "uplifting"}, {"raw_tags", {"synth"}}, {"instrumentation", {"synth", "drums"}},
        {"confidence", 0.82}}},
      {"reference_analysis_runner", "videopost", [&] { return music::reference_analysis::analyze_reference(input); },
       {"--input", "T/input.audio", "--output", "T/analysis.json"},
       {{"key", "A"}, {"mode", "minor"}, {"bpm", 96}, {"duration", 0.5}, {"beat_pattern", "four_on_floor"}}},
      {"pitch_to_midi_runner", "videopost", [&] { return music::voice_to_midi::detect_notes(input)["duration"]; },
       {"--input", "T/input.webm", "--output", "T/notes.json"}, 1.5},
      {"melody_similarity_runner", "videopost",
       [&] { return music::melody_similarity::compare_melody(input, dir.path() / "gen.wav"); },
       {"--original", input.string(), "--generated", (dir.path() / "gen.wav").string(), "--output",
        "T/similarity.json"},
       {{"similarity", 0.73}}},
      {"stem_separation_runner", "stemsep",
       [&] { return music::stem_separation::separate_stems(input, dir.path() / "stems").size(); },
       {"--input", "T/input.audio", "--outdir", (dir.path() / "stems").string(), "--output", "T/manifest.json"}, 4},
      {"warp_render_runner", "videopost",
       [&] { return music::warp_render::apply_warp(input, markers, dir.path() / "w" / "warped.wav")->string(); },
       {"--input", input.string(), "--markers", "T/markers.json", "--output", (dir.path() / "w" / "warped.wav").string()},
       (dir.path() / "w" / "warped.wav").string()},
      {"instrument_render_runner", "synthrender",
       [&] { return music::instrument_render::render_instrument_track(notes, 2, "piano", out)->string(); },
       {"--notes", "T/notes.json", "--duration", "2.0", "--instrument", "piano", "--output", out.string()},
       out.string()},
      {"musicgen_runner", "videopost",
       [&] {
         // Neither model nor guidance is given, so the expected line shows their defaults, with
         // "3.0" for the guidance.
         return music::music_gen::generate_music({.duration = 18, .prompt = "calm", .output_path = out, .seed = 7})
             ->string();
       },
       {"--prompt", "calm", "--duration", "18.0", "--output", out.string(), "--model", M, "--guidance-scale", "3.0",
        "--seed", "7"},
       out.string()},
      {"musicgen_runner", "videopost",
       [&] {
         // Uses `out` and `mood` in place of output_path and prompt. The mood is trimmed, "  warm
         // pads " becoming "warm pads", and without a seed there is no --seed argument.
         return music::music_gen::generate_music({.out = out, .mood = "  warm pads ", .duration = 2.5,
                                                  .guidance_scale = 4.25})
             ->string();
       },
       {"--prompt", "warm pads", "--duration", "2.5", "--output", out.string(), "--model", M, "--guidance-scale",
        "4.25"},
       out.string()},
      {"musicgen_runner", "videopost",
       [&] {
         // A melody take has a default model of its own, falls back to 18.0 seconds, and passes
         // the melody file by its original path instead of a temporary copy.
         return music::music_gen::generate_music_with_melody(
                    {.melody_audio_path = input, .output_path = out, .prompt = "p", .seed = 9})
             ->string();
       },
       {"--prompt", "p", "--duration", "18.0", "--output", out.string(), "--model", "facebook/musicgen-stereo-melody",
        "--guidance-scale", "3.0", "--melody-audio", input.string(), "--seed", "9"},
       out.string()},
      {"musicgen_runner", "videopost",
       [&] {
         // The same call without a seed: --seed is left out, not sent with an empty value.
         return music::music_gen::generate_music_with_melody({.melody_audio_path = input, .output_path = out,
                                                              .prompt = "p", .duration = 3})
             ->string();
       },
       {"--prompt", "p", "--duration", "3.0", "--output", out.string(), "--model", "facebook/musicgen-stereo-melody",
        "--guidance-scale", "3.0", "--melody-audio", input.string()},
       out.string()},
      {"music_continuation_runner", "musiccont",
       [&] { return music::music_continuation::generate_music_continuation(out, "long", 45.4, M, 3)->string(); },
       {"--prompt", "long", "--duration", "45.4", "--output", out.string(), "--model", M, "--seed", "3"},
       out.string()},
  };
  for (const auto& c : cases) {
    // The musicgen runner occurs several times, so the last expected argument is added to tell its
    // cases apart.
    SCOPED_TRACE(c.runner + " " + c.argv.back());
    // Several cases share this path; a file left by the previous case could hide a runner that
    // wrote nothing.
    fs::remove(out);
    // Has to come first, because the two checks below read the call it records.
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(last_argv(c.runner), c.argv);
    EXPECT_EQ(bundle.calls(c.runner).back()["env"], c.env);
  }
}

// Drives one adapter through the ways a runner can fail, each time once with raise_on_error and
// once without. The first call must give the exact message, the second the empty result.
TEST_F(Adapters, RunnerContractFailures) {
  using music::genre_tagging::detect_genre_mood;
  // 500 + 1 + 1,999 = 2,500 characters but 2,501 bytes, as é takes two. The last 2,000 characters
  // start at é; the last 2,000 bytes would start in the middle of it.
  const std::string long_error = std::string(500, 'a') + "\xC3\xA9" + std::string(1999, 'b');  // é at the cut
  struct Case {
    std::string label;
    json control;
    bool remove_env = false;
    std::string raised;       // outcome with raise_on_error
  };
  // The message is the trimmed standard error, else the trimmed standard output, else "exited"
  // with the code. A nonzero exit fails even when the result file was written, and exit 0 fails
  // without that file.
  const std::vector<Case> cases = {
      {"environment missing", {}, true, "GenreTaggingError: conda env 'genretag' is not available"},
      {"exit 0 without its file", {{"no_output", true}}, false, "GenreTaggingError: genre_tagging_runner exited 0"},
      {"exit 1, standard output only", {{"exit", 1}, {"stdout", "  model missing\n"}}, false,
       "GenreTaggingError: model missing"},
      {"standard error wins", {{"exit", 3}, {"stdout", "out"}, {"stderr", "err\n"}}, false, "GenreTaggingError: err"},
      {"both streams empty", {{"exit", 2}}, false, "GenreTaggingError: genre_tagging_runner exited 2"},
      {"exit 1 after writing", {{"exit", 1}}, false, "GenreTaggingError: genre_tagging_runner exited 1"},
      {"error longer than 2,000 characters", {{"exit", 1}, {"stderr", long_error}}, false,
       "GenreTaggingError: " + long_error.substr(long_error.size() - 2001)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.remove_env) bundle.remove_env("genretag");
    bundle.control("genre_tagging_runner", c.control);
    // Cleared so that the count below covers just this case's two calls.
    bundle.clear_calls();
    EXPECT_EQ(outcome_of([&] { detect_genre_mood(input, true); }), c.raised);
    EXPECT_EQ(detect_genre_mood(input), music::genre_tagging::EMPTY_RESULT());
    // Two calls, one raising and one quiet; none without the environment, because it is checked
    // before a process starts.
    EXPECT_EQ(bundle.calls().size(), c.remove_env ? 0u : 2u);
    // Puts back what the first case removed, otherwise the later cases would stop at the missing
    // environment.
    bundle.add_env("genretag");
  }
  // The UTF-8 cut keeps whole characters: 2,000 of them, the é first.
  EXPECT_EQ(outcome_of([&] {
              bundle.control("genre_tagging_runner", {{"exit", 1}, {"stderr", long_error}});
              detect_genre_mood(input, true);
            }).substr(19, 2),
            "\xC3\xA9");

  // Results that are not what the contract says fail even without raise_on_error.
  bundle.control("genre_tagging_runner", {{"raw_result", "not json"}});
  // Requires some error but leaves its wording open.
  EXPECT_NE(outcome_of([&] { detect_genre_mood(input); }), "");
  bundle.control("stem_separation_runner", {{"result", {{"files", json::array()}}}});
  // The result is well-formed JSON, yet an empty file list is still an error.
  EXPECT_NE(outcome_of([&] { music::stem_separation::separate_stems(input, dir.path() / "s"); }), "");

  bundle.control("pitch_to_midi_runner", {{"exit", 2}, {"no_output", true}});
  EXPECT_EQ(outcome_of([&] { music::voice_to_midi::detect_notes(input, true); }),
            "VoiceToMidiError: pitch_to_midi_runner exited 2");
  // The quiet result keeps the normal shape, so callers can read both fields without a check.
  EXPECT_EQ(music::voice_to_midi::detect_notes(input), (json{{"notes", json::array()}, {"duration", 0.0}}));
}

// Covers the messages of single, melody and continuation takes. Unlike the analysis adapters,
// these name the output path that was not written, and a quiet failure is nullopt.
TEST_F(Adapters, TakesFailWithTheirOwnMessages) {
  namespace gen = music::music_gen;
  namespace cont = music::music_continuation;
  const fs::path out = dir.path() / "t.wav";
  // A request without a target throws although raise_on_error is not set: the flag covers runner
  // failures, not unusable requests.
  EXPECT_EQ(outcome_of([&] { gen::generate_music({.prompt = "p"}); }), "ValueError: output_path or out is required");
  // A mood of blanks is empty once trimmed and counts as no prompt.
  EXPECT_EQ(outcome_of([&] { gen::generate_music({.out = out, .mood = "  "}); }),
            "ValueError: Music generation requires a prompt stored on the project or music track");
  bundle.control("musicgen_runner", {{"exit", 1}, {"no_output", true}});
  EXPECT_EQ(outcome_of([&] { gen::generate_music({.prompt = "p", .output_path = out, .raise_on_error = true}); }),
            "MusicGenerationError: musicgen_runner exited 1 and did not write " + out.string());
  EXPECT_EQ(gen::generate_music({.prompt = "p", .output_path = out}), std::nullopt);
  bundle.control("musicgen_runner", {{"no_output", true}});
  // Exit 0 is not enough for a take either: the message reports the code and the missing file.
  EXPECT_EQ(outcome_of([&] {
              gen::generate_music_with_melody(
                  {.melody_audio_path = input, .output_path = out, .prompt = "p", .raise_on_error = true});
            }),
            "MusicGenerationError: musicgen_runner exited 0 and did not write " + out.string());
  // A hung single take is killed at its budget instead of holding the worker.
  bundle.control("musicgen_runner", {{"sleep", 20}});
  // The runner would sleep 20 s against a budget of 1 s, so the call can only end in time through
  // the timeout.
  EXPECT_EQ(outcome_of([&] {
              gen::generate_music({.prompt = "p", .output_path = out, .raise_on_error = true, .timeout = 1.0});
            }),
            "MusicGenerationError: musicgen_runner timed out after 1s");

  bundle.control("music_continuation_runner", {{"sleep", 20}});
  // The last argument is the budget of 0.5 s. The message speaks of the requested audio instead,
  // with 45.4 shown as 45.
  EXPECT_EQ(outcome_of([&] { cont::generate_music_continuation(out, "p", 45.4, "m", std::nullopt, true, 0.5); }),
            "MusicContinuationError: continuation timed out generating 45s of audio");
  EXPECT_EQ(cont::generate_music_continuation(out, "p", 45.4, "m", std::nullopt, false, 0.5), std::nullopt);
  bundle.control("music_continuation_runner", {{"exit", 4}});
  EXPECT_EQ(outcome_of([&] { cont::generate_music_continuation(out, "p", 30, "m", std::nullopt, true); }),
            "MusicContinuationError: music_continuation_runner exited 4 and did not write " + out.string());

  bundle.remove_env("musiccont");
  bundle.remove_env("videopost");
  EXPECT_EQ(outcome_of([&] { cont::generate_music_continuation(out, "p", 30, "m", std::nullopt, true); }),
            "MusicContinuationError: conda env 'musiccont' is not available");
  // The same lack of a target threw a ValueError above while the environment existed, so
  // availability is tested first. The result is nullopt even with raise_on_error, whereas the
  // continuation throws in that case.
  EXPECT_EQ(gen::generate_music({.prompt = "p", .raise_on_error = true}), std::nullopt);  // no target, no env: none
  EXPECT_FALSE(gen::available());
}

// Checks the time budgets, then the batch call, which sends several takes to one runner process
// and returns the paths that count as made.
TEST_F(Adapters, BatchesAndBudgets) {
  namespace gen = music::music_gen;
  namespace cont = music::music_continuation;
  // Budgets grow with the length of the music, while short takes get a round minimum. EXPECT_NEAR
  // absorbs floating-point rounding in the fractional products.
  EXPECT_NEAR(gen::timeout_for(18), 669.6, 1e-9);
  EXPECT_EQ(gen::timeout_for(5), 600);
  EXPECT_NEAR(gen::timeout_for(60), 1728, 1e-9);
  EXPECT_EQ(cont::timeout_for(10), 900);
  EXPECT_NEAR(cont::timeout_for(60), 2052, 1e-9);

  // An empty batch returns before any process is started, as the empty call record shows.
  EXPECT_TRUE(gen::generate_music_batch({}).empty());
  EXPECT_TRUE(bundle.calls().empty());

  // The middle take has no seed, so the JSON below must leave the field out for it alone.
  const std::vector<music::MusicTakeRequest> three = {{dir.path() / "a" / "1.wav", "one", 2.0, 11},
                                                      {dir.path() / "b" / "2.wav", "two", 1.5, std::nullopt},
                                                      {dir.path() / "c" / "3.wav", "three", 1.0, 33}};
  // The index counts from 0, so just the second file is written and just that path comes back; a
  // partial batch is not an error.
  bundle.control("musicgen_runner", {{"write_only", {1}}});
  EXPECT_EQ(gen::generate_music_batch(three), std::vector<fs::path>{three[1].output});
  Argv argv = bundle.calls("musicgen_runner").back()["argv"];
  // Script, --model, its value, --batch and the JSON list make five. ASSERT stops the test here,
  // because argv[4] is read below.
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(Argv(argv.begin() + 1, argv.begin() + 4),
            (Argv{"--model", music::DEFAULT_MUSICGEN_MODEL, "--batch"}));
  // Both sides are parsed, so key order and spacing do not matter, while 2.0 and the missing seed
  // do.
  EXPECT_EQ(json::parse(argv[4]),
            json::parse(R"([{"prompt":"one","duration":2.0,"output":")" + three[0].output.string() +
                        R"(","seed":11},{"prompt":"two","duration":1.5,"output":")" + three[1].output.string() +
                        R"("},{"prompt":"three","duration":1.0,"output":")" + three[2].output.string() +
                        R"(","seed":33}])"));

  // Clears the earlier output, so the existence check below proves that this run wrote the file.
  for (const auto& r : three) fs::remove(r.output);
  bundle.control("musicgen_runner", {{"exit", 1}});
  // A nonzero exit discards the whole batch, including files that were written.
  EXPECT_TRUE(gen::generate_music_batch(three).empty());
  EXPECT_TRUE(fs::exists(three[2].output));  // written, yet not counted

  bundle.control("musicgen_runner", {{"sleep", 20}});
  const auto started = std::chrono::steady_clock::now();
  // The runner sleeps for 20 s, so returning within 10 s shows that the 0.5 s budget ended the
  // wait.
  EXPECT_TRUE(gen::generate_music_batch(three, "m", 0.5).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  bundle.remove_env("videopost");
  // Lifts the 20 s sleep, so that the empty result comes from the missing environment and not from
  // a timeout.
  bundle.control("musicgen_runner", {});
  EXPECT_TRUE(gen::generate_music_batch(three).empty());
}

// Follows "dexed" through three states of the instrument engine: unregistered, running and
// stopped. The two call records show which side rendered, as the returned path is the same in all
// of them.
TEST_F(Adapters, DexedGoesToTheInstrumentEngineFirst) {
  namespace ir = music::instrument_render;
  namespace ic = server::connections::instrument_client;
  // The registry lives in the database and not in the fixture, so rows are deleted here and again
  // at the end.
  server::get_db().execute("DELETE FROM connection_registry");
  const json notes = json::array({{{"pitch", 60}, {"start", 0.0}, {"duration", 0.4}, {"velocity", 100}}});
  const fs::path out = dir.path() / "notes.wav";

  // Not registered: the warning, then the runner with the instrument id as given.
  EXPECT_EQ(ir::render_instrument_track(notes, 1.0, "dexed", out), out);
  EXPECT_EQ(last_argv("instrument_render_runner"),
            (Argv{"--notes", "T/notes.json", "--duration", "1.0", "--instrument", "dexed", "--output", out.string()}));

  e2e::PeerStandinOptions options;
  options.role = "instrument";
  e2e::PeerStandin peer(options);
  // From here on "dexed" has an address to go to; nothing else in the request changes.
  server::connections::set_base_url(ic::CONNECTION_ID, peer.url());
  bundle.clear_calls();
  // The file from the runner's render has to go, or the existence check below would pass without
  // the engine.
  fs::remove(out);
  EXPECT_EQ(ir::render_instrument_track(notes, 1.0, "dexed", out), out);
  EXPECT_TRUE(fs::exists(out));
  EXPECT_TRUE(bundle.calls().empty());
  // One request at the engine and none at the runner: the engine's result is used alone, not in
  // addition.
  EXPECT_EQ(server_tests::requests_to(peer, "POST", "/render").size(), 1u);

  // Other instruments never reach it.
  EXPECT_EQ(ir::render_instrument_track(notes, 1.0, "piano", out), out);
  // Still the one request from before, so "piano" went straight to the runner.
  EXPECT_EQ(server_tests::requests_to(peer, "POST", "/render").size(), 1u);
  EXPECT_EQ(bundle.calls("instrument_render_runner").size(), 1u);

  // Stopped: back to the runner.
  peer.stop();
  EXPECT_EQ(ir::render_instrument_track(notes, 1.0, "dexed", out), out);
  // Two runner calls since the last clearing: the piano render and this fallback. The engine is
  // still registered here, so the fallback follows from its not answering.
  EXPECT_EQ(bundle.calls("instrument_render_runner").size(), 2u);
  server::get_db().execute("DELETE FROM connection_registry");
}

// Runs enhancement with different tools available and checks that the result ends up at `out`,
// that the intermediate file is gone, and which runners were started with which paths.
TEST_F(Adapters, EnhanceVideoLeavesOneFileAtTheOutput) {
  namespace vp = music::video_post;
  const fs::path video = make_wav(dir.path() / "in.mkv");  // any file: the stand-ins copy it
  const fs::path out = dir.path() / "o" / "final.mkv";
  // The upscaler's intermediate file: the output's name with "_up" before the extension, in the
  // same folder.
  const fs::path up = dir.path() / "o" / "final_up.mkv";
  // Switches both tools together; turning them off deletes the whole weights folder, not just the
  // two entries made here.
  auto with_weights = [&](bool on) {
    if (on) {
      // Folders first, because an ofstream does not create them.
      fs::create_directories(vp::RIFE_MODEL_DIR());
      std::ofstream(vp::REALESRGAN_WEIGHT()) << "w";
    } else {
      fs::remove_all(vp::WEIGHTS_DIR());
    }
  };
  struct Case {
    std::string label;
    bool weights;
    std::optional<double> factor;
    std::optional<int> fps;
    std::vector<Argv> runs;  // runner name and its --input, --output
  };
  // With both steps, the upscaler's output is the interpolator's input. With one step its file is
  // moved to `out`, and with none the video is copied, even if a factor and a rate were requested
  // but no tool is available.
  const std::vector<Case> cases = {
      {"factor 1.0, no rate: a copy", true, 1.0, std::nullopt, {}},
      {"factor 2.0, no rate: the intermediate moved", true, 2.0, std::nullopt,
       {{"realesrgan_runner", video.string(), up.string()}}},
      {"factor 2.0 and 60 fps", true, 2.0, 60,
       {{"realesrgan_runner", video.string(), up.string()}, {"rife_runner", up.string(), out.string()}}},
      {"both tools unavailable", false, 2.0, 60, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    with_weights(c.weights);
    // The master chain folds these into its post key: they follow the weights.
    EXPECT_EQ(vp::upscale_available(), c.weights);
    EXPECT_EQ(vp::interpolate_available(), c.weights);
    // Removes the folder itself, so enhance_video has to create it and nothing remains from the
    // previous case.
    fs::remove_all(out.parent_path());
    bundle.clear_calls();
    EXPECT_EQ(vp::enhance_video(video, out, c.factor, c.fps), out);
    // The test runners copy their input, so the bytes must survive any number of steps.
    EXPECT_EQ(slurp(out), slurp(video));
    EXPECT_FALSE(fs::exists(up));
    std::vector<Argv> runs;
    // argv is the script, --input, its value, --output, its value, so indexes 2 and 4 are the two
    // paths.
    for (const auto& call : bundle.calls()) runs.push_back({call["runner"], call["argv"][2], call["argv"][4]});
    EXPECT_EQ(runs, c.runs);
  }
  // Each tool is available on its own weights.
  with_weights(true);
  fs::remove(vp::REALESRGAN_WEIGHT());
  EXPECT_FALSE(vp::upscale_available());
  EXPECT_TRUE(vp::interpolate_available());
  with_weights(false);
  // Switching off removed this folder, so it is made again before the single weight file is
  // written.
  fs::create_directories(vp::WEIGHTS_DIR());
  std::ofstream(vp::REALESRGAN_WEIGHT()) << "w";
  EXPECT_TRUE(vp::upscale_available());
  EXPECT_FALSE(vp::interpolate_available());
  with_weights(true);
  // The scale is written as a real, "2.0", but the frame rate further down as an integer, "60".
  EXPECT_EQ(vp::build_upscale_cmd("/py", "i", "o", 2.0),
            (Argv{"/py", script("realesrgan_runner"), "--input", "i", "--output", "o", "--scale", "2.0", "--weight",
                  vp::REALESRGAN_WEIGHT().string()}));
  EXPECT_EQ(vp::build_interpolate_cmd("/py", "i", "o", 60),
            (Argv{"/py", script("rife_runner"), "--input", "i", "--output", "o", "--target-fps", "60", "--rife-dir",
                  vp::RIFE_DIR().string(), "--model-dir", vp::RIFE_MODEL_DIR().string()}));
  bundle.control("rife_runner", {{"exit", 1}, {"stderr", "cuda missing"}});
  // Without a factor just the interpolator runs. A tool that is available but fails raises an
  // error with its exit code and standard error; the plain copy is for unavailable tools.
  EXPECT_EQ(outcome_of([&] { vp::enhance_video(video, out, std::nullopt, 30); }),
            "CommandFailed: video-post failed (exit 1):\ncuda missing");
  // The weights folder is not tied to the fixture's temporary folder here, so it is removed by
  // hand at the end.
  with_weights(false);
}

// A warp counts when some stretch between neighbouring markers has a different length on the
// timeline than in the source. Plain TEST, because no runner or file is involved.
TEST(WarpTest, OnlyAPositiveSpanThatMovesCounts) {
  using server::music::warp_render::has_effective_warp;
  auto m = [](double s, double t) { return json{{"source", s}, {"timeline", t}}; };
  struct Case {
    json markers;
    bool warps;
  };
  // From 0 to 10 in the source, a timeline end of 10.00005 is too close to count, while 11
  // stretches the span by a tenth. A single marker spans nothing, so its offset of 5 does not
  // matter.
  const std::vector<Case> cases = {
      {nullptr, false},
      {json::array(), false},
      {json::array({m(0, 5)}), false},
      {json::array({m(0, 0), m(10, 10.00005)}), false},
      {json::array({m(0, 0), m(10, 11)}), true},
      {json::array({m(10, 11), m(0, 0)}), true},            // sorted by source first
      {json::array({m(5, 0), m(5, 9)}), false},             // same source never counts
      {json::array({m(10, 10), m(0, 0), m(5, 5)}), false},
  };
  // Prints the markers on a mismatch, as the cases have no labels.
  for (const auto& c : cases) EXPECT_EQ(has_effective_warp(c.markers), c.warps) << c.markers;
}

}  // namespace
