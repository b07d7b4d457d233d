// PIP cards encoded by the real ffmpeg from a small presenter segment, with a
// fake matting interpreter standing in for the model's environment.
#include "marketing/pip_card.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "marketing/matting.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "pipeline_store.h"
#include "server/db.h"
#include "server/projects.h"

namespace marketing {
namespace {

using domain::rendering::testing::container_seconds;
using domain::rendering::testing::make_master;
using domain::rendering::testing::MasterSpec;
using domain::rendering::testing::must_run;
using domain::rendering::testing::probe;
using domain::rendering::testing::read_file;
using domain::rendering::testing::ScopedOverlay;
using domain::rendering::testing::TempDir;
using domain::rendering::testing::video_packets_md5;
using domain::rendering::testing::write_file;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The presenter segment is shared by every case: 3 s of picture and tone.
class PipCard : public ::testing::Test {
 protected:
  // Runs once, before the first case. The folder is a function-local static because source_ only
  // holds a path into it: each case reads the segment long after this call has returned.
  static void SetUpTestSuite() {
    pipeline_test::data_root();
    static TempDir shared;
    source_ = make_master(shared / "segment.mp4", {.seconds = 3.0, .audio_codec = "aac", .size = "320x180"});
  }

  // Baseline clip that the cases vary one field at a time. The solid panel needs no image or
  // project on disk, and the shape, corner radius and pause stay at the defaults of EffectClip
  // unless a case sets them.
  EffectClip clip(const std::string& id) const {
    EffectClip c;
    c.id = id;
    c.kind = "talking_head_pip";
    c.duration = 2.0;
    c.trim_in = 0.5;
    c.trim_out = 0.5;  // trimmed: the effective duration is the declared 1.0 s
    c.pip_background = "solid:#204060";
    return c;
  }

  // The log callback appends to lines_, which is how the cases tell an encode from a reuse. Cases
  // clear lines_ before a render whose log they check exactly. work_ is created by the case, not
  // here.
  fs::path render(const EffectClip& c, const std::string& resolution = "1920x1080", bool skip = true,
                  const std::optional<std::string>& project = std::nullopt) {
    return render_talking_head_pip_artifact(c, work_, source_, resolution, skip,
                                            [&](const std::string& l) { lines_.push_back(l); }, project);
  }

  // A runner stand-in: `body` is the shell text run with --input/--output set.
  fs::path fake_interpreter(const std::string& body) {
    // The counter gives each fake its own file, so a second one in the same test does not
    // overwrite the first.
    const fs::path script = dir_ / ("python-" + std::to_string(++scripts_));
    // The loop keeps the word after --input and --output and drops the others one by one: "--input
    // a.mp4 --x 1 --output m.mov" leaves in=a.mp4 and out=m.mov. The body can therefore use "$in"
    // and "$out" whatever other options the caller passes.
    write_file(script,
               "#!/bin/sh\nwhile [ $# -gt 0 ]; do case \"$1\" in --input) in=\"$2\"; shift;; --output) out=\"$2\"; "
               "shift;; esac; shift; done\n" + body + "\n");
    // The script is started as a program through its #! line, so it needs the execute permission.
    fs::permissions(script, fs::perms::owner_all);
    // Puts a model file into the folder that MATTING_MODEL_DIR names. Its content does not matter
    // to the fakes, whose shell text never opens it.
    write_file(dir_ / "models" / matting::MODEL_FILENAME, "weights");
    return script;
  }

  // Directory iteration has no defined order, so callers may look for names in the result but not
  // rely on positions.
  std::vector<std::string> work_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename().string());
    return names;
  }

  static inline fs::path source_;
  // Must stay the first non-static member: work_ and the two overlays build their paths from it,
  // and members are initialised in declaration order. Destruction runs the other way, so the
  // overlays go before the folder does.
  TempDir dir_;
  // Two levels deep because a project's assets folder is the sibling of its work folder; the panel
  // image is written to work_/../assets.
  fs::path work_ = dir_ / "project" / "work";
  std::vector<std::string> lines_;
  int scripts_ = 0;
  // Names a file that is never created, so a matting environment installed on the machine cannot
  // change the results. A case that wants matting lays a second overlay with a fake interpreter
  // over this one.
  ScopedOverlay no_env_{"MATTING_ENV_PYTHON", (dir_ / "no-python").string()};
  ScopedOverlay models_{"MATTING_MODEL_DIR", (dir_ / "models").string()};
};

