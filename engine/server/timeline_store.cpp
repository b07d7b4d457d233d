/*
 * Computes and applies changes to a project's timeline and keeps revisions for undo and redo. The
 * edits work on parsed copies of the three stored lists and hand the old and new column texts to
 * write_edit, which updates the project and records a revision in the caller's transaction; a
 * restore copies one side of a revision back. An edit that finds nothing to change returns nullopt
 * and writes nothing. Audio alignment and reflow read and write in one immediate transaction,
 * while the narration fit first reads outside the lock and compares the columns again before it
 * writes.
 */
#include "server/timeline_store.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/record.h"
#include "base/time_text.h"
#include "domain/timeline/anchors.h"
#include "domain/timeline/positions.h"
#include "domain/timeline/spans.h"
#include "server/connections/peer_transport.h"
#include "server/projects.h"
#include "server/projects_internal.h"
#include "server/connections/voice_timing.h"
#include "server/store_errors.h"
#include "server/timeline_store_testing.h"
#include "server/timing/narration_fit.h"
#include "server/timing/narration_repairs.h"

namespace server::timeline_store {

namespace {

namespace tl = domain::timeline;
using nlohmann::json;
using timing::CellChange;

// The three timeline columns as stored.
struct ColumnTexts {
  // Kept as raw text, so a revision can hold the columns exactly as they were, including their
  // formatting.
  std::string scenes, effects, audio;
  // Compares text and not parsed JSON, so lists that differ only in formatting count as different.
  // The narration fit uses this to detect a write since its read.
  bool operator==(const ColumnTexts&) const = default;
};

// The three lists parsed; an empty (or missing) column counts as an empty list.
struct Lists {
  json scenes = json::array(), effects = json::array(), audio = json::array();
};

// Only empty text is forgiven; malformed JSON throws json::parse_error to the caller.
json parse_list(const std::string& text) {
  if (text.empty()) return json::array();
  return json::parse(text);
}

Lists parse(const ColumnTexts& texts) {
  return {parse_list(texts.scenes), parse_list(texts.effects), parse_list(texts.audio)};
}

// Null columns become empty text, and a missing project throws, so the callers need no check of
// their own.
ColumnTexts read_columns(base::Connection& db, const std::string& project_id) {
  auto row = db.query_one("SELECT scenes, effects_tracks, audio_tracks FROM projects WHERE id = ?", {project_id});
  if (!row) throw NotFoundError(project_id);
  return {row->text("scenes").value_or(""), row->text("effects_tracks").value_or(""),
          row->text("audio_tracks").value_or("")};
}

// Gives revisions, previews and stored_timeline the same three keys, so their sides can be
// compared directly.
json side(const json& scenes, const json& effects, const json& audio) {
  return {{"scenes", scenes}, {"effects_tracks", effects}, {"audio_tracks", audio}};
}

json revision_from_row(const base::Row& row) {
  auto list = [&](const char* column) { return parse_list(row.text(column).value_or("")); };
  return {{"id", row.text("id").value_or("")},
          {"project_id", row.text("project_id").value_or("")},
          {"created_at", row.text("created_at").value_or("")},
          {"kind", row.text("kind").value_or("")},
          {"before", side(list("before_scenes"), list("before_effects_tracks"), list("before_audio_tracks"))},
          {"after", side(list("after_scenes"), list("after_effects_tracks"), list("after_audio_tracks"))}};
}

json read_revision(base::Connection& db, const std::string& revision_id) {
  auto row = db.query_one("SELECT * FROM timeline_revisions WHERE id = ?", {revision_id});
  if (!row) throw NotFoundError(revision_id);
  return revision_from_row(*row);
}

// Inserts one revision row with `now` as its time; returns its id.
std::string insert_revision(base::Connection& db, const std::string& project_id, const std::string& kind,
                            const ColumnTexts& before, const ColumnTexts& after, const std::string& now) {
  std::string id = base::uuid4_hex();
  db.execute(
      "INSERT INTO timeline_revisions (id, project_id, created_at, kind, before_scenes, before_effects_tracks, "
      "before_audio_tracks, after_scenes, after_effects_tracks, after_audio_tracks) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, project_id, now, kind, before.scenes, before.effects, before.audio, after.scenes, after.effects,
       after.audio});
  return id;
}

// Writes the three timeline columns from `after` with updated_at now and
// records the revision at the same time, on `db` inside the caller's
// transaction; returns the revision as read back.
json write_edit(base::Connection& db, const std::string& project_id, const std::string& kind,
                const ColumnTexts& before, const ColumnTexts& after) {
  std::string now = base::iso_utc();
  db.execute(
      "UPDATE projects SET scenes = ?, effects_tracks = ?, audio_tracks = ?, updated_at = ? WHERE id = ?",
      {after.scenes, after.effects, after.audio, now, project_id});
  auto id = insert_revision(db, project_id, kind, before, after, now);
  // Reading the row back gives the caller the same shape that list_timeline_revisions returns.
  return read_revision(db, id);
}

json markers_for(base::Connection& db, const std::string& project_id, const json& scenes) {
  // Hands on the caller's connection, so the markers are loaded through the same one that the edit
  // uses.
  return projects::markers_json(projects::load_capture_markers(project_id, scenes, &db));
}

// Makes ids comparable as text: a numeric 7 becomes "7", and a missing or null id becomes an empty
// string.
std::string id_text(const json& item) {
  auto it = item.find("id");
  if (it == item.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Groups are not part of a revision: after a restore, members that none of
// the restored lists holds are taken out of their groups, as deleting an
// item does, so the next whole save still passes the group check.
void drop_members_not_restored(base::Connection& db, const std::string& project_id, const ColumnTexts& restored) {
  auto row = db.query_one("SELECT groups FROM projects WHERE id = ?", {project_id});
  // Parses without exceptions. A missing row, empty text or malformed JSON gives a value that is
  // not an array, and the groups then stay as they are.
  json groups = json::parse(row ? row->text("groups").value_or("") : "", nullptr, false);
  if (!groups.is_array()) return;
  std::set<std::string> present;
  for (const auto* text : {&restored.scenes, &restored.effects, &restored.audio}) {
    json items = json::parse(text->empty() ? "[]" : *text, nullptr, false);
    if (!items.is_array()) continue;
    for (const auto& item : items)
      if (item.is_object() && item.contains("id")) present.insert(id_text(item));
  }
  // Collected as a set, so a member named by several groups is handled once. With members a, b and
  // c and only a and c in the restored lists, the set holds b.
  std::set<std::string> gone;
  for (const auto& group : groups) {
    if (!group.is_object() || !group.contains("member_ids") || !group["member_ids"].is_array()) continue;
    for (const auto& member : group["member_ids"])
      if (member.is_string() && !present.count(member.get<std::string>())) gone.insert(member.get<std::string>());
  }
  if (projects::detail::drop_group_members(groups, gone))
    db.execute("UPDATE projects SET groups = ? WHERE id = ?", {projects::detail::json_text(groups), project_id});
}

// The proposals of preview_audio_alignment by track id.
std::map<std::string, json> proposals_by_id(const json& scenes, const json& tracks, const json& markers) {
  std::map<std::string, json> out;
  // emplace keeps the first proposal if two tracks share an id.
  for (const auto& p : tl::preview_audio_alignment(scenes, tracks, markers)) out.emplace(id_text(p), p);
  return out;
}

// No proposal and no movable flag both count as false. A true result therefore means that the id
// is in the map, and callers rely on this when they use at().
bool movable(const std::map<std::string, json>& proposals, const std::string& id) {
  auto it = proposals.find(id);
  return it != proposals.end() && it->second.value("movable", false);
}

// ---- Narration fit ---------------------------------------------------------

timing::FitOptions fit_options() {
  timing::FitOptions options;
  // The timing is looked up when the callback is called, not when the options are built, so it is
  // the fit itself that may wait for the avatar engine.
  options.timing_for_voice = [](const std::optional<std::string>& voice) -> std::optional<timing::VoiceTiming> {
    return connections::calibrated_timing(voice);
  };
  return options;
}

template <class T>
json dump_list(const std::vector<T>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(base::dump(item));
  return out;
}

// Writes `changes` into the working copies; returns the ids written, in order.
std::vector<std::string> write_changes(json& scenes, json& effects, const std::vector<CellChange>& changes) {
  // The pointers lead into the two arrays. They stay valid because the loop below changes members
  // of the items but does not add or remove items. If a scene and an effect clip share an id, the
  // effect clip wins, as it is entered last.
  std::map<std::string, std::pair<json*, bool>> by_id;  // clip, is an effect clip
  for (auto& scene : scenes) by_id[timing::occupant_id(scene)] = {&scene, false};
  for (auto& clip : effects) by_id[timing::occupant_id(clip)] = {&clip, true};
  std::vector<std::string> written;
  for (const auto& change : changes) {
    auto it = by_id.find(change.clip_id);
    if (it == by_id.end()) continue;  // the clip is gone since the fit was computed
    auto& [clip, is_effect] = it->second;
    (*clip)["start"] = change.proposed_start;
    (*clip)["duration"] = change.proposed_duration;
    (*clip)["duration_source"] = "estimated";
    // Without a hold the key is erased, or a hold left by an earlier fit would remain on a clip
    // that no longer has one.
    if (change.tail_hold_seconds > 0)
      (*clip)["tail_hold_seconds"] = change.tail_hold_seconds;
    else
      clip->erase("tail_hold_seconds");
    // The save re-derives an effect clip's start from its anchor, so a start
    // written alone would be undone by the next save.
    if (is_effect) (*clip)["anchor"] = {{"kind", "timeline"}, {"offset", change.proposed_start}};
    written.push_back(change.clip_id);
  }
  return written;
}

// Keeps the order of `changes`, not that of the ids, and ignores ids for which there is no change.
std::vector<CellChange> select(const std::vector<CellChange>& changes, const IdSet& ids) {
  std::vector<CellChange> out;
  for (const auto& c : changes)
    if (ids.count(c.clip_id)) out.push_back(c);
  return out;
}

// The outcome of a narration-fit apply computed from one read.
struct FitOutcome {
  json scenes, effects;
  std::vector<std::string> changed;
};

// Without `change_ids` the whole fit is taken, while an empty set selects none of it. For
// `coverage_ids` a missing set and an empty one both mean no coverage fixes, so those have to be
// asked for by id.
std::optional<FitOutcome> compute_fit(const Lists& lists, const std::optional<IdSet>& change_ids,
                                      const std::optional<IdSet>& coverage_ids) {
  json scenes = lists.scenes, effects = lists.effects;
  auto options = fit_options();
  auto changes = timing::fit_cells(timing::build_cells(scenes, effects), options);
  auto selected = change_ids ? select(changes, *change_ids) : changes;
  std::vector<CellChange> coverage;
  if (coverage_ids && !coverage_ids->empty()) {
    // Fixes sized against the timeline before the fit would be stale once
    // the fit has reflowed the visual lane.
    json fitted_scenes = scenes, fitted_effects = effects;
    write_changes(fitted_scenes, fitted_effects, selected);
    auto fixes = timing::propose_coverage_fixes(timing::build_cells(fitted_scenes, fitted_effects),
                                                timing::DEFAULT_TAIL);
    coverage = select(fixes, *coverage_ids);
  }
  if (selected.empty() && coverage.empty()) return std::nullopt;
  // The fit goes in first and the coverage second, so for a clip that is in both the coverage
  // values remain.
  auto changed = write_changes(scenes, effects, selected);
  // Each id is reported once: a fit of a and b followed by coverage of b and c gives a, b, c.
  for (const auto& id : write_changes(scenes, effects, coverage))
    if (std::find(changed.begin(), changed.end(), id) == changed.end()) changed.push_back(id);
  // None of the selected clips was found, so there is nothing to store and no revision to record.
  if (changed.empty()) return std::nullopt;
  return FitOutcome{std::move(scenes), std::move(effects), std::move(changed)};
}

std::mutex& hook_mutex() {
  // A local static is created on first use, so the mutex is ready whenever the hook is first set
  // or run.
  static std::mutex m;
  return m;
}
// Hands out a bare reference; callers must hold hook_mutex while they use it.
std::function<void()>& after_fit_read_hook() {
  static std::function<void()> hook;
  return hook;
}
void run_after_fit_read_hook() {
  // The hook is copied under the lock and called after it is released. A hook that sets or clears
  // the hook would otherwise wait for a mutex its own thread holds.
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = after_fit_read_hook();
  }
  if (hook) hook();
}

// Rounds computed from a read outside the write lock before the fit is
// computed inside it.
constexpr int kOptimisticRounds = 3;

json revision_with(json revision, const char* key, const std::vector<std::string>& ids) {
  revision[key] = ids;
  return revision;
}

}  // namespace

namespace testing {
// Passing an empty function removes the hook, because the runner skips an empty one.
void set_after_fit_read_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex());
  after_fit_read_hook() = std::move(hook);
}
}  // namespace testing

