/*
 * Pins the table of cache kinds and the paths built from it. The registry test walks CACHE_KINDS
 * and checks that the lookup by name and the version map agree with it, and the row test then
 * compares chosen entries with literal values. The path tests go through BY_NAME to claim_path and
 * artifact_paths with a made-up work folder, and the last test takes the file name check by
 * itself.
 */
#include "domain/rendering/cache_kinds.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/record.h"
#include "domain/rendering/file_names.h"

namespace domain::rendering {
namespace {

// The size and three positions are literals, so adding an entry, or moving the first, tenth or
// last one, means editing this test as well.
TEST(CacheKinds, RegistryIsCompleteAndConsistent) {
  ASSERT_EQ(CACHE_KINDS.size(), 31u);
  EXPECT_EQ(CACHE_KINDS.front().name(), "title_card");
  EXPECT_EQ(CACHE_KINDS[9].name(), "voiceover_audio");
  EXPECT_EQ(CACHE_KINDS.back().name(), "final_mastering");
  NameSet names;
  for (const auto& kind : CACHE_KINDS) {
    SCOPED_TRACE(kind.name());
    EXPECT_TRUE(names.insert(kind.name()).second) << "duplicate";
    EXPECT_TRUE(VALID_STATUS_RULES.contains(kind.status()));
    EXPECT_EQ(kind.duration_policy(), "positive");
    EXPECT_TRUE(kind.sidecar().starts_with("{work}/"));
    // Compares addresses, not values: the lookup must hand back the very element of CACHE_KINDS,
    // and a map of equal copies would fail.
    EXPECT_EQ(&BY_NAME[kind.name()], &kind);
    EXPECT_EQ(CACHE_VERSIONS.at(kind.name()), kind.version());
  }
  // Together with the lookup of every name in the loop, equal sizes rule out a version entry that
  // has no kind.
  EXPECT_EQ(CACHE_VERSIONS.size(), 31u);
  EXPECT_EQ(VALID_STATUS_RULES, (NameSet{"none", "presence", "input_diff", "provenance_diff"}));
  EXPECT_EQ(SCENE_GC_MARKERS, (NameSet{"segment.mp4", "segment.master.mkv", "props.json"}));
  // Members of this set that also appear in the rows of the next test have version 0 there; the
  // rows with version 1 or 2 are not in the set.
  EXPECT_EQ(UNAPPLIED_VERSION,
            (NameSet{"blank_scene", "custom_scene", "voiceover_carrier", "lower_third_trim",
                     "auto_black_base", "lower_third_effect", "pip_matte", "hyperframes_trim",
                     "music_batch", "talking_head_batch", "edge_fades_master"}));
}

TEST(CacheKinds, RowsReadAsDeclared) {
  struct Row {
    const char* name;
    int version;
    const char* status;
    const char* sidecar;
    // Compared as a vector, so the order of templates counts. Empty braces in a row demand that
    // the kind declares no artifacts.
    std::vector<std::string> artifacts;
  };
  const std::vector<std::string> overlay{"effect_{id}.mov", "effect_{id}.mp4", "effect_{id}_raw.mov",
                                         "effect_{id}_raw.mp4"};
  const Row rows[] = {
      {"screen", 2, "input_diff", "{work}/{scene_id}/.cache_key", {}},
      {"custom_scene", 0, "provenance_diff", "{work}/{scene_id}/.cache_key", {}},
      {"voiceover_carrier", 0, "input_diff", "{work}/voiceovers/{id}/.carrier_cache_key",
       {"voiceovers/{id}/transparent.mov"}},
      {"audio", 2, "none", "{work}/{scene_id}/.audio_cache_key", {}},
      {"composition_effect", 2, "input_diff", "{work}/effect_{id}.cache_key", overlay},
      {"lower_third_effect", 0, "presence", "{work}/effect_{id}.cache_key", overlay},
      {"lower_third_trim", 0, "input_diff", "{work}/effect_{id}.trim_cache_key", {"effect_{id}.mov"}},
      {"hyperframes_trim", 0, "none", "{work}/effect_{id}.trim_cache_key", {}},
      {"pip", 1, "provenance_diff", "{work}/effect_{id}_pip.cache_key",
       {"effect_{id}_pip.mov", "effect_{id}_pip.mp4"}},
      {"music_track", 1, "presence", "{work}/.music_{id}_cache_key", {}},
      {"edge_fades_master", 0, "none", "{work}/.edge_fades_master_cache_key", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const CacheKind& kind = BY_NAME[r.name];
    EXPECT_EQ(kind.version(), r.version);
    EXPECT_EQ(kind.status(), r.status);
    EXPECT_EQ(kind.sidecar(), r.sidecar);
    EXPECT_EQ(kind.artifact_templates(), r.artifacts);
  }
}

// Unlike std::map, operator[] throws on an unknown key. Names match whole and by case: "pip_card"
// is absent although "pip" is registered.
TEST(CacheKinds, UnregisteredNameIsAnError) {
  EXPECT_THROW(BY_NAME["scene"], std::out_of_range);
  EXPECT_THROW(BY_NAME["Title_card"], std::out_of_range);
  EXPECT_FALSE(BY_NAME.contains("pip_card"));
  EXPECT_TRUE(BY_NAME.contains("pip"));
}

TEST(CacheKinds, DurationPolicyIsValidated) {
  for (const char* policy : {"positive", "zero_allowed", "not_applicable"}) {
    EXPECT_NO_THROW(CacheKind("k", 0, "{work}/.k", "none", "", {}, {}, policy));
  }
  try {
    // The object is built only for its exception; if the constructor accepts the policy, the next
    // line records the failure.
    CacheKind("k", 0, "{work}/.k", "none", "", {}, {}, "negative");
    ADD_FAILURE();
  } catch (const base::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown duration policy: 'negative'");
  }
}

TEST(CachePath, FormatsTemplatesInsideTheWorkFolder) {
  const fs::path work = "/data/p1/work-reels_9x16";
  EXPECT_EQ(BY_NAME["title_card"].claim_path(work, "intro"), work / "intro/.cache_key");
  EXPECT_EQ(BY_NAME["voiceover_audio"].claim_path(work, "vo-1"),
            work / "voiceovers/vo-1/.audio_cache_key");
  // The music row's template is {work}/.music_{id}_cache_key, so the id t7 lands in the middle of
  // the file name.
  EXPECT_EQ(BY_NAME["music_track"].claim_path(work, "t7"), work / ".music_t7_cache_key");
  EXPECT_EQ(BY_NAME["assembly"].claim_path(work), work / ".assembly_cache_key");
  EXPECT_EQ(BY_NAME["pip"].artifact_paths(work, "c1"),
            (std::vector<fs::path>{work / "effect_c1_pip.mov", work / "effect_c1_pip.mp4"}));
  // An id that reads like a placeholder is substituted once, as text.
  EXPECT_EQ(cache_path("{work}/{scene_id}/x", work, "{id}"), work / "{id}/x");
  // A template with an id needs a usable one; without, the id is not looked at.
  EXPECT_THROW(BY_NAME["pip"].claim_path(work), base::ValueError);
  EXPECT_THROW(BY_NAME["demo"].claim_path(work, "../../etc"), base::ValueError);
  EXPECT_EQ(BY_NAME["transcript"].claim_path(work, "../ignored"), work / ".transcript_cache_key");
}

TEST(UsableFileName, RefusesWhatCouldLeaveTheFolder) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL: "a\0b"s has three characters, while a plain literal would
  // end at "a", an acceptable name. C2 85 is the UTF-8 form of a control character above the ASCII
  // range.
  for (const std::string& id : {"../x"s, "a/b"s, "a\\b"s, ""s, "."s, ".."s, "\t"s, "x\ny"s,
                                "a\0b"s, "del\x7F"s, "c1\xC2\x85"s}) {
    SCOPED_TRACE(id);
    try {
      usable_file_name(id);
      ADD_FAILURE() << "accepted";
    } catch (const base::ValueError& e) {
      // Both sides are read as C strings, so for the id with the NUL the comparison ends after its
      // "a".
      EXPECT_STREQ(e.what(), ("not a usable file name: " + id).c_str());
    }
  }
  // Only the exact names "." and ".." are special: three dots or a leading dot pass, and UTF-8
  // text comes back byte for byte.
  for (const std::string id : {"\xC3\xA9-1", "scene_3.b", "...", ".hidden", "a b", "\xF0\x9F\x8E\xAC"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(usable_file_name(id), id);
  }
}

}  // namespace
}  // namespace domain::rendering