TEST_F(PipCard, CardsAreProResWithAlphaAtTheirBoxSizes) {
  fs::create_directories(work_);
  struct Case {
    std::string shape;
    double pause;
    std::string size;
    double seconds;
  };
  // The circle gets a square box, the others the 16:9 shape of the segment: 422 x 9/16 is 237.4,
  // and the card takes the even number below, 236. The pause counts twice in the length: 1.0 + 2 x
  // 0.4 = 1.8 s.
  for (const auto& c : std::vector<Case>{{"rect", 0.0, "422\n236", 1.0},
                                         {"circle", 0.0, "422\n422", 1.0},
                                         {"rounded", 0.4, "422\n236", 1.8}}) {
    SCOPED_TRACE(c.shape);
    EffectClip e = clip("c_" + c.shape);
    e.pip_shape = c.shape;
    if (c.shape == "rounded") e.pip_corner_radius = 0.1;
    e.audio_pause_duration = c.pause;
    const fs::path card = render(e);
    EXPECT_EQ(card, work_ / ("effect_c_" + c.shape + "_pip.mov"));
    EXPECT_EQ(probe(card, "v:0", "stream=width,height"), c.size);
    EXPECT_EQ(probe(card, "v:0", "stream=codec_name,profile"), "prores\n4444");
    EXPECT_THAT(probe(card, "v:0", "stream=pix_fmt"), ::testing::StartsWith("yuva444p"));
    // An empty answer means no audio stream. The segment itself has an AAC track, so the card has
    // to drop it.
    EXPECT_EQ(probe(card, "a", "stream=index"), "");
    EXPECT_NEAR(container_seconds(card), c.seconds, 0.05);
    EXPECT_TRUE(fs::exists(work_ / ("effect_c_" + c.shape + "_pip.cache_key")));
  }
  EXPECT_THAT(lines_, Contains("  pip encode c_rect"));
  lines_.clear();
  // The shape and pause are not set here, yet the card of the first case is reused: the defaults
  // have to give the same key as an explicit "rect" with a pause of 0.0.
  render(clip("c_rect"));
  EXPECT_THAT(lines_, ::testing::ElementsAre("  skip pip encode (cached) c_rect"));

  EffectClip bad = clip("c_bad");
  bad.pip_background = "solid:red";
  EXPECT_THROW(render(bad), domain::rendering::FilterValueError);
  EffectClip zero = clip("c_zero");
  // Trims of 1.0 + 1.0 use up the whole 2.0 s, so no picture is left to encode and the render must
  // throw instead of writing an empty card.
  zero.trim_in = zero.trim_out = 1.0;
  EXPECT_THROW(render(zero), std::runtime_error);
}

// A card is keyed on what its frames are made of: after an edit of any of
// it a render encodes the card again, the same as a first render of the
// edited clip, and a render that changes nothing reuses it. One aspect holds
// many frame sizes, and a project image keeps its name when replaced.
TEST_F(PipCard, AWarmRenderAfterAnEditMatchesAColdOne) {
  // Called before each render, even when the colour stays the same. The "nothing changed" cases
  // thus also show that rewriting the same picture does not force a new encode.
  auto panel = [](const fs::path& work, const char* colour) {
    fs::create_directories(work.parent_path() / "assets");
    must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=64x64",
              "-frames:v", "1", (work.parent_path() / "assets" / "panel.png").string()});
  };
  fs::create_directories(work_);
  EffectClip e = clip("e1");
  e.pip_background = "image:panel.png";
  panel(work_, "red");
  // Seeds the cache with the red panel at 1920x1080, the state the first case is compared with.
  render(e);
  struct Case {
    const char* what;
    std::string resolution;
    const char* colour;  // the panel image from this render on
    bool encoded;
    std::string size;
  };
  // The order matters: each case is judged against what the one before left in work_. The width
  // follows the frame, 422 of 1920 and 280 of 1280, and 280 x 9/16 = 157.5 gives the even height
  // 156.
  const std::vector<Case> cases = {
      {"nothing changed", "1920x1080", "red", false, "422\n236"},
      {"a smaller frame of the same aspect", "1280x720", "red", true, "280\n156"},
      {"the panel image replaced under its name", "1280x720", "blue", true, "280\n156"},
      {"nothing changed again", "1280x720", "blue", false, "280\n156"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    panel(work_, c.colour);
    lines_.clear();
    const fs::path card = render(e, c.resolution);
    EXPECT_THAT(lines_, ::testing::ElementsAre((c.encoded ? "  pip encode " : "  skip pip encode (cached) ") + e.id));
    EXPECT_EQ(probe(card, "v:0", "stream=width,height"), c.size);
    // A new, empty project folder per case, so the comparison render can find no earlier card or
    // key to reuse.
    TempDir cold;
    const fs::path cold_work = cold / "project" / "work";
    fs::create_directories(cold_work);
    panel(cold_work, c.colour);
    const fs::path first = render_talking_head_pip_artifact(e, cold_work, source_, c.resolution, true, {});
    // Compares the encoded video packets, not the files, so container details cannot make equal
    // pictures look different.
    EXPECT_EQ(video_packets_md5(card), video_packets_md5(first));
  }
}