// ---- Gaps --------------------------------------------------------------------

models::TimelineGaps gaps_from_laid_out_timeline(const json& scenes, const json& effects, const json& tracks) {
  // Expects lists that have been laid out, since the spans are taken from them as they stand.
  models::TimelineGaps gaps;
  for (const auto& g : tl::video_gaps(scenes, effects)) gaps.video.push_back(g);
  // The audio is checked up to the latest end of a scene or effect clip. Scenes that end at 12 and
  // a clip that ends at 15 give 15, and a timeline with neither gives 0.
  double total = 0.0;
  for (const auto& s : tl::scene_spans(scenes)) total = std::max(total, s.second);
  for (const auto& s : tl::effect_spans(effects)) total = std::max(total, s.second);
  for (const auto& g : tl::audio_gaps(tracks, total)) gaps.audio.push_back(g);
  return gaps;
}

// Turns the decoded models back into the JSON shape of the columns. Nothing is laid out here, so
// the positions are those the project carries.
json stored_timeline(const models::ProjectData& project) {
  json scenes = json::array(), effects = json::array(), audio = json::array();
  for (const auto& scene : project.scenes) scenes.push_back(_scene_to_dict(scene));
  for (const auto& clip : project.effects_tracks) effects.push_back(base::dump(clip, true));
  for (const auto& track : project.audio_tracks) audio.push_back(base::dump(track, true));
  return side(scenes, effects, audio);
}

