// Take histories and the render archive on a real store database, real
// files and ffprobe.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/env_testing.h"
#include "base/files.h"
#include "server/projects.h"
#include "server/render_history.h"
#include "server/take_histories.h"
#include "store_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace server::projects;
namespace archive = server::render_history;
using nlohmann::json;

// Gives each test a new project and a work folder inside it. Tests put their artifacts there and
// pass them to the recorders, which keep their own copies elsewhere in the project.
class TakeHistories : public store_test::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up empties the projects table, so it must run before the project is created.
    StoreTest::SetUp();
    server::models::CreateProjectRequest req;
    req.name = "Takes";
    project = create_project(req).meta.id;
    work = _project_dir(project) / "work";
    fs::create_directories(work);
  }
  // The video is encoded on first use and then shared by the tests in this process, since running
  // ffmpeg each time would be slow. Tests must treat it as read-only; one that changed or removed
  // it would break those that follow.
  static const fs::path& clip() {
    static const fs::path path = store_test::make_video(store_test::data_root() / "fixtures" / "clip.mp4");
    return path;
  }
  // Binary mode keeps the bytes as given. The temporary stream closes at the end of its statement,
  // so the file is complete when the path is returned.
  fs::path write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string project;
  fs::path work;
};

TEST_F(TakeHistories, MissingArtifactRecordsNothing) {
  EXPECT_FALSE(record_scene_render(project, "s1", work / "nope.mp4"));
  EXPECT_FALSE(record_effect_render(project, "e1", work / "nope.mov"));
  EXPECT_FALSE(record_pip_render(project, "p1", work / "nope.mov"));
  EXPECT_FALSE(record_audio_render(project, "t1", work / "nope.wav"));
  // A refused take must not even create the history folder, so a failed render leaves no trace on
  // disk.
  EXPECT_FALSE(fs::exists(_project_dir(project) / HISTORY_DIRNAME));
  EXPECT_TRUE(list_scene_render_history(project, "s1").empty());
}

TEST_F(TakeHistories, OwnerNamesAreOnePlainFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"intro/scene 1", "intro_scene_1"}, {"a..b-c_d", "a..b-c_d"}, {"../../x", ".._.._x"},
      {"é ü", "_"}, {std::string(100, 'a'), std::string(80, 'a')}, {"", "_"}, {".", "_"}, {"..", "_"}};
  // A run of characters outside the kept set becomes one underscore, so "é ü" gives a single "_".
  // Names are cut at 80 characters. An empty name, "." and ".." also become "_", because they
  // would otherwise point at the parent folder or above it.
  for (const auto& [id, name] : cases) EXPECT_EQ(history_owner_name(id), name) << id;
  auto take = record_scene_render(project, "intro/scene 1", clip());
  ASSERT_TRUE(take);
  EXPECT_EQ(fs::path((*take)["file_path"].get<std::string>()).parent_path(),
            _project_dir(project) / "history" / "scene" / "intro_scene_1");
}