TEST_F(PipCard, KeyedModeFallsBackToCardsWhenMattingCannotRun) {
  fs::create_directories(work_);
  EffectClip e = clip("k1");
  e.avatar_mode = "keyed";
  // No interpreter: a card-mode card in the same call, its key without keyed entries.
  const fs::path card = render(e);
  EXPECT_THAT(lines_, Not(Contains(HasSubstr("matting"))));
  // Kept for comparison: the fallback after a failed matte must produce exactly this key, or the
  // same card would count as two different ones.
  const std::string unkeyed_claim = read_file(work_ / "effect_k1_pip.cache_key");

  // A runner that fails: its temporary matte is removed, the card is unkeyed.
  ScopedOverlay failing("MATTING_ENV_PYTHON", fake_interpreter("echo boom >&2\n: > \"$out\"\nexit 3").string());
  ASSERT_TRUE(matting::available());
  lines_.clear();
  // skip is false because the first render left a matching claim, which would otherwise answer
  // with a cached card before matting was tried.
  render(e, "1920x1080", false);
  EXPECT_THAT(lines_, ::testing::ElementsAre("  matting k1", "  matting failed for k1, falling back to card rendering",
                                             "  pip encode k1"));
  EXPECT_EQ(read_file(work_ / "effect_k1_pip.cache_key"), unkeyed_claim);
  for (const auto& name : work_files()) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  EXPECT_FALSE(fs::exists(work_ / "effect_k1_matte.mov"));
  // Caught by hand because the text matters too: the error carries what the runner wrote to
  // stderr, without the newline that echo adds.
  try {
    matting::matte_person(source_, dir_ / "m.mov", true);
    ADD_FAILURE();
  } catch (const matting::MattingError& err) {
    EXPECT_EQ(std::string(err.what()), "boom");
  }
}

TEST_F(PipCard, KeyedModeUsesAMatteWithAlpha) {
  fs::create_directories(work_);
  // This fake makes a real ProRes 4444 file with an alpha channel. The segment has no
  // transparency, so the alpha is fully opaque: the matte has the right format but cuts nothing
  // out.
  ScopedOverlay writing(
      "MATTING_ENV_PYTHON",
      fake_interpreter("exec ffmpeg -y -loglevel error -i \"$in\" -vf format=yuva444p10le -c:v prores_ks "
                       "-profile:v 4 -pix_fmt yuva444p10le -an \"$out\"")
          .string());
  EffectClip e = clip("k2");
  e.avatar_mode = "keyed";
  const fs::path card = render(e);
  EXPECT_THAT(lines_, ::testing::ElementsAre("  matting k2", "  pip encode k2"));
  EXPECT_THAT(probe(work_ / "effect_k2_matte.mov", "v:0", "stream=pix_fmt"), ::testing::StartsWith("yuva444p"));
  EXPECT_THAT(probe(card, "v:0", "stream=pix_fmt"), ::testing::StartsWith("yuva444p"));
  EffectClip card_mode = e;
  // The matte file is still in the work folder, but card mode must not use it.
  card_mode.avatar_mode = "card";
  lines_.clear();
  render(card_mode);  // the key differs without the matte: encoded again
  EXPECT_THAT(lines_, ::testing::ElementsAre("  pip encode k2"));
  lines_.clear();
  render(e);  // the matte is reused by its own claim, the keyed card re-encoded
  EXPECT_THAT(lines_, ::testing::ElementsAre("  pip encode k2"));
}

TEST_F(PipCard, UnrecordedProvenanceLeavesNoClaimAndForcedRendersReuseThroughTheLease) {
  const std::string project = pipeline_test::make_project({}, "Pip Card");
  // Replaces the fixture's folder with the real one of the project. It has to happen before the
  // first render, because render() reads work_ on each call.
  work_ = server::projects::_project_dir(project) / "work";
  fs::create_directories(work_);
  const EffectClip e = clip("p1");
  render(e, "1920x1080", true, project);
  EXPECT_TRUE(fs::exists(work_ / "effect_p1_pip.cache_key"));
  lines_.clear();
  render(e, "1920x1080", false, project);  // forced, claim matches: the lease's test reuses it
  EXPECT_THAT(lines_, ::testing::ElementsAre("  skip pip encode (cached) p1"));

  EffectClip changed = e;
  // Changes the key, so the next render has to encode and then record provenance again.
  changed.animation_duration = 0.2;
  {
    auto db = server::_get_conn();
    // Makes the insert of the provenance row fail inside SQLite while the encode itself works. The
    // trigger sits in the database shared by the whole process, so it is dropped right after the
    // render.
    db.execute("CREATE TRIGGER refuse_provenance BEFORE INSERT ON render_artifact_provenance "
               "BEGIN SELECT RAISE(ABORT, 'provenance refused'); END");
  }
  lines_.clear();
  render(changed, "1920x1080", true, project);
  {
    auto db = server::_get_conn();
    db.execute("DROP TRIGGER refuse_provenance");
  }
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_THAT(lines_[1], HasSubstr("  [render-cache] could not record PIP provenance for p1: "));
  EXPECT_TRUE(fs::exists(work_ / "effect_p1_pip.mov"));
  // The first render had left a claim under this name. It must be gone as well, since it would
  // describe the earlier card and not the one now on disk.
  EXPECT_FALSE(fs::exists(work_ / "effect_p1_pip.cache_key"));
}

}  // namespace
}  // namespace marketing