namespace {
Lists stored_forms(const models::ProjectData& project) {
  // Builds one object and moves the lists out of it, which avoids a second copy.
  json t = stored_timeline(project);
  return {std::move(t["scenes"]), std::move(t["effects_tracks"]), std::move(t["audio_tracks"])};
}
}  // namespace

// Without `markers` they are loaded for the project. The layout changes the local lists only, so
// neither the given project nor the stored row is altered.
models::TimelineGaps compute_project_gaps(const models::ProjectData& project, const json* markers) {
  auto lists = stored_forms(project);
  json marks = markers ? *markers
                       : projects::markers_json(projects::load_capture_markers(project.meta.id, lists.scenes));
  tl::layout_effects(lists.scenes, lists.effects, marks);
  return gaps_from_laid_out_timeline(lists.scenes, lists.effects, lists.audio);
}

// ---- Revisions ---------------------------------------------------------------

json list_timeline_revisions(const std::string& project_id) {
  auto db = projects::db_conn();
  // Checked first so that an unknown project throws, while a known one without revisions gives an
  // empty list.
  if (!db.query_one("SELECT 1 FROM projects WHERE id = ?", {project_id})) throw NotFoundError(project_id);
  json out = json::array();
  for (const auto& row :
       db.query("SELECT * FROM timeline_revisions WHERE project_id = ? ORDER BY created_at DESC, rowid DESC",
                {project_id}))
    out.push_back(revision_from_row(row));
  return out;
}

