/*
 * Runs lifecycle scripts for real and checks how their output, exit codes and time limits come
 * back, then checks which renders are given scripts at all. run_hook folds one run into a value
 * holding the printed text, the error message and the elapsed time. The last test works on a
 * stored project with a title card and a demo scene, and its order matters: the first checks need
 * an empty work folder, and the later ones need the segment and claim written in between.
 */
#include "marketing/demo_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "marketing/project_loader.h"
#include "marketing/scene_keys.h"
#include "pipeline_store.h"
#include "support/temp_dir.h"

namespace marketing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// An empty error means the script ended without an exception.
struct HookRun {
  std::string output;
  std::string error;
  double seconds = 0;
};

// Catches the failure inside the capture, so the output printed before it is kept and the capture
// is always closed. Exceptions not derived from std::exception are not expected here.
HookRun run_hook(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(600)) {
  HookRun run;
  const auto start = Clock::now();
  ::testing::internal::CaptureStdout();
  try {
    _run_setup_script(script, limit);
  } catch (const std::exception& e) {
    run.error = e.what();
  }
  run.output = ::testing::internal::GetCapturedStdout();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

TEST(DemoHooks, SetupScriptsRunInlineAndFailWithTheirCause) {
  // Stderr lines get the same prefix as stdout lines, and the spaces around " to stderr " survive.
  const HookRun ok = run_hook("#!/bin/bash\necho seeded\n\necho ' to stderr ' >&2\n");
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.output,
            "  [setup] running project setup: database setup script\n  [setup] seeded\n  [setup]  to stderr \n");

  // There is no shebang: an opening "set -e" is enough for the text to count as an inline script.
  const HookRun failed = run_hook("set -e\necho before; exit 3\n");
  EXPECT_EQ(failed.error,
            "setup script exited 3 \u2014 aborting render (Zembrit likely never became healthy; see output above)");
  EXPECT_THAT(failed.output, HasSubstr("  [setup] before\n"));

  // A path, a bare command and blank text are passed over with a notice and no error, so none of
  // them aborts a render.
  for (const char* text : {"scripts/setup.sh", "echo one line", "   "}) {
    const HookRun skipped = run_hook(text);
    EXPECT_EQ(skipped.error, "") << text;
    EXPECT_EQ(skipped.output, "  [setup] expected inline database script, skipping non-inline lifecycle hook\n")
        << text;
  }
  // Spaces before the opening "set" do not stop the text from being recognised.
  EXPECT_EQ(run_hook("  set -eu; echo ran").output,
            "  [setup] running project setup: database setup script\n  [setup] ran\n");
}

TEST(DemoHooks, BashExitingEndsTheHookEvenWithABackgroundChild) {
  // The background child inherits the script's output and would hold it open for 30 seconds. The
  // hook has to end with bash itself and not wait for the output to close.
  const HookRun run = run_hook("#!/bin/bash\n(sleep 30) &\necho started\n");
  EXPECT_EQ(run.error, "");
  EXPECT_THAT(run.output, HasSubstr("  [setup] started\n"));
  EXPECT_LT(run.seconds, 10.0);

  const HookRun stuck = run_hook("#!/bin/bash\nsleep 60\n", std::chrono::seconds(1));
  EXPECT_EQ(stuck.error, "setup script timed out after 1 seconds");
  EXPECT_LT(stuck.seconds, 10.0);
}

void set_scripts(const std::string& id, const std::string& setup, const std::string& teardown) {
  auto db = server::projects::db_conn();
  db.execute("UPDATE projects SET setup_script = ?, teardown_script = ? WHERE id = ?", {setup, teardown, id});
}

TEST(DemoHooks, ScriptsOnlyForARenderThatWillCapture) {
  const auto id = pipeline_test::make_project();
  pipeline_test::write_column(id, "scenes", R"([
    {"type": "title_card", "id": "intro", "product": "Q", "tagline": "T", "duration": 1},
    {"type": "demo", "id": "d1", "choreography": {"steps": []}, "duration": 3}
  ])"_json);
  set_scripts(id, "#!/bin/bash\necho up", "#!/bin/bash\necho down");
  qtest::TempDir work("q-demo-hooks-");
  const std::string ref = "project:" + id;

  auto all = _demo_lifecycle_scripts(ref, std::nullopt, std::nullopt, work.path(), std::nullopt, false);
  EXPECT_EQ(all.setup.value_or(""), "#!/bin/bash\necho up");
  EXPECT_EQ(all.teardown.value_or(""), "#!/bin/bash\necho down");
  // Naming only the title card leaves nothing to capture, so there are no scripts; with d1 as the
  // second name the demo scene is back in.
  EXPECT_FALSE(_demo_lifecycle_scripts(ref, std::string("intro"), std::nullopt, work.path(), std::nullopt, false).setup);
  EXPECT_TRUE(_demo_lifecycle_scripts(ref, std::string("intro"), std::string("d1"), work.path(), std::nullopt, false).setup);
  // An unknown project simply has no scripts, whereas a reference without the "project:" prefix is
  // an error.
  EXPECT_FALSE(_demo_lifecycle_scripts("project:no-such", std::nullopt, std::nullopt, work.path(), std::nullopt, false).setup);
  EXPECT_THROW(_demo_lifecycle_scripts(id, std::nullopt, std::nullopt, work.path(), std::nullopt, false),
               base::ValueError);

  // The demo scene cached in the render's work folder: no capture, no hooks,
  // unless the render is forced.
  const auto model = load_project_script(id);
  // Points into the loaded model's scenes, so the model must outlive it.
  const DemoScene* demo = nullptr;
  for (const auto& record : model.scenes)
    if (const auto* d = std::get_if<DemoScene>(&record)) demo = d;
  ASSERT_NE(demo, nullptr);
  // The word "segment" is no video; for this check the file only has to exist beside a matching
  // key.
  pipeline_test::write_file(work.path() / "d1" / "segment.mp4", "segment");
  // The claim must equal the key the lookup computes, so the accent comes from the same loaded
  // project.
  pipeline_test::write_file(work.path() / "d1" / ".cache_key", _demo_cache_key(*demo, model.caption_accent));
  EXPECT_FALSE(_demo_lifecycle_scripts(ref, std::nullopt, std::nullopt, work.path(), std::nullopt, false).setup);
  EXPECT_TRUE(_demo_lifecycle_scripts(ref, std::nullopt, std::nullopt, work.path(), std::nullopt, true).setup);
  // Another resolution is another key.
  EXPECT_TRUE(_demo_lifecycle_scripts(ref, std::nullopt, std::nullopt, work.path(), std::string("1080x1920"), false).setup);
}

}  // namespace
}  // namespace marketing
