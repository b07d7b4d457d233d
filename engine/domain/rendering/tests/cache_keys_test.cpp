/*
 * Checks the cache from key to published file: the text and digest of a key, the claim files that
 * hold it, the decision whether an artifact may be reused, and the steps that put a finished file
 * under its final name. The tests share one idea: an artifact counts only when it has bytes and a
 * claim beside it holds the expected key. Failures are therefore provoked at each step, by empty
 * results, throwing renders, blocked claims and a killed process, and the folder is inspected
 * afterwards for what was left.
 */
#include "domain/rendering/cache_keys.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "domain/rendering/cache_kinds.h"
#include "domain/rendering/publication.h"
#include "domain/rendering/tests/media_fixtures.h"

namespace domain::rendering {
namespace {

using nlohmann::json;
using testing::TempDir;

using testing::read_file;
using testing::write_file;

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  // Directory order is unspecified, so the names are sorted to compare with a fixed list. Hidden
  // names are included, which is what brings forgotten temporaries to light.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CacheKey, TextAndDigestMatchPythonsSortedDumps) {
  struct Case {
    const char* inputs;  // JSON text
    CacheVersions versions;
    const char* text;
    const char* key;  // "" where only the text was checked against Python
  };
  const Case cases[] = {
      // Key order never matters; a kind at version 1 gains "_cache_v".
      {R"({"kind": "title_card", "b": 1, "a": [1, 2]})", CACHE_VERSIONS,
       R"({"_cache_v": 1, "a": [1, 2], "b": 1, "kind": "title_card"})",
       "a6d1c504d85c0205df2bc267e102e2adea831a6549d18327d52e94cb1baf3746"},
      {R"({"a": [1, 2], "kind": "title_card", "b": 1})", CACHE_VERSIONS,
       R"({"_cache_v": 1, "a": [1, 2], "b": 1, "kind": "title_card"})",
       "a6d1c504d85c0205df2bc267e102e2adea831a6549d18327d52e94cb1baf3746"},
      // Non-ASCII text is escaped, above the basic plane as a surrogate pair.
      {"{\"kind\": \"x\", \"caption\": \"\xC3\xA9 \xF0\x9F\x8E\xAC\"}", {},
       R"({"caption": "\u00e9 \ud83c\udfac", "kind": "x"})", ""},
      {"{\"kind\": \"screen\", \"caption\": \"\xC3\xA9 \xF0\x9F\x8E\xAC\"}", {{"screen", 0}},
       R"({"caption": "\u00e9 \ud83c\udfac", "kind": "screen"})",
       "400b3524fa801800fbcdc3b5b7dbaf7e1e8ca4fed62919f8ea5917fc638e7739"},
      // An int and a whole float are different inputs.
      {R"({"kind": "blank_scene", "duration": 5})", CACHE_VERSIONS, R"({"duration": 5, "kind": "blank_scene"})",
       "f3ac428e196b785e84d36072f961f0750b50a8f365916f9b300d212006ab7163"},
      {R"({"kind": "blank_scene", "duration": 5.0})", CACHE_VERSIONS,
       R"({"duration": 5.0, "kind": "blank_scene"})",
       "6bbfb3b357302f6846a8ae9d990ca19b8693084564ebc5ec3dae092bc537365c"},
      // Exponent form below 0.0001 and from 1e16 on.
      {R"({"kind": "blank_scene", "x": [1e-05, 0.0001, 1e16, 1e15]})", CACHE_VERSIONS,
       R"({"kind": "blank_scene", "x": [1e-05, 0.0001, 1e+16, 1000000000000000.0]})",
       "e2b031cb28c13a47eace4aa7b2954d5430d191409d693cdd0a94bca610d05f6e"},
      // A path is its text.
      {R"({"kind": "blank_scene", "screenshot": "/tmp/a b/shot.png"})", CACHE_VERSIONS,
       R"({"kind": "blank_scene", "screenshot": "/tmp/a b/shot.png"})",
       "58e540d6693614936882d07e16cd828d8361f76ee0fdfeff2f088af38b264b42"},
      // Version 0 adds nothing; the same kind raised to 1 gains "_cache_v".
      {R"({"kind": "blank_scene", "duration": 5})", {{"blank_scene", 0}},
       R"({"duration": 5, "kind": "blank_scene"})",
       "f3ac428e196b785e84d36072f961f0750b50a8f365916f9b300d212006ab7163"},
      {R"({"kind": "blank_scene", "duration": 5})", {{"blank_scene", 1}},
       R"({"_cache_v": 1, "duration": 5, "kind": "blank_scene"})",
       "7508fd11ada9cf1bbfccde3dc0f0c856137aab90bd59e1f9e6388f7a236a64c7"},
      // An unregistered kind and inputs without a kind add nothing.
      {R"({"kind": "unknown", "v": true, "n": null})", CACHE_VERSIONS,
       R"({"kind": "unknown", "n": null, "v": true})",
       "c55bdde3c418df786b1a70afaa6c4f7a2aa845577c6b9a84ddf8a7be97003751"},
      {R"({"v": 1})", CACHE_VERSIONS, R"({"v": 1})",
       "9ab2253fc38981f5be9c25cf0a34b62cdf334652344bdef16b3d5dbc0b74f2f1"},
  };
  for (const auto& c : cases) {
    // Parsing keeps 5 an integer and 5.0 a float, which is what lets the two duration cases give
    // different keys.
    const json inputs = json::parse(c.inputs);
    EXPECT_EQ(cache_key_text(inputs, c.versions), c.text) << c.inputs;
    const std::string key = scene_cache_key(inputs, c.versions);
    EXPECT_EQ(key, base::sha256_hex(c.text)) << c.inputs;
    // An empty string starts with its terminating zero, so such a case skips the fixed digest. Its
    // key was still compared with the hash of its text just above.
    if (*c.key) EXPECT_EQ(key, c.key) << c.inputs;
  }
  // The registry's form: a version-0 kind hashes as if it had no version.
  const json blank = json::parse(R"({"kind": "blank_scene", "duration": 5})");
  // This form takes no versions argument. It must give the digest that the table holds for the
  // same inputs with CACHE_VERSIONS.
  EXPECT_EQ(_scene_cache_key(blank), "f3ac428e196b785e84d36072f961f0750b50a8f365916f9b300d212006ab7163");
}

TEST(Claims, MatchOnlyAFileHoldingTheKey) {
  TempDir dir;
  const std::string key = "abc";
  struct Case {
    const char* name;
    // Puts something, or nothing, at the path where the claim belongs.
    std::function<void(const fs::path&)> make;
    bool matches;
  };
  // Blanks around the key are ignored, but the key itself must match as a whole, so "abcd" does
  // not pass for "abc". The fifo has no writer: a plain blocking open for reading would hang the
  // test instead of failing it.
  const Case cases[] = {
      {"exact", [](const fs::path& p) { write_file(p, "abc"); }, true},
      {"line break", [](const fs::path& p) { write_file(p, "abc\n"); }, true},
      {"surrounding blanks", [](const fs::path& p) { write_file(p, " \tabc\r\n"); }, true},
      {"another key", [](const fs::path& p) { write_file(p, "abd"); }, false},
      {"longer key", [](const fs::path& p) { write_file(p, "abcd"); }, false},
      {"empty", [](const fs::path& p) { write_file(p, ""); }, false},
      {"blank", [](const fs::path& p) { write_file(p, " \n"); }, false},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "abc"); }, false},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, false},
      {"missing", [](const fs::path&) {}, false},
  };
  for (const auto& c : cases) {
    // Each case has a folder of its own, so no claim is left over from the case before.
    const fs::path folder = dir / c.name;
    fs::create_directories(folder);
    c.make(folder / ".cache_key");
    EXPECT_EQ(sidecar_key_matches(folder / ".cache_key", key), c.matches) << c.name;
    EXPECT_EQ(cache_key_matches(folder, key), c.matches) << c.name;
    // With a complete artifact in place, the claim alone decides, and the third check must agree
    // with the two before it.
    write_file(folder / "segment.mp4", "bytes");
    EXPECT_EQ(is_reusable_artifact(folder / "segment.mp4", folder, key), c.matches) << c.name;
  }
}