std::optional<json> apply_selected_audio_alignment(const std::string& project_id, const IdSet& track_ids) {
  // Returns before a transaction is opened, so an empty selection takes no write lock.
  if (track_ids.empty()) return std::nullopt;
  // The immediate mode takes the write lock before the read, so no other connection can change the
  // columns between the read and the write.
  return projects::tx(
      [&](base::Connection& db) -> std::optional<json> {
        auto before = read_columns(db, project_id);
        auto lists = parse(before);
        json audio = lists.audio;
        // The proposals are computed once, before a track is moved, so the moves in the loop do
        // not affect one another.
        auto proposals = proposals_by_id(lists.scenes, audio, markers_for(db, project_id, lists.scenes));
        std::vector<std::string> moved;
        for (auto& track : audio) {
          auto id = id_text(track);
          // Tracks that were not selected or cannot move are skipped silently. With a and b
          // selected and only a movable, changed_track_ids holds just a.
          if (!track_ids.count(id) || !movable(proposals, id)) continue;
          track["start_at"] = proposals.at(id)["proposed_start"];
          moved.push_back(id);
        }
        if (moved.empty()) return std::nullopt;
        // Starts from the stored texts, so scenes and effects are written back unchanged and only
        // the audio text is new.
        ColumnTexts after = before;
        after.audio = projects::detail::json_text(audio);
        return revision_with(write_edit(db, project_id, "selected_audio_alignment", before, after),
                             "changed_track_ids", moved);
      },
      base::TxMode::immediate);
}

namespace {
// A reflow computed from one read: the decoded lists before and after, the
// stored items that failed validation (kept as every write keeps them) and
// the columns exactly as stored.
struct Reflow {
  Lists before, after;
  projects::detail::SkippedItems kept;
  ColumnTexts stored;

