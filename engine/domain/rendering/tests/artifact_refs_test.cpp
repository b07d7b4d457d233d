/*
 * Checks how artifacts on disk are described, found, compared and measured. Small text files stand
 * in for media, since these functions look at paths, sizes, digests and claims and not at the
 * content's format. One test goes through the templates registered for a cache kind, and the last
 * compares a written snapshot byte for byte.
 */
#include "domain/rendering/artifact_refs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/json_text.h"
#include "domain/rendering/cache_kinds.h"
#include "domain/rendering/tests/media_fixtures.h"

namespace domain::rendering {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ArtifactRef, IdentityCarriesOnlyWhatWasVerified) {
  TempDir dir;
  write_file(dir / "card.mov", "card bytes");
  // The blanks and the line break must be gone from the identity, which expects plain "k1".
  write_file(dir / "card.cache_key", "  k1\n");
  write_file(dir / "empty.mov", "");
  write_file(dir / "blank.cache_key", "\n");
  // A folder in the claim's place cannot be read as a file, whatever rights the test runs with;
  // removed permissions would not stop root.
  fs::create_directories(dir / "folder.cache_key");
  const std::string digest = base::sha256_hex("card bytes");

  struct Case {
    const char* name;
    std::optional<fs::path> artifact, sidecar;
    json identity;
  };
  const Case cases[] = {
      {"complete with claim", dir / "card.mov", dir / "card.cache_key",
       {{"artifact", digest}, {"sidecar", "k1"}, {"size_bytes", 10}}},
      {"no claim given", dir / "card.mov", std::nullopt,
       {{"artifact", digest}, {"sidecar", nullptr}, {"size_bytes", 10}}},
      {"blank claim", dir / "card.mov", dir / "blank.cache_key",
       {{"artifact", digest}, {"sidecar", nullptr}, {"size_bytes", 10}}},
      {"unreadable claim", dir / "card.mov", dir / "folder.cache_key",
       {{"artifact", digest}, {"sidecar", nullptr}, {"size_bytes", 10}}},
      {"empty artifact", dir / "empty.mov", dir / "card.cache_key",
       {{"artifact", nullptr}, {"sidecar", "k1"}, {"size_bytes", nullptr}}},
      {"missing artifact", dir / "none.mov", std::nullopt,
       {{"artifact", nullptr}, {"sidecar", nullptr}, {"size_bytes", nullptr}}},
      {"no path", std::nullopt, std::nullopt, {{"artifact", nullptr}, {"sidecar", nullptr}, {"size_bytes", nullptr}}},
  };
  for (const auto& c : cases) {
    const ArtifactRef ref = ArtifactRef::from_files(c.artifact, c.sidecar);
    // The path is kept as given even when nothing exists there.
    EXPECT_EQ(ref.path, c.artifact) << c.name;
    EXPECT_EQ(ref.cache_identity(), c.identity) << c.name;
  }
}

TEST(ArtifactFinders, TryTheRegistryTemplatesInOrder) {
  TempDir dir;
  const auto& names = BY_NAME["composition_effect"].artifact_templates();
  EXPECT_EQ(first_existing_artifact(dir.path(), names, "e1"), std::nullopt);
  write_file(dir / "effect_e1_raw.mp4", "raw");
  write_file(dir / "effect_e1.mp4", "");  // exists, but empty
  // Existing is enough for this finder, so the empty .mp4 wins over the raw file. The finder for
  // complete artifacts passes over it and takes the raw one.
  EXPECT_EQ(first_existing_artifact(dir.path(), names, "e1"), dir / "effect_e1.mp4");
  EXPECT_EQ(first_complete_artifact(dir.path(), names, "e1"), dir / "effect_e1_raw.mp4");
  write_file(dir / "effect_e1.mov", "final");
  EXPECT_EQ(first_complete_artifact(dir.path(), names, "e1"), dir / "effect_e1.mov");
  EXPECT_EQ(first_complete_artifact(dir.path(), names, "e2"), std::nullopt);
  // An id that would lead out of the folder is an error, not a mere miss.
  EXPECT_ANY_THROW(first_existing_artifact(dir.path(), names, "../e1"));
}

TEST(ArtifactMatchesPrevious, ComparesSizesThenDigests) {
  TempDir dir;
  write_file(dir / "take.wav", "same bytes");
  write_file(dir / "prev_same.wav", "same bytes");
  // Also 10 bytes, so the sizes agree and only the digests tell it apart from the take. The longer
  // file below has 11 and differs by size already.
  write_file(dir / "prev_other.wav", "diff bytes");
  write_file(dir / "prev_longer.wav", "same bytes!");
  struct Case {
    fs::path artifact;
    std::optional<fs::path> previous;
    bool matches;
  };
  const Case cases[] = {
      {dir / "take.wav", dir / "prev_same.wav", true},
      {dir / "take.wav", dir / "prev_other.wav", false},
      {dir / "take.wav", dir / "prev_longer.wav", false},
      {dir / "take.wav", dir / "absent.wav", false},
      {dir / "take.wav", std::nullopt, false},
      {dir / "absent.wav", dir / "prev_same.wav", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(artifact_matches_previous(c.artifact, c.previous), c.matches)
        << c.artifact << " vs " << c.previous.value_or("none");
  }
}

TEST(DurationSnapshot, KeepsOnlyMeasuredItemsAndIgnoresWriteErrors) {
  TempDir dir;
  // Two of the four items survive: "s2" is only estimated and the last has no id to be stored
  // under. The number 7 becomes the key "7".
  const json scenes = json::parse(R"([
    {"id": "s1", "duration": 4.25, "duration_source": "actual"},
    {"id": "s2", "duration": 3.0, "duration_source": "estimated"},
    {"id": 7, "duration": 2.0, "duration_source": "actual"},
    {"duration": 1.0, "duration_source": "actual"}
  ])");
  const json effects = json::parse(R"([{"id": "fx", "duration": 1.5, "duration_source": "actual"}])");
  write_actual_duration_snapshot(dir.path(), scenes, effects);
  // The order is that of the input, as sorting would put "7" before "s1". The float 2.0 keeps its
  // decimal, and no line break ends the file.
  EXPECT_EQ(read_file(dir / "measurements.json"),
            "{\n"
            "  \"scenes\": {\n"
            "    \"s1\": {\n"
            "      \"duration\": 4.25,\n"
            "      \"duration_source\": \"actual\"\n"
            "    },\n"
            "    \"7\": {\n"
            "      \"duration\": 2.0,\n"
            "      \"duration_source\": \"actual\"\n"
            "    }\n"
            "  },\n"
            "  \"effects\": {\n"
            "    \"fx\": {\n"
            "      \"duration\": 1.5,\n"
            "      \"duration_source\": \"actual\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(base::dumps(actual_duration_snapshot(json::array(), nullptr)), R"({"scenes": {}, "effects": {}})");

  write_file(dir / "not-a-folder", "x");
  // A plain file stands where the folder should be, so nothing can be written below it, and the
  // call must return quietly.
  EXPECT_NO_THROW(write_actual_duration_snapshot(dir / "not-a-folder", scenes, effects));
}

}  // namespace
}  // namespace domain::rendering