TEST(Claims, AnEmptyArtifactUnderAMatchingClaimIsAMiss) {
  TempDir dir;
  const fs::path artifact = dir / "segment.mp4";
  const fs::path claim = dir / ".cache_key";
  write_cache_key(dir.path(), "k1");
  EXPECT_EQ(read_file(claim), "k1");  // exactly the key, no line break

  write_file(artifact, "");
  EXPECT_FALSE(artifact_is_reusable(artifact, claim, "k1"));
  // The claim matches, yet the state is missing and not stale: without bytes there is no artifact
  // that could be out of date.
  EXPECT_EQ(resolve_cache_decision(artifact, claim, "k1").state(), CacheDecisionState::missing);
  fs::remove(artifact);
  fs::create_directories(artifact);  // a folder is no artifact either
  EXPECT_FALSE(is_complete_artifact(artifact));
  EXPECT_FALSE(is_complete_artifact(dir / "nothing"));
}

TEST(Claims, DecisionsFollowArtifactAndClaim) {
  TempDir dir;
  const fs::path artifact = dir / "audio.wav";
  const fs::path claim = dir / ".audio_cache_key";
  // Five bytes, the size expected from each decision below.
  write_file(artifact, "12345");
  write_sidecar_key(claim, "old");

  struct Case {
    const char* key;
    std::vector<std::string> legacy;
    CacheDecisionState state;
  };
  // The claim on disk says "old" throughout. It is accepted as the current key or as one of the
  // legacy keys; with "new" and "older" neither fits, so the artifact is stale.
  const Case cases[] = {
      {"old", {}, CacheDecisionState::cached},
      {"new", {"older", "old"}, CacheDecisionState::cached},  // a legacy key still counts
      {"new", {}, CacheDecisionState::stale},
      {"new", {"older"}, CacheDecisionState::stale},
  };
  for (const auto& c : cases) {
    const CacheDecision decision = resolve_cache_decision(artifact, claim, c.key, c.legacy);
    EXPECT_EQ(decision.state(), c.state) << c.key;
    // The size is known for a stale artifact too, because it depends on the file and not on the
    // claim.
    EXPECT_EQ(decision.size_bytes(), 5) << c.key;
  }
  // The key fits the claim, but the artifact is absent, which outweighs it. The size is then
  // unset, not 0.
  const CacheDecision missing = resolve_cache_decision(dir / "none.wav", claim, "old");
  EXPECT_EQ(missing.state(), CacheDecisionState::missing);
  EXPECT_EQ(missing.size_bytes(), std::nullopt);
}

