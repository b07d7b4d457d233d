// Which projects use which music library tracks, kept from the track's side
// in `music_track_projects`.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/time_text.h"
#include "server/music_store.h"
#include "server/projects.h"
#include "server/projects_internal.h"

namespace server::projects {

using nlohmann::json;
namespace {

// The statement must take exactly one parameter and name its column "id", by alias if need be. A
// null value becomes an empty string, not a skipped row.
std::vector<std::string> first_column(const std::string& sql, const std::string& key) {
  auto db = db_conn();
  std::vector<std::string> out;
  for (const auto& row : db.query(sql, {key})) out.push_back(row.text("id").value_or(""));
  return out;
}

// Whether a stored audio track object plays the library track.
bool plays_track(const json& track, const std::string& track_id) {
  // Only a text reference can match: a missing, null or numeric "music_track_id" means the track
  // does not play it.
  if (!track.is_object()) return false;
  auto ref = track.find("music_track_id");
  return ref != track.end() && ref->is_string() && ref->get_ref<const std::string&>() == track_id;
}

// Projects whose stored audio tracks, or whose music bed, name the track,
// link or not (a duplicate, a template and an import carry their beds but no
// link), oldest project first.
std::vector<std::string> projects_naming_track(const std::string& track_id) {
  // A plain id reads the same in every JSON text of the column, so a text
  // search narrows the rows to decode; the decoded tracks decide.
  const bool plain = std::all_of(track_id.begin(), track_id.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
  });
  auto db = db_conn();
  std::vector<std::string> out;
  // For an id that is not plain the second parameter is 0, which makes "? = 0" true and selects
  // every project, leaving the decision to the decoding below.
  for (const auto& row : db.query("SELECT id, music, audio_tracks FROM projects WHERE music = ? OR ? = 0 OR "
                                  "instr(audio_tracks, ?) > 0 ORDER BY created_at, rowid",
                                  {track_id, plain ? 1 : 0, track_id})) {
    const std::string id = row.text("id").value_or("");
    // The bed alone settles the match; going on to the tracks could list the same project twice.
    if (row.text("music") == track_id) {
      out.push_back(id);
      continue;
    }
    // Parsing without exceptions turns broken text into a value that is no array, so the project
    // is passed over. The decoding also weeds out rows where the id merely occurs elsewhere, such
    // as in a track's name.
    json tracks = json::parse(row.text("audio_tracks").value_or("[]"), nullptr, false);
    if (tracks.is_array() && std::any_of(tracks.begin(), tracks.end(),
                                         [&](const json& t) { return plays_track(t, track_id); }))
      out.push_back(id);
  }
  return out;
}

}  // namespace

void link_track_to_project(const std::string& track_id, const std::string& project_id) {
  tx([&](base::Connection& c) {
    // Where the table already holds the pair under a unique key, the insert is ignored and the
    // first created_at stays, and with it the place in the ordered lists.
    c.execute("INSERT OR IGNORE INTO music_track_projects (music_track_id, project_id, created_at) VALUES (?, ?, ?)",
              {track_id, project_id, base::iso_utc()});
  });
}

// Removes the track from the link table, the music bed, the audio tracks and the groups within one
// tx callback. The early returns end the callback normally, after the link and bed statements have
// run.
void unlink_track_from_project(const std::string& track_id, const std::string& project_id) {
  tx([&](base::Connection& c) {
    c.execute("DELETE FROM music_track_projects WHERE music_track_id = ? AND project_id = ?",
              {track_id, project_id});
    // The condition on music spares a bed that names a different track.
    c.execute("UPDATE projects SET music = NULL WHERE id = ? AND music = ?", {project_id, track_id});
    auto row = c.query_one("SELECT audio_tracks, groups FROM projects WHERE id = ?", {project_id});
    if (!row) return;
    json tracks = json::parse(row->text("audio_tracks").value_or("[]"), nullptr, false);
    if (!tracks.is_array()) return;
    json kept = json::array();
    std::set<std::string> dropped;
    for (auto& track : tracks) {
      if (plays_track(track, track_id)) {
        auto id = track.find("id");
        // Groups refer to audio tracks by the tracks' own ids, not by the library id, so those are
        // collected for the group cleanup.
        if (id != track.end() && id->is_string()) dropped.insert(id->get<std::string>());
        continue;
      }
      kept.push_back(std::move(track));
    }
    // Moved-out elements remain in `tracks` as empty values, so its size is still the original
    // count and equal sizes mean nothing was removed.
    if (kept.size() == tracks.size()) return;
    c.execute("UPDATE projects SET audio_tracks = ? WHERE id = ?", {detail::json_text(kept), project_id});
    json groups = json::parse(row->text("groups").value_or("[]"), nullptr, false);
    if (groups.is_array() && detail::drop_group_members(groups, dropped))
      c.execute("UPDATE projects SET groups = ? WHERE id = ?", {detail::json_text(groups), project_id});
  });
}

std::vector<std::string> list_projects_for_track(const std::string& track_id) {
  return first_column(
      "SELECT project_id AS id FROM music_track_projects WHERE music_track_id = ? ORDER BY created_at, rowid",
      track_id);
}

std::vector<std::string> list_projects_using_track(const std::string& track_id) {
  std::vector<std::string> out = list_projects_for_track(track_id);
  // Linked projects keep their order and come first; the others follow if not yet listed. Links B,
  // A and naming projects A, C give B, A, C.
  std::set<std::string> listed(out.begin(), out.end());
  for (auto& id : projects_naming_track(track_id))
    if (listed.insert(id).second) out.push_back(std::move(id));
  return out;
}

std::vector<std::string> list_tracks_for_project(const std::string& project_id) {
  return first_column(
      "SELECT music_track_id AS id FROM music_track_projects WHERE project_id = ? ORDER BY created_at, rowid",
      project_id);
}

std::map<std::string, std::vector<std::string>> list_track_links() {
  auto db = db_conn();
  std::map<std::string, std::vector<std::string>> links;
  // The map orders by track id, while the query's order survives inside each list: oldest link
  // first.
  for (const auto& row : db.query("SELECT music_track_id, project_id FROM music_track_projects ORDER BY created_at, rowid"))
    links[row.text("music_track_id").value_or("")].push_back(row.text("project_id").value_or(""));
  return links;
}

std::optional<std::string> get_music_track_active_path(const std::string& track_id) {
  auto db = db_conn();
  auto row = db.query_one("SELECT * FROM music_tracks WHERE id = ?", {track_id});
  // An unknown track gives nullopt; for a known one the music store's own helpers choose the path.
  if (!row) return std::nullopt;
  return music::_active_audio_path(music::_row_to_dict(*row));
}

// The id depends on nothing but its two parts, so the same pair gives the same id again: "p1" and
// "a2" make "rm_p1_a2".
std::string project_owned_music_track_id(const std::string& project_id, const std::string& audio_track_id) {
  return "rm_" + project_id + "_" + audio_track_id;
}

}  // namespace server::projects