TEST_F(TakeHistories, SceneTakesCarryMasterTrimsAndArePrunedWithTheirFiles) {
  auto master = write(work / "segment.master.mkv", "master bytes");
  // The last two arguments are the trims. The negative trim_in is raised to 0.0, while 0.25 is
  // kept as trim_out.
  auto first = record_scene_render(project, "s1", clip(), master, "render", std::nullopt, -1.0, 0.25);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["trim_in"], 0.0);
  EXPECT_EQ((*first)["trim_out"], 0.25);
  EXPECT_EQ((*first)["available"], true);
  // The clip has ten frames a second, so the tolerance allows the container to be about one frame
  // longer or shorter than 0.5 s.
  EXPECT_NEAR((*first)["duration_sec"].get<double>(), 0.5, 0.11);
  std::string first_id = (*first)["id"];
  fs::path video = (*first)["file_path"].get<std::string>();
  fs::path kept_master = (*first)["master_path"].get<std::string>();
  EXPECT_EQ(kept_master.filename(), first_id + ".master.mkv");
  // No row mentions this preview. It belongs to the take by its file name, which begins with the
  // take's id, and it has to be pruned along with it.
  auto preview = write(video.parent_path() / (first_id + ".trim-0.5-1.mp4"), "preview");
  std::vector<std::string> keys;
  // The keys are collected in iteration order, so the comparison fixes the order of the fields as
  // well as their names.
  for (auto it = first->begin(); it != first->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "scene_id", "created_at", "file_path",
                                            "master_path", "source", "render_id", "duration_sec", "label",
                                            "trim_in", "trim_out", "available"}));

  // With the first take this makes one more than the cap, so exactly the oldest has to go,
  // together with its video, master and preview.
  for (int i = 0; i < SCENE_HISTORY_CAP; ++i) ASSERT_TRUE(record_scene_render(project, "s1", clip()));
  auto takes = list_scene_render_history(project, "s1");
  ASSERT_EQ(takes.size(), static_cast<size_t>(SCENE_HISTORY_CAP));
  EXPECT_FALSE(get_scene_render(project, "s1", first_id));
  EXPECT_FALSE(fs::exists(video));
  EXPECT_FALSE(fs::exists(kept_master));
  EXPECT_FALSE(fs::exists(preview));
}

TEST_F(TakeHistories, LabelsAndDeletes) {
  auto take = record_effect_render(project, "e1", clip());
  ASSERT_TRUE(take);
  std::string id = (*take)["id"];
  EXPECT_EQ((*set_effect_render_label(project, "e1", id, "Best"))["label"], "Best");
  // An empty label clears the old one and reads back as null, not as an empty text.
  EXPECT_TRUE((*set_effect_render_label(project, "e1", id, ""))["label"].is_null());
  EXPECT_FALSE(set_effect_render_label(project, "e1", "ffffffff", "x"));
  fs::path file = (*take)["file_path"].get<std::string>();
  delete_effect_render(project, "e1", "ffffffff");  // unknown: nothing changes
  EXPECT_TRUE(fs::exists(file));
  // A take whose file has vanished stays in the list, marked as not available, and can still be
  // deleted.
  fs::remove(file);
  EXPECT_EQ(list_effect_render_history(project, "e1").front()["available"], false);
  delete_effect_render(project, "e1", id);
  EXPECT_TRUE(list_effect_render_history(project, "e1").empty());
}

TEST_F(TakeHistories, PipActiveFlagFollowsNewAndRestoredTakes) {
  auto speech = write(work / "p1" / "speech.wav", "older speech");
  PipTakeFiles files;
  files.audio = speech;
  files.voice = "narrator";
  // The older take brings its own speech file and voice. The newer one has neither, so the checks
  // below can tell which take's data they see.
  auto older = record_pip_render(project, "p1", clip(), files);
  auto newer = record_pip_render(project, "p1", clip());
  ASSERT_TRUE(older && newer);
  auto takes = list_pip_render_history(project, "p1");
  ASSERT_EQ(takes.size(), 2u);
  // The list has the newest take first, and recording a take makes it the active one in place of
  // the previous one.
  EXPECT_EQ(takes[0]["id"], (*newer)["id"]);
  EXPECT_EQ(takes[0]["active"], true);
  EXPECT_EQ(takes[1]["active"], false);
  EXPECT_EQ(takes[1]["voice"], "narrator");

  // This preview was made for the take in use before the restore. Left in place, it would show a
  // picture that no longer matches the restored take.
  write(work / "effect_p1_preview.mp4", "stale preview");
  auto restored = restore_pip_render(project, "p1", (*older)["id"]);
  ASSERT_TRUE(restored);
  EXPECT_EQ((*restored)["active"], true);
  // Restoring copies the take's video back to the working file of the effect. Its speech returns
  // as audio.wav in the effect's own folder, whatever name it was recorded under.
  EXPECT_EQ(*base::read_text(work / "effect_p1_pip.mp4"), *base::read_text(clip()));
  EXPECT_EQ(*base::read_text(work / "p1" / "audio.wav"), "older speech");
  EXPECT_FALSE(fs::exists(work / "effect_p1_preview.mp4"));
  // The flag moves over to the restored take, so the newer one loses it.
  EXPECT_EQ((*get_pip_render(project, "p1", (*newer)["id"]))["active"], false);

  delete_pip_render(project, "p1", (*older)["id"]);
  // Deleting the active take does not promote another one; the effect is left without an active
  // take.
  for (const auto& take : list_pip_render_history(project, "p1")) EXPECT_EQ(take["active"], false);

  // A row alone is not enough to restore from. When the file is missing, the answer is the same as
  // for an unknown id.
  fs::remove((*newer)["file_path"].get<std::string>());
  EXPECT_FALSE(restore_pip_render(project, "p1", (*newer)["id"]));
  EXPECT_FALSE(restore_pip_render(project, "p1", "ffffffff"));
}

