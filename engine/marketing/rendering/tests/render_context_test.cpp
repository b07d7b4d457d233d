/*
 * Pins how a render context maps a project folder and an optional profile to a work folder and
 * back, and which talking head file is preferred. The context tests compare paths without creating
 * any folder, while the last test needs real files because their presence decides the answer.
 */
#include "marketing/rendering/render_context.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/record.h"

namespace marketing::rendering {
namespace {

TEST(RenderContext, ForProjectPicksTheWorkFolder) {
  const fs::path project = "/data/quorvane-projects/p1";
  struct Case {
    std::optional<std::string> profile;
    const char* folder;
  };
  // No profile, an empty one and "hd_1080p" share the plain folder; the others get "work-" plus
  // their name. The profile is handed back as given, so "" does not turn into absent.
  const Case cases[] = {
      {std::nullopt, "work"},
      {"", "work"},
      {"hd_1080p", "work"},
      {"reels_9x16", "work-reels_9x16"},
      {"feed_1x1", "work-feed_1x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.value_or("<absent>"));
    auto ctx = RenderContext::for_project(project, c.profile);
    EXPECT_EQ(ctx.project_dir(), project);
    EXPECT_EQ(ctx.profile(), c.profile);
    EXPECT_EQ(ctx.work_dir(), project / c.folder);
    EXPECT_EQ(ctx.shared_work_dir(), project / "work");
  }
}

TEST(RenderContext, ForProjectKeepsTheProfileFolderInsideTheProject) {
  for (const char* profile : {"../x", "a/b", "x\\y", "bad\nid"}) {
    SCOPED_TRACE(profile);
    EXPECT_THROW(RenderContext::for_project("/data/p1", std::string(profile)), base::ValueError);
  }
}

TEST(RenderContext, ForWorkReadsTheFolderName) {
  struct Case {
    const char* work;
    const char* project;
    std::optional<std::string> profile;
  };
  // The "work-" prefix is cut off to get the profile, and a name without it, like "scratch", is
  // taken whole. A trailing slash must not make the profile empty.
  const Case cases[] = {
      {"/data/p1/work", "/data/p1", std::nullopt},
      {"/data/p1/work-feed_1x1", "/data/p1", "feed_1x1"},
      {"/data/p1/scratch", "/data/p1", "scratch"},
      {"/data/p1/work-reels_9x16/", "/data/p1", "reels_9x16"},
      {"rel/p2/work", "rel/p2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.work);
    auto ctx = RenderContext::for_work(c.work);
    EXPECT_EQ(ctx.project_dir(), fs::path(c.project));
    EXPECT_EQ(ctx.profile(), c.profile);
    EXPECT_EQ(ctx.work_dir(), fs::path(c.work));
    EXPECT_EQ(ctx.shared_work_dir(), fs::path(c.project) / "work");
    EXPECT_EQ(_shared_talking_head_dir(c.work), fs::path(c.project) / "work");
  }
  // A context made from its own work folder names the same places.
  auto made = RenderContext::for_project("/data/p1", "youtube_4k");
  // This needs a profile with a folder of its own: "hd_1080p" lives in plain "work", which reads
  // back as no profile.
  EXPECT_EQ(RenderContext::for_work(made.work_dir()), made);
}

TEST(TalkingHeadMaster, PrefersTheEditReadyCompanion) {
  std::string tmpl = (fs::temp_directory_path() / "th-master-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs a writable buffer.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const fs::path segment = dir / "segment.mp4";
  std::ofstream(segment) << "mp4";
  // The same call is made before and after the companion file appears, so only its presence can
  // change the answer.
  EXPECT_EQ(_talking_head_master(segment), segment);
  std::ofstream(dir / "segment.master.mkv") << "mkv";
  EXPECT_EQ(_talking_head_master(segment), dir / "segment.master.mkv");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace marketing::rendering