TEST(Claims, AFailedClaimWriteThrowsAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path claim = dir / ".cache_key";
  // A file cannot be renamed over a folder that has something in it, so the claim cannot take its
  // place.
  write_file(claim / "inside", "x");  // a non-empty folder where the claim goes
  EXPECT_ANY_THROW(write_sidecar_key(claim, "k"));
  // A temporary left by the failed write would show up here as a second name.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".cache_key"});
}

TEST(Publication, TemporarySiblingKeepsTheSuffixLast) {
  // Only the last suffix is split off: "segment.master" stays together and ".mkv" ends the new
  // name. Tools such as ffmpeg choose the container by that ending, so it has to survive.
  const fs::path t = temporary_sibling("/w/s1/segment.master.mkv");
  EXPECT_EQ(t.parent_path(), "/w/s1");
  const std::string name = t.filename().string();
  ASSERT_EQ(name.rfind(".segment.master.tmp-", 0), 0u) << name;
  // The prefix has 20 characters, the random part 32 and ".mkv" 4, which makes 56.
  EXPECT_EQ(name.size(), std::string(".segment.master.tmp-").size() + 32 + 4);
  EXPECT_EQ(t.extension(), ".mkv");
  // Two producers of the same destination must not write into one temporary.
  EXPECT_NE(temporary_sibling("/w/a.mp4"), temporary_sibling("/w/a.mp4"));
}