  // Shows the decoded lists only; the items in `kept` appear on neither side.
  json preview() const {
    return {{"before", side(before.scenes, before.effects, before.audio)},
            {"after", side(after.scenes, after.effects, after.audio)}};
  }
};

Reflow reflow_of(base::Connection& db, const std::string& project_id) {
  auto row = projects::detail::read_row(db, project_id);
  if (!row) throw NotFoundError(project_id);
  auto decoded = projects::detail::decode_row(*row);
  // `before` comes from the decoded project, while `stored` takes the raw texts and so still has
  // the items that decoding skipped.
  Reflow r{stored_forms(decoded.project), {}, std::move(decoded.skipped),
           {row->text("scenes").value_or(""), row->text("effects_tracks").value_or(""),
            row->text("audio_tracks").value_or("")}};
  r.after = r.before;
  json markers = markers_for(db, project_id, r.after.scenes);
  tl::layout_effects(r.after.scenes, r.after.effects, markers);
  // Has to follow the layout, because the audio proposals depend on where the scenes and clips
  // have ended up. Proposals made earlier would align the tracks to the old positions.
  auto proposals = proposals_by_id(r.after.scenes, r.after.audio, markers);
  for (auto& track : r.after.audio) {
    auto id = id_text(track);
    if (movable(proposals, id)) track["start_at"] = proposals.at(id)["proposed_start"];
  }
  return r;
}
}  // namespace

json preview_full_linked_reflow(const std::string& project_id) {
  auto db = projects::db_conn();
  // Runs the same computation as the apply and stops short of writing.
  return reflow_of(db, project_id).preview();
}

std::optional<json> apply_full_linked_reflow(const std::string& project_id) {
  return projects::tx(
      [&](base::Connection& db) -> std::optional<json> {
        // Computed anew under the write lock instead of from an earlier preview, so the edit fits
        // the project as it is now.
        auto r = reflow_of(db, project_id);
        // Compares the decoded lists, not their texts. Different formatting or an item that failed
        // validation does not by itself lead to a revision.
        if (r.before.scenes == r.after.scenes && r.before.effects == r.after.effects &&
            r.before.audio == r.after.audio)
          return std::nullopt;
        // The before side is the row as stored, so an undo brings back every
        // item, also those that fail validation.
        using projects::detail::list_text;
        // The skipped items are joined to the reflowed lists again, or this write would delete
        // them.
        ColumnTexts after{list_text(r.after.scenes, r.kept.scenes), list_text(r.after.effects, r.kept.effects),
                          list_text(r.after.audio, r.kept.audio_tracks)};
        return write_edit(db, project_id, "full_linked_reflow", r.stored, after);
      },
      base::TxMode::immediate);
}

json save_timeline_baseline(const std::string& project_id) {
  return projects::tx(
      [&](base::Connection& db) {
        auto texts = read_columns(db, project_id);
        // Both sides get the same texts, so undo and redo of a baseline restore the same state.
        // The project row is not written, and its updated_at stays.
        auto id = insert_revision(db, project_id, "baseline", texts, texts, base::iso_utc());
        return read_revision(db, id);
      },
      base::TxMode::immediate);
}

models::ProjectData restore_timeline_revision(const std::string& project_id, const std::string& revision_id,
                                              const std::string& direction) {
  // Checked before the transaction, as any other word would be taken for redo below.
  if (direction != "undo" && direction != "redo") throw base::ValueError("direction must be 'undo' or 'redo'");
  return projects::tx(
      [&](base::Connection& db) {
        // Matching both ids keeps a revision of another project from being restored here; it is
        // reported as not found.
        auto rev = db.query_one("SELECT * FROM timeline_revisions WHERE id = ? AND project_id = ?",
                                {revision_id, project_id});
        if (!rev) throw NotFoundError(revision_id);
        // Picks the side by column name: undo with "scenes" reads before_scenes, redo reads
        // after_scenes.
        std::string prefix = direction == "undo" ? "before_" : "after_";
        auto text = [&](const char* list) { return rev->text(prefix + list).value_or(""); };
        const ColumnTexts restored{text("scenes"), text("effects_tracks"), text("audio_tracks")};
        // A restore records no revision of its own, so the same one can be undone and redone
        // repeatedly.
        int changed = db.execute(
            "UPDATE projects SET scenes = ?, effects_tracks = ?, audio_tracks = ?, updated_at = ? WHERE id = ?",
            {restored.scenes, restored.effects, restored.audio, base::iso_utc(), project_id});
        if (changed == 0) throw NotFoundError(project_id);
        drop_members_not_restored(db, project_id, restored);
        // Read after the groups have been cleaned, so the returned project shows the row in its
        // final state.
        auto row = db.query_one("SELECT * FROM projects WHERE id = ?", {project_id});
        if (!row) throw NotFoundError(project_id);
        return projects::_row_to_project(*row);
      },
      base::TxMode::immediate);
}