TEST_F(TakeHistories, AudioTakesMigrateFromTheLegacyFolderAndFillDurationsLazily) {
  // An older layout: the take's file under "audio-history", its row pointing there.
  auto legacy_file = _project_dir(project) / "audio-history" / "music" / "deep" / "old.wav";
  store_test::make_audio(legacy_file, "1");
  {
    // The row is inserted by hand with a provenance that is not JSON and no duration. The block
    // closes this connection before the recorder opens its own.
    auto db = server::_get_conn();
    db.execute("INSERT INTO audio_render_history (id, project_id, track_id, created_at, file_path, provenance) "
               "VALUES ('0ld0ld00', ?, 'music', 't', ?, 'not json')",
               {project, legacy_file.string()});
  }
  auto unprobeable = write(work / "broken.wav", "not audio");
  // Recording a new take is what triggers the move out of the old folder. The file cannot be
  // probed, yet the take is kept, with its duration left null.
  auto fresh = record_audio_render(project, "music", unprobeable);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)["duration_sec"].is_null());
  EXPECT_FALSE(fs::exists(_project_dir(project) / "audio-history"));

  auto takes = list_audio_render_history(project, "music");
  ASSERT_EQ(takes.size(), 2u);
  EXPECT_TRUE(takes[0]["duration_sec"].is_null());
  // Unreadable provenance reads as an empty object, so one bad row does not stop the listing.
  EXPECT_EQ(takes[1]["provenance"], json::object());
  // The old row had no length, so listing it probes the file. The final query shows that the
  // result is also written back to the row, which spares later listings the probe.
  EXPECT_NEAR(takes[1]["duration_sec"].get<double>(), 1.0, 0.01);
  fs::path moved = takes[1]["file_path"].get<std::string>();
  // The file keeps its name but loses the "deep" subfolder, and the row now points at the new
  // place.
  EXPECT_EQ(moved, history_owner_dir(project, "audio", "music") / "old.wav");
  EXPECT_TRUE(fs::exists(moved));
  auto db = server::_get_conn();
  EXPECT_NEAR(*db.query_one("SELECT duration_sec FROM audio_render_history WHERE id = '0ld0ld00'")->real("duration_sec"),
              1.0, 0.01);
}

TEST_F(TakeHistories, AudioCapKeepsFiftyTakes) {
  auto wav = write(work / "music.wav", "pcm");
  auto first = record_audio_render(project, "music", wav, "render", std::nullopt, 1.0);
  // One take was recorded before the loop, so the total is one over the cap and the first take's
  // file must be gone.
  for (int i = 0; i < AUDIO_HISTORY_CAP; ++i) record_audio_render(project, "music", wav, "render", std::nullopt, 1.0);
  EXPECT_EQ(list_audio_render_history(project, "music").size(), static_cast<size_t>(AUDIO_HISTORY_CAP));
  EXPECT_FALSE(fs::exists((*first)["file_path"].get<std::string>()));
}