TEST(Publication, RefusesMissingOrEmptyInputsAndKeepsTheDestination) {
  TempDir dir;
  const fs::path dest = dir / "out" / "final.mp4";
  write_file(dest, "previous");
  // The first pass has no temporary at all, the second an empty one; both must be refused with the
  // same message.
  for (bool exists : {false, true}) {
    const fs::path temporary = dir / "out" / ".final.tmp-1.mp4";
    if (exists) write_file(temporary, "");
    try {
      promote_artifact(temporary, dest);
      ADD_FAILURE() << "promoted an empty artifact";
    } catch (const PublicationError& e) {
      EXPECT_STREQ(e.what(), "cannot promote a missing or empty artifact");
    }
    // A refused temporary is removed as well, so the empty one of the second pass is gone by now.
    EXPECT_FALSE(fs::exists(temporary));
    try {
      publish_copy(temporary, dest);
      ADD_FAILURE() << "published an empty source";
    } catch (const PublicationError& e) {
      EXPECT_STREQ(e.what(), "cannot publish a missing or empty source artifact");
    }
    // Neither refusal may touch the file already published.
    EXPECT_EQ(read_file(dest), "previous");
  }
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"final.mp4"});
}

TEST(Publication, PromotesAndCopiesWithTimes) {
  TempDir dir;
  const fs::path temporary = dir / ".a.tmp-x.mp4";
  write_file(temporary, "fresh");
  promote_artifact(temporary, dir / "new" / "a.mp4");  // folder made
  EXPECT_EQ(read_file(dir / "new" / "a.mp4"), "fresh");
  EXPECT_FALSE(fs::exists(temporary));

  const fs::path source = dir / "src.mkv";
  write_file(source, "master bytes");
  // Two days back, so a copy stamped with the present time could not pass the comparison below by
  // chance.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(source, old_time);
  publish_copy(source, dir / "renders" / "final.mkv");
  EXPECT_EQ(read_file(dir / "renders" / "final.mkv"), "master bytes");
  EXPECT_EQ(fs::last_write_time(dir / "renders" / "final.mkv"), old_time);
  EXPECT_EQ(names_in(dir / "renders"), std::vector<std::string>{"final.mkv"});
}

// A child copying a large file is killed as soon as its hidden copy appears:
// whatever moment the kill hits, the final name holds nothing or everything.
TEST(Publication, ACopyKilledMidwayLeavesNoHalfFile) {
  TempDir dir;
  const fs::path source = dir / "big.bin";
  {
    // Writes 64 blocks of 1 MiB, enough for the copy to take a while. The scope closes the stream,
    // so the source is complete on disk before the fork.
    std::ofstream out(source, std::ios::binary);
    const std::string block(1 << 20, 'q');
    for (int i = 0; i < 64; ++i) out << block;
  }
  const fs::path dest = dir / "out" / "big.bin";
  // The folder is made before the fork because the parent starts polling it at once.
  fs::create_directories(dest.parent_path());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child must end in _exit whatever happens. An exception or a normal return would carry it
    // on into the test framework and run the destructors of objects it shares by copy with the
    // parent, such as the temporary folder.
    try {
      publish_copy(source, dest);
    } catch (...) {
    }
    ::_exit(0);
  }
  // The limit keeps the loop from running forever when the child fails before it makes any file.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    // Polls without a pause, to strike as early in the copy as possible.
    if (!fs::is_empty(dest.parent_path())) break;
  }
  ::kill(pid, SIGKILL);
  // Waiting makes sure the child is gone before the folder is inspected. The status is not
  // checked, as the child may have finished before the kill reached it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  // An absent destination is a valid outcome, so the size is compared only when the name exists.
  if (fs::exists(dest, ec)) EXPECT_EQ(fs::file_size(dest), fs::file_size(source));
  // The kill leaves the child no chance to clean up, so a partial copy may remain, but only under
  // its hidden temporary name.
  for (const auto& name : names_in(dest.parent_path())) {
    if (name != "big.bin") EXPECT_EQ(name.rfind(".big.bin.tmp-", 0), 0u) << name;
  }
}