// ---- Narration fit -----------------------------------------------------------

json preview_narration_fit(const std::string& project_id) {
  // Every voice clip's timing asks the avatar engine; a hung one costs one wait.
  connections::peer_transport::WaitOncePerPeer one_wait_per_peer;
  // Declared outside the block so that the lists outlive the connection.
  Lists lists;
  {
    auto db = projects::db_conn();
    lists = parse(read_columns(db, project_id));
  }  // closed before the avatar engine is asked for any timing
  auto changes = timing::fit_cells(timing::build_cells(lists.scenes, lists.effects), fit_options());
  // Built from the lists as stored, so violations, gaps and coverage changes describe the timeline
  // before the fit. The apply sizes coverage after the selected fit changes, so its values can
  // differ from the ones shown here.
  auto cells = timing::build_cells(lists.scenes, lists.effects);
  auto violations = timing::find_violations(cells);
  auto gaps = timing::find_coverage_gaps(cells);
  auto coverage = timing::propose_coverage_fixes(cells, timing::DEFAULT_TAIL);
  return {{"changes", dump_list(changes)},          {"total_changes", changes.size()},
          {"violations", dump_list(violations)},    {"total_violations", violations.size()},
          {"coverage_gaps", dump_list(gaps)},       {"total_coverage_gaps", gaps.size()},
          {"coverage_changes", dump_list(coverage)}};
}

std::optional<json> apply_narration_fit(const std::string& project_id, const std::optional<IdSet>& change_ids,
                                        const std::optional<IdSet>& coverage_ids) {
  // Lives for the whole call, so the rounds below and the final attempt share the one wait.
  connections::peer_transport::WaitOncePerPeer one_wait_per_peer;
  // The fit asks the avatar engine for every voice, so it is computed from a
  // read outside the write lock; the write goes ahead only when the columns
  // are still as read, so a save in between is neither lost nor missing from
  // the revision's before side.
  auto finish = [&](base::Connection& db, const ColumnTexts& before,
                    const std::optional<FitOutcome>& outcome) -> std::optional<json> {
    if (!outcome) return std::nullopt;
    // The audio text is carried over as read; a narration fit replaces scenes and effects only.
    ColumnTexts after = before;
    after.scenes = projects::detail::json_text(outcome->scenes);
    after.effects = projects::detail::json_text(outcome->effects);
    return revision_with(write_edit(db, project_id, "narration_fit", before, after), "changed_clip_ids",
                         outcome->changed);
  };
  // A round ends the call unless the columns changed after its read. In that case the outcome is
  // dropped and the next round starts from a new read.
  for (int round = 0; round < kOptimisticRounds; ++round) {
    ColumnTexts first;
    {
      auto db = projects::db_conn();
      first = read_columns(db, project_id);
    }
    auto outcome = compute_fit(parse(first), change_ids, coverage_ids);
    // Sits between the read and the write transaction, so a test can change the project here and
    // make the round stale.
    run_after_fit_read_hook();
    if (!outcome) {
      // Nothing to write as read; a concurrent change may have made it so,
      // which the next round would find. A stale "nothing" is harmless.
      return std::nullopt;
    }
    // Keeps "stale, try again" apart from "no revision", which a bare nullopt could not do.
    struct Result {
      bool stale = false;
      std::optional<json> revision;
    };
    auto result = projects::tx(
        [&](base::Connection& db) {
          auto now = read_columns(db, project_id);
          // Compared under the write lock, so equal texts stay equal until the write and `first`
          // is a true before side.
          if (!(now == first)) return Result{true, std::nullopt};
          return Result{false, finish(db, first, outcome)};
        },
        base::TxMode::immediate);
    if (!result.stale) return result.revision;
  }
  // Reached after three stale rounds. Read, fit and write now share one transaction, so no save
  // can come between them, at the price of holding the write lock while the avatar engine may be
  // asked.
  return projects::tx(
      [&](base::Connection& db) {
        auto before = read_columns(db, project_id);
        return finish(db, before, compute_fit(parse(before), change_ids, coverage_ids));
      },
      base::TxMode::immediate);
}

}  // namespace server::timeline_store