TEST_F(TakeHistories, ProvenanceAttachesOnlyToTheFileItWasMadeFor) {
  record_generated_audio_provenance(project, "music", "/work/a.wav", {{"seed", 1}});
  record_generated_audio_provenance(project, "music", "/work/b.wav", {{"seed", 2}});  // the newest wins
  // Asking for a file that does not match returns nothing and also consumes nothing: the entry for
  // b.wav is still there on the next line.
  EXPECT_EQ(take_generated_audio_provenance(project, "music", "/work/a.wav"), json::object());
  EXPECT_EQ(take_generated_audio_provenance(project, "music", "/work/b.wav"), (json{{"seed", 2}}));
  EXPECT_EQ(take_generated_audio_provenance(project, "music", "/work/b.wav"), json::object());  // consumed

  auto artifact = write(work / "music.wav", "same bytes");
  auto other = write(work / "other.wav", "other bytes");
  // Two takes made from the same artifact both match, so the backfill cannot tell which one is
  // meant and changes neither.
  auto twin_a = record_audio_render(project, "music", artifact, "render", std::nullopt, 1.0);
  auto twin_b = record_audio_render(project, "music", artifact, "render", std::nullopt, 1.0);
  EXPECT_FALSE(backfill_audio_render_provenance(project, "music", artifact, {{"seed", 3}}));  // ambiguous
  record_audio_render(project, "other", artifact, "render", std::nullopt, 1.0);
  record_audio_render(project, "other", other, "render", std::nullopt, 1.0);
  // On this track one of the two takes came from the artifact. The backfill returns its id, which
  // is the second in the list because the take of the other file is newer.
  auto id = backfill_audio_render_provenance(project, "other", artifact, {{"seed", 4}});
  ASSERT_TRUE(id);
  EXPECT_FALSE(backfill_audio_render_provenance(project, "other", artifact, {{"seed", 5}}));  // already set
  auto takes = list_audio_render_history(project, "other");
  EXPECT_EQ(takes[1]["id"], *id);
  EXPECT_EQ(takes[1]["provenance"], (json{{"seed", 4}}));
}

// ---- The render archive ----

class RenderArchive : public TakeHistories {
 protected:
  // Copies the clip to a delivery folder of this project, so a test can put a master beside it
  // without touching the shared fixture. Overwriting lets one test call this more than once.
  fs::path delivered() {
    auto folder = _project_dir(project) / "renders" / "youtube";
    fs::create_directories(folder);
    fs::copy_file(clip(), folder / "clip.mp4", fs::copy_options::overwrite_existing);
    return folder / "clip.mp4";
  }
};

TEST_F(RenderArchive, ArchivesOnceAndReusesAnIdenticalRender) {
  auto video = delivered();
  // No master is named in the inputs. The file beside the video with the same stem and
  // ".master.mkv" is picked up by itself, as has_master shows below.
  fs::copy_file(clip(), video.parent_path() / "clip.master.mkv");
  auto srt = write(work / "clip.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n");
  archive::ArchiveInputs inputs;
  inputs.captions = srt;
  // A thumbnail that cannot be decoded does not stop the archiving; the entry is just left without
  // one.
  inputs.thumbnail = write(work / "thumbnail.jpg", "not an image");
  inputs.render_profile = "youtube";
  auto record = archive::archive_render(project, video, inputs);
  ASSERT_TRUE(record);
  EXPECT_TRUE(archive::is_render_id(record->id)) << record->id;
  EXPECT_TRUE(record->has_captions);
  EXPECT_TRUE(record->has_master);
  // The clip is 64x64, so this resolution is not measured from the archived video.
  EXPECT_EQ(record->resolution, "1920x1080");
  EXPECT_EQ(record->scene_count, 0);
  EXPECT_TRUE(archive::render_video_path(project, record->id));
  EXPECT_TRUE(archive::render_master_path(project, record->id));
  EXPECT_TRUE(archive::render_captions_path(project, record->id));
  EXPECT_FALSE(archive::render_thumb_path(project, record->id));  // did not decode

  // The same video with the same inputs returns the existing entry, and the count at the end shows
  // that no further one was made.
  auto again = archive::archive_render(project, video, inputs);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, record->id);
  inputs.render_profile = std::nullopt;  // another profile is another render
  auto other = archive::archive_render(project, video, inputs);
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, record->id);
  // Back on the first profile, these inputs would match the first entry again. The flag skips that
  // reuse, which gives the third entry.
  inputs.force_new_take = true;
  inputs.render_profile = "youtube";
  auto forced = archive::archive_render(project, video, inputs);
  ASSERT_TRUE(forced);
  EXPECT_NE(forced->id, record->id);
  EXPECT_EQ(archive::list_renders(project).size(), 3u);
}

