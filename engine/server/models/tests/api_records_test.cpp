// Render, queue, cache-plan, catalogue and small API records: one table of
// bodies and what each must give, plus round trips of the nested answers.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "server/models/api_records.h"
#include "server/models/cache_plan.h"
#include "server/models/catalog.h"
#include "server/models/render_state.h"

using nlohmann::json;
using namespace server::models;

namespace {

// The error list of `body` read as T (empty when valid), and whether T reads
// back its own dump unchanged.
template <class T>
std::pair<json, bool> check(const json& body) {
  // Both reads sit inside the try. If a body is accepted but its own dump is refused, the second
  // read throws too, and the caller sees errors for a body it expected to be valid, so the row
  // fails instead of ending the test with an exception.
  try {
    // The {"body"} location is put in front of error paths, which is why expected locations in the
    // table start with "body".
    T first = base::validate<T>(body, {"body"});
    // Compares whole records through operator==, so a member that the dump loses or changes turns
    // the result false, provided the body gave it a value other than its default.
    return {json::array(), base::validate<T>(base::dump(first)) == first};
  } catch (const base::ValidationError& e) {
    // The false is only a filler: for a refused body the caller looks at the errors and not at the
    // round trip.
    return {e.errors(), false};
  }
}

// One row of the table. `loc` decides how the row is judged: null means that the body must be
// valid and survive a round trip, anything else is the exact path of the single expected error.
struct Case {
  const char* record;
  // Hides the record type, so rows for different records can sit in one vector.
  std::function<std::pair<json, bool>(const json&)> run;
  // Written as nested braces, which nlohmann::json reads as an object when every element is a pair
  // that starts with a string, and as an array otherwise. A list holding one object therefore
  // needs an extra pair of braces: {{{"event", "stage"}}} is a list with one object, while
  // {{"event", "stage"}} is the object alone.
  json body;
  json loc;  // null: valid
  // The expected error code, such as "missing" or "literal_error". Valid rows leave it empty, and
  // it is not compared for them.
  std::string type = {};
};

// Turns check<T> into a callable whose type no longer mentions T. It captures nothing, so it can
// be copied freely along with its row.
template <class T>
std::function<std::pair<json, bool>(const json&)> as() {
  return [](const json& b) { return check<T>(b); };
}

// Runs the rows through validation one at a time. A refused row should hold exactly one fault,
// since the loop insists on a single error. For example, a RenderStatus with only project_id must
// give "missing" at ["body", "status"], and a PipBatchQueueRequest with an empty effect_ids,
// nested in an AddToQueueRequest, must give "too_short" at ["body", "pip_batches", 0,
// "effect_ids"].
TEST(ApiRecords, BodyTable) {
  // The record name is repeated as text because it is only used in failure messages; the type
  // given to as<> is what gets tested. Keep the two the same when adding a row, or a failure will
  // point at the wrong record.
  const std::vector<Case> cases = {
      {"RenderStatus", as<RenderStatus>(), {{"project_id", "p"}}, {"body", "status"}, "missing"},
      {"RenderStatus", as<RenderStatus>(), {{"project_id", "p"}, {"status", "superseded"}}, nullptr},
      {"RenderStatus", as<RenderStatus>(), {{"project_id", "p"}, {"status", "idle"}, {"scope_kind", "track"}},
       {"body", "scope_kind"}, "literal_error"},
      {"RenderStatus", as<RenderStatus>(), {{"project_id", "p"}, {"status", "idle"}, {"pid", 12.5}}, {"body", "pid"},
       "int_from_float"},
      {"RenderStatus", as<RenderStatus>(),
       {{"project_id", "p"}, {"status", "done"}, {"structured_events", {{{"event", "stage"}}}}, {"started_at", 1.7e9}},
       nullptr},
      {"QueueItem", as<QueueItem>(), {{"id", "q"}, {"label", "L"}}, {"body", "position"}, "missing"},
      {"QueueItem", as<QueueItem>(), {{"id", "q"}, {"label", "L"}, {"position", 0}, {"job_type", "pip_batch"}}, nullptr},
      {"QueueResponse", as<QueueResponse>(), {{"items", {{{"id", "q"}, {"label", "L"}, {"position", "1"}}}}},
       {"body", "items", 0, "position"}, "int_type"},
      {"AddToQueueRequest", as<AddToQueueRequest>(), json::object(), nullptr},
      {"AddToQueueRequest", as<AddToQueueRequest>(), {{"pip_batches", {{{"project_id", "p"}, {"effect_ids", json::array()}}}}},
       {"body", "pip_batches", 0, "effect_ids"}, "too_short"},
      {"AddToQueueRequest", as<AddToQueueRequest>(), {{"pip_effects", {{{"project_id", "p"}}}}},
       {"body", "pip_effects", 0, "effect_id"}, "missing"},
      {"PipBatchQueueRequest", as<PipBatchQueueRequest>(), {{"project_id", "p"}}, {"body", "effect_ids"}, "missing"},
      {"ScheduleRequest", as<ScheduleRequest>(), {{"at", 900}}, {"body", "at"}, "string_type"},
      {"CachePlanResponse", as<CachePlanResponse>(),
       {{"version", 2}, {"project_id", "p"}, {"work_dir", "/w"}, {"nodes", json::array()},
        {"metrics", {{"planning_ms", 3}, {"validators", {{"status_ms", 1}}}}},
        {"shadow", {{"legacy_version", 1}, {"compared_nodes", 4}, {"rollout", {{"mode", "v2"}}},
                    {"disagreements", {{{"id", "n"}, {"legacy_state", "cached"}, {"v2_state", "stale"},
                                        {"v2_reason_code", "k"}, {"resolution", "v2"}, {"safe_for_execution", true}}}}}}},
       nullptr},
      {"CachePlanResponse", as<CachePlanResponse>(),
       {{"version", 2}, {"project_id", "p"}, {"work_dir", "/w"},
        {"nodes", {{{"id", "n"}, {"kind", "k"}, {"state", "fresh"}, {"reason_code", "r"}, {"reason", "r"}, {"path", "/p"}}}}},
       {"body", "nodes", 0, "state"}, "literal_error"},
      {"CacheShadowReportModel", as<CacheShadowReportModel>(), {{"legacy_version", 1}, {"compared_nodes", 1}, {"rollout", {{"a", 1}}}},
       {"body", "rollout", "a"}, "string_type"},
      {"HyperframesRenderStatus", as<HyperframesRenderStatus>(), {{"composition_id", "c"}, {"status", "stopped"}},
       {"body", "status"}, "literal_error"},
      {"HyperframesRenderHistoryEntry", as<HyperframesRenderHistoryEntry>(),
       {{"id", "h"}, {"composition_id", "c"}, {"created_at", "t"}, {"status", "stopped"}, {"variables", {{"title", "x"}}}},
       nullptr},
      {"HyperframesRenderHistoryEntry", as<HyperframesRenderHistoryEntry>(),
       {{"id", "h"}, {"composition_id", "c"}, {"created_at", "t"}, {"status", "done"}, {"variables", {1, 2}}},
       {"body", "variables"}, "dict_type"},
      {"VoiceEntry", as<VoiceEntry>(), {{"name", "ava"}, {"checkpoint", "c"}, {"metadata", nullptr}}, nullptr},
      {"VoiceEntry", as<VoiceEntry>(), {{"name", "ava"}}, {"body", "checkpoint"}, "missing"},
      {"SourceEntry", as<SourceEntry>(), {{"name", "s"}, {"path", "p"}, {"media_type", "audio"}}, {"body", "media_type"},
       "literal_error"},
      {"AvatarProfileEntry", as<AvatarProfileEntry>(),
       {{"name", "a"}, {"layout_overrides", {{"1:1", {{"pos_x", 0.2}, {"pos_y", 0.3}, {"pip_size", 0.4}}}}}}, nullptr},
      {"AvatarProfileEntry", as<AvatarProfileEntry>(), {{"name", "a"}, {"animation_out", "slide_left"}},
       {"body", "animation_out"}, "literal_error"},
      {"AvatarProfileUpsertRequest", as<AvatarProfileUpsertRequest>(), {{"name", "a"}, {"make_default", true}}, nullptr},
      {"AvatarProfileUpsertRequest", as<AvatarProfileUpsertRequest>(), {{"make_default", true}}, {"body", "name"}, "missing"},
      {"CalibrationEntry", as<CalibrationEntry>(),
       {{"voice_id", "v"}, {"checkpoint", "c"}, {"words_per_second", 2}, {"sample_count", 3}, {"updated_at", "t"}}, nullptr},
      {"CatalogResponse", as<CatalogResponse>(),
       {{"voices", json::array()}, {"faces", json::array()}, {"sources", json::array()}, {"defaults", {{"voice", nullptr}, {"face", "f"}}}},
       nullptr},
      {"CatalogResponse", as<CatalogResponse>(), {{"voices", json::array()}, {"faces", json::array()}, {"sources", json::array()}},
       {"body", "defaults"}, "missing"},
      {"SetDefaultRequest", as<SetDefaultRequest>(), {{"kind", "avatar_profile"}, {"name", "n"}}, nullptr},
      {"SetDefaultRequest", as<SetDefaultRequest>(), {{"kind", "profile"}, {"name", "n"}}, {"body", "kind"}, "literal_error"},
      {"SettingsResponse", as<SettingsResponse>(), {{"settings", json::object()}}, {"body", "defaults"}, "missing"},
      {"UpdateSettingsRequest", as<UpdateSettingsRequest>(), {{"updates", {{"render.fps", 30}}}}, nullptr},
      {"UpdateSettingsRequest", as<UpdateSettingsRequest>(), {{"updates", "x"}}, {"body", "updates"}, "dict_type"},
      {"ResetSettingsRequest", as<ResetSettingsRequest>(), json::object(), nullptr},
      {"ResetSettingsRequest", as<ResetSettingsRequest>(), {{"keys", {"a", 1}}}, {"body", "keys", 1}, "string_type"},
      {"BackupInfo", as<BackupInfo>(),
       {{"name", "n"}, {"scope", "config"}, {"created_at", "t"}, {"size_bytes", 1}, {"total_files", 2}, {"total_bytes", 3}},
       nullptr},
      {"CreateBackupRequest", as<CreateBackupRequest>(), {{"scope", "config"}}, nullptr},
      {"CreateBackupRequest", as<CreateBackupRequest>(), {{"scope", "all"}}, {"body", "scope"}, "literal_error"},
      {"RestoreResult", as<RestoreResult>(), {{"name", "n"}, {"scope", "config"}, {"restored_files", 2}}, nullptr},
      {"ImportProjectRequest", as<ImportProjectRequest>(), json::object(), {"body", "source"}, "missing"},
      {"ImportProjectResult", as<ImportProjectResult>(), {{"project_id", "p"}, {"restored_files", 1}, {"renamed_from", "o"}}, nullptr},
      {"DirListing", as<DirListing>(), {{"path", "/a"}, {"parent", nullptr}, {"dirs", {"b"}}}, nullptr},
      {"AssetBrowseListing", as<AssetBrowseListing>(), {{"path", "/a"}, {"roots", {"/a"}}, {"confined", true}}, nullptr},
      {"AssetBrowseListing", as<AssetBrowseListing>(), {{"roots", {"/a"}}}, {"body", "path"}, "missing"},
      {"AssetPathStatus", as<AssetPathStatus>(), {{"key", "assets.root"}}, nullptr},
      {"CurrentUser", as<CurrentUser>(), {{"id", "u"}, {"email", "e@x"}}, nullptr},
      {"AuthTicket", as<AuthTicket>(), {{"ticket", "t"}, {"expires_in", 120}}, nullptr},
      {"AuthTicket", as<AuthTicket>(), {{"ticket", "t"}, {"expires_in", "120"}}, {"body", "expires_in"}, "int_type"},
      {"ConnectionStatus", as<ConnectionStatus>(), {{"plugin_id", "p"}, {"connection_id", "p"}, {"available", false}}, nullptr},
      {"ConnectionStatus", as<ConnectionStatus>(), {{"plugin_id", "p"}, {"connection_id", "p"}}, {"body", "available"},
       "missing"},
      {"ConnectionEndpointUpdate", as<ConnectionEndpointUpdate>(), {{"base_url", ""}}, nullptr},
  };
  for (const auto& c : cases) {
    // For an accepted body `errors` is an empty array; for a refused one it holds one object per
    // fault, with "loc" and "type" among its keys.
    auto [errors, round_trips] = c.run(c.body);
    // A row written with nullptr arrives here as JSON null, the mark of a valid body.
    if (c.loc.is_null()) {
      // The message prints the body and the errors, because a failure in this loop would otherwise
      // not show which row caused it.
      EXPECT_TRUE(errors.empty()) << c.record << " " << c.body.dump() << " -> " << errors.dump();
      EXPECT_TRUE(round_trips) << c.record << " " << c.body.dump();
      // Valid rows stop here: they have no error entry for the checks below to read.
      continue;
    }
    // Asserts rather than expects, because the next lines read errors[0]. A wrong count ends the
    // whole test, so later rows are not run until this one is put right.
    ASSERT_EQ(errors.size(), 1u) << c.record << " " << c.body.dump() << " -> " << errors.dump();
    // Compared as JSON, so list positions must be numbers counted from zero: {"keys", {"a", 1}}
    // fails at ["body", "keys", 1], and a "1" in quotes would not match.
    EXPECT_EQ(errors[0]["loc"], c.loc) << c.record << " " << c.body.dump();
    EXPECT_EQ(errors[0]["type"], c.type) << c.record << " " << c.body.dump();
  }
}

// Validates bodies that hold little more than the required keys and checks what the omitted ones
// become. The table above cannot show this: a wrong default would still survive a round trip.
TEST(ApiRecords, Defaults) {
  auto status = base::validate<RenderStatus>(json{{"project_id", "p"}, {"status", "idle"}});
  EXPECT_EQ(status.scope_kind, "project");
  auto add = base::validate<AddToQueueRequest>(json::object());
  // An empty request is accepted as four empty lists, so code that handles it has to cope with
  // nothing to add.
  EXPECT_TRUE(add.project_ids.empty() && add.track_ids.empty() && add.pip_effects.empty() && add.pip_batches.empty());
  auto node = base::validate<CachePlanNodeModel>(
      json{{"id", "n"}, {"kind", "k"}, {"state", "cached"}, {"reason_code", "r"}, {"reason", "r"}, {"path", "/p"}});
  EXPECT_EQ(node.reusable_bytes, 0);
  // Defaults to 1 and not 0, unlike reusable_bytes above.
  EXPECT_EQ(node.expected_work, 1);
  auto dis = base::validate<CacheShadowDisagreementModel>(json{{"id", "n"}, {"legacy_state", "a"}, {"v2_state", "b"},
                                                               {"v2_reason_code", "c"}, {"resolution", "d"},
                                                               {"safe_for_execution", false}});
  // The body names no authority, so "v2" comes from the record itself.
  EXPECT_EQ(dis.authority, "v2");
  auto profile = base::validate<AvatarProfileEntry>(json{{"name", "a"}});
  // An exact comparison with the double 0.22: a default held as a float would not be equal to it.
  EXPECT_EQ(profile.pip_size, 0.22);
  EXPECT_EQ(profile.animation_in, "fade");
  // The body gives only the ticket and its lifetime; the scope falls back to "stream".
  EXPECT_EQ(base::validate<AuthTicket>(json{{"ticket", "t"}, {"expires_in", 120}}).scope, "stream");
  // A connection that does not mention compatibility counts as compatible.
  EXPECT_TRUE(base::validate<ConnectionStatus>(json{{"plugin_id", "p"}, {"connection_id", "p"}, {"available", true}}).compatible);
  // Profile overrides go out without null members when nulls are excluded.
  auto with_override =
      base::validate<AvatarProfileEntry>(json{{"name", "a"}, {"layout_overrides", {{"9:16", {{"pos_x", 0.1}, {"pos_y", 0.2}}}}}});
  // Comparing the whole object also proves absence: had the unset pip_size gone out as null, the
  // extra key would make the two sides differ. The second argument of dump is what excludes nulls.
  EXPECT_EQ(base::dump(with_override, true)["layout_overrides"]["9:16"], json({{"pos_x", 0.1}, {"pos_y", 0.2}}));
}

}  // namespace