TEST(Publication, OnlyTemporaryNamesAreRemovedAsStale) {
  // The names need 16 or 32 hex digits after ".tmp-"; the case cut to 8 is left alone, as is one
  // with a word there.
  const std::string hex16 = "0123456789abcdef", hex32 = hex16 + hex16;
  const std::vector<std::pair<std::string, bool>> names = {
      {".segment.tmp-" + hex32 + ".mp4", true},       // a producer's temporary sibling
      {".video.mp4.tmp-" + hex16, true},              // a copy on its way
      {".cache_key.tmp-" + hex16, true},              // a claim being written
      {"props.json.tmp-" + hex16, true},              // an atomic write
      {"segment.mp4", false},
      {"notes.tmp-draft", false},                     // no random digits
      {".segment.tmp-" + hex16.substr(0, 8) + ".mp4", false},
      {"clip.tmp-" + hex32 + ".mp4", false},          // a suffix only on hidden temporaries
  };
  for (const auto& [name, temporary] : names) EXPECT_EQ(is_temporary_name(name), temporary) << name;

  TempDir dir;
  write_file(dir / "s1" / (".segment.tmp-" + hex32 + ".mp4"), "half");
  write_file(dir / "s1" / "segment.mp4", "whole");
  write_file(dir / "outside" / (".cache_key.tmp-" + hex16), "half");
  // The linked folder holds a name that would count as temporary, so following the link would
  // delete a file outside the tree that was asked for.
  fs::create_directory_symlink(dir / "outside", dir / "s1" / "link");
  const auto removed = remove_stale_temporaries(dir / "s1");
  EXPECT_EQ(removed, std::vector<fs::path>{dir / "s1" / (".segment.tmp-" + hex32 + ".mp4")});
  EXPECT_TRUE(fs::exists(dir / "s1" / "segment.mp4"));
  EXPECT_TRUE(fs::exists(dir / "outside" / (".cache_key.tmp-" + hex16))) << "links are not followed";
}

TEST(Publication, PublishRenderedWritesTheClaimLastAndNeverLeavesTheTemporary) {
  TempDir dir;
  const fs::path dest = dir / "s1" / "segment.mp4";
  const fs::path claim = dir / "s1" / ".cache_key";

  // The callback gets a temporary path and never sees the final one. It keeps the suffix, and what
  // is written there is moved into place only after the callback returns.
  publish_rendered(dest, claim, "k1", [](const fs::path& temporary) {
    EXPECT_EQ(temporary.extension(), ".mp4");
    write_file(temporary, "v1");
  });
  EXPECT_TRUE(artifact_is_reusable(dest, claim, "k1"));

  // A failing render keeps the previous hit intact.
  EXPECT_THROW(publish_rendered(dest, claim, "k2",
                                [](const fs::path& temporary) {
                                  // The temporary already has bytes when the render throws, so its
                                  // size alone would let it pass; the exception has to stop the
                                  // publication.
                                  write_file(temporary, "half");
                                  throw std::runtime_error("ffmpeg died");
                                }),
               std::runtime_error);
  // Both the old file and its claim are still in place. Had the claim gone first, this hit would
  // be lost to a render that brought nothing.
  EXPECT_TRUE(artifact_is_reusable(dest, claim, "k1"));
  // An empty result is refused the same way.
  EXPECT_THROW(publish_rendered(dest, claim, "k2", [](const fs::path& t) { write_file(t, ""); }),
               PublicationError);
  EXPECT_TRUE(artifact_is_reusable(dest, claim, "k1"));
  // After one success and two failures no temporary remains. The hidden probes file beside the
  // artifact is an expected companion.
  EXPECT_EQ(names_in(dir / "s1"), (std::vector<std::string>{".cache_key", ".segment.mp4.probes.json", "segment.mp4"}));

  // A claim that cannot be written: the new artifact stays without a claim.
  const fs::path blocked_claim = dir / "s2" / ".cache_key";
  const fs::path dest2 = dir / "s2" / "segment.mp4";
  // A folder with content blocks the claim's place, so the failure comes after the artifact has
  // been moved to its final name.
  write_file(blocked_claim / "inside", "x");
  EXPECT_ANY_THROW(publish_rendered(dest2, blocked_claim, "k3", [](const fs::path& t) { write_file(t, "v3"); }));
  EXPECT_EQ(read_file(dest2), "v3");
  // This is why the claim comes last: a break between the two steps leaves a whole file that
  // counts as a miss and is rendered again, never a claim for a file that is not there.
  EXPECT_FALSE(artifact_is_reusable(dest2, blocked_claim, "k3"));
  EXPECT_EQ(names_in(dir / "s2"), (std::vector<std::string>{".cache_key", ".segment.mp4.probes.json", "segment.mp4"}));
}

}  // namespace
}  // namespace domain::rendering