TEST_F(RenderArchive, AnArchiveAndAFailureInOneSecondGetTwoIds) {
  // The clock stands still, so ids built from the time collide for certain. Failures and finished
  // renders draw from the same ids, and the later ones get "-1" and "-2".
  base::env::testing::ScopedClock clock([] { return 1.7e9; });
  auto failed = archive::record_render_failure(project, "boom");
  auto done = archive::archive_render(project, delivered());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->id, failed.id + "-1");
  auto again = archive::record_render_failure(project, "boom again");
  EXPECT_EQ(again.id, failed.id + "-2");
  EXPECT_EQ(archive::list_renders(project).size(), 3u);
  EXPECT_TRUE(archive::render_video_path(project, done->id));
}

TEST_F(RenderArchive, UnfitOutputsAreNotArchived) {
  auto broken = write(work / "broken.mp4", "not a video");
  EXPECT_FALSE(archive::archive_render(project, broken));
  auto video = delivered();
  archive::ArchiveInputs inputs;
  inputs.master = write(work / "bad.master.mkv", "not a master");
  // The video itself is fit, but a master that was named and cannot be read makes the whole
  // archive call fail. Nothing is listed afterwards, so no half-made entry remains.
  EXPECT_FALSE(archive::archive_render(project, video, inputs));
  EXPECT_TRUE(archive::list_renders(project).empty());
}

TEST_F(RenderArchive, FailuresApprovalLabelsAndDeletes) {
  auto failed = archive::record_render_failure(project, "Cancelled by user", "cancelled");
  auto second = archive::record_render_failure(project, "boom");
  // Both failures may fall in the same second, so the second id can carry a numeric suffix and
  // must still count as a valid render id.
  EXPECT_NE(failed.id, second.id);
  EXPECT_TRUE(archive::is_render_id(second.id)) << second.id;
  auto read = archive::get_render(project, failed.id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, "cancelled");
  EXPECT_EQ(read->error, "Cancelled by user");
  EXPECT_FALSE(read->has_master);

  auto approved = archive::set_approved(project, failed.id, true, "looks right");
  ASSERT_TRUE(approved && approved->approved_at);
  // Withdrawing the approval clears both the time and the reason, so the old reason does not
  // linger on an unapproved render.
  auto unapproved = archive::set_approved(project, failed.id, false);
  EXPECT_FALSE(unapproved->approved_at);
  EXPECT_FALSE(unapproved->approval_reason);
  EXPECT_EQ(archive::set_label(project, failed.id, "keep")->label, "keep");
  EXPECT_FALSE(archive::set_label(project, failed.id, "")->label);

  // Only ids of the archive's form name an entry: never a delivery folder or "..".
  for (std::string id : {"..", "youtube", "", "2026121-101010", "20261214-101010-x"}) {
    // The last two ids come close to the right form: one has seven date digits instead of eight,
    // the other a suffix that is not a number. Reading, deleting and labelling must all turn them
    // down.
    EXPECT_FALSE(archive::get_render(project, id)) << id;
    EXPECT_FALSE(archive::render_video_path(project, id)) << id;
    EXPECT_FALSE(archive::delete_render(project, id)) << id;
    EXPECT_FALSE(archive::set_label(project, id, "x")) << id;
  }
  auto delivery = delivered();
  EXPECT_TRUE(fs::exists(delivery));

  EXPECT_TRUE(archive::delete_render(project, failed.id));
  EXPECT_FALSE(archive::delete_render(project, failed.id));
  // This folder has a valid name but no row. Deleting it still removes the files and reports
  // success, so leftovers of a failed copy can be cleared by id.
  auto orphan = _project_dir(project) / "renders" / "20200101-000000";
  write(orphan / "video.mp4", "left by a failed copy");
  EXPECT_TRUE(archive::delete_render(project, "20200101-000000"));
  EXPECT_FALSE(fs::exists(orphan));
}

}  // namespace
