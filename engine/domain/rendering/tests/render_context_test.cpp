#include "domain/rendering/render_context.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <vector>
#include <thread>

#include "base/record.h"
#include "domain/rendering/render_lock.h"
#include "support/temp_dir.h"
#include "support/load_wait.h"

namespace domain::rendering {
namespace {

TEST(RenderContext, ForProjectPicksTheWorkFolder) {
  const fs::path project = "/data/quorvane-projects/p1";
  struct Case {
    std::optional<std::string> profile;
    const char* folder;
  };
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
    // Where its talking heads go; nullptr: the project's shared folder.
    const char* heads = nullptr;
  };
  const Case cases[] = {
      {"/data/p1/work", "/data/p1", std::nullopt},
      // A scene preview, which may run beside a render, keeps to its folder.
      {"/data/p1/preview", "/data/p1", "preview", "/data/p1/preview"},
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
    EXPECT_EQ(_shared_talking_head_dir(c.work), c.heads ? fs::path(c.heads) : fs::path(c.project) / "work");
  }
  // A context made from its own work folder names the same places.
  auto made = RenderContext::for_project("/data/p1", "youtube_4k");
  EXPECT_EQ(RenderContext::for_work(made.work_dir()), made);
}

TEST(TalkingHeadMaster, PrefersTheEditReadyCompanion) {
  std::string tmpl = (fs::temp_directory_path() / "th-master-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const fs::path segment = dir / "segment.mp4";
  std::ofstream(segment) << "mp4";
  EXPECT_EQ(_talking_head_master(segment), segment);
  std::ofstream(dir / "segment.master.mkv") << "mkv";
  EXPECT_EQ(_talking_head_master(segment), dir / "segment.master.mkv");
  fs::remove_all(dir);
}

// A second render of a project, by the engine or by hand, waits for the one
// that holds the project, and is told that it waits.
TEST(ProjectRenderLock, ASecondRenderOfTheProjectWaitsForTheFirst) {
  qtest::TempDir project;
  std::optional<ProjectRenderLock> first(std::in_place, project.path());
  std::atomic<bool> waiting{false}, holding{false};
  std::thread second([&] {
    ProjectRenderLock lock(project.path(), [&] { waiting = true; });
    holding = true;
  });
  EXPECT_TRUE(qtest::eventually([&] { return waiting.load(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(holding.load());
  first.reset();
  second.join();
  EXPECT_TRUE(holding.load());
  // Free again: taken at once, without a word.
  bool told = false;
  ProjectRenderLock third(project.path(), [&] { told = true; });
  EXPECT_FALSE(told);
  EXPECT_THROW(ProjectRenderLock(project.path() / "missing"), std::system_error);
}

// A join or a sentence-by-sentence speech killed half-way leaves its scratch
// folder, the joined picture in it, beside the temporaries of its files;
// folders that only look alike stay.
TEST(ProjectRenderLock, StaleWorkIsTemporariesAndScratchFolders) {
  qtest::TempDir dir;
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::vector<std::pair<std::string, bool>> folders = {
      {"..assembled.master.tmp-" + hex32 + ".assemble-Ab12Cd", true},
      {".final.assemble-x9Y8z7", true},
      {".sentences-Q1w2E3", true},
      {"clips.assemble-Ab12Cd", false},  // not hidden
      {".assemble-Ab12Cd", false},       // no output before it
      {".sentences-notes", false},       // not six characters
      {".sentences-Q1w2E", false},
      {"join_pieces", false},
  };
  const fs::path work = dir.path() / "work";
  for (const auto& [name, scratch] : folders) {
    EXPECT_EQ(is_scratch_folder_name(name), scratch) << name;
    fs::create_directories(work / "s1" / name);
    std::ofstream(work / "s1" / name / "concat.mkv") << "picture";
  }
  std::ofstream(work / "s1" / "join_pieces" / (".piece.tmp-" + hex32 + ".mp4")) << "half";
  std::ofstream(work / "s1" / "segment.mp4") << "whole";
  const auto removed = remove_stale_work(work);
  EXPECT_EQ(removed.size(), 4u);
  for (const auto& [name, scratch] : folders) EXPECT_NE(fs::exists(work / "s1" / name), scratch) << name;
  EXPECT_FALSE(fs::exists(work / "s1" / "join_pieces" / (".piece.tmp-" + hex32 + ".mp4")));
  EXPECT_TRUE(fs::exists(work / "s1" / "join_pieces" / "concat.mkv"));
  EXPECT_TRUE(fs::exists(work / "s1" / "segment.mp4"));

  // Not recursive: the folder itself only.
  fs::create_directories(work / "s1" / ".sentences-Q1w2E3");
  fs::create_directories(work / ".sentences-Z9x8C7");
  remove_stale_work(work, /*recursive=*/false);
  EXPECT_TRUE(fs::exists(work / "s1" / ".sentences-Q1w2E3"));
  EXPECT_FALSE(fs::exists(work / ".sentences-Z9x8C7"));
}

}  // namespace
}  // namespace domain::rendering
