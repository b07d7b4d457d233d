// Capture markers of demo scenes: the rows that layout reads, written by
// each successful capture (or a back-fill from capture files), always a whole
// scene at a time.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"
#include "base/time_text.h"
#include "server/projects.h"

namespace server::projects {

using nlohmann::json;
namespace {

// Accepts a JSON number, or a string that is one number once trimmed: "1.5" gives 1.5, but "1.5s"
// is refused because strtod stops before the end. Text such as "nan" or "inf" still passes here
// and is filtered out by _validated_capture_markers.
std::optional<double> read_seconds(const json& t) {
  if (t.is_number()) return t.get<double>();
  if (!t.is_string()) return std::nullopt;
  auto text = base::trim(t.get<std::string>());
  if (text.empty()) return std::nullopt;
  // strtod sets errno on a range error but does not reset it, so a stale value would reject good
  // text.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// Null, "", [], {}, false and 0 all count as empty, so a marker whose id is the number 0 is
// dropped, while the string "0" is kept.
bool non_empty(const json& v) {
  if (v.is_null()) return false;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  return true;
}

// Deleting first makes the given set the scene's whole content: markers missing from it disappear,
// and an empty set just clears the scene. Call it inside a transaction, or a failed insert would
// leave the scene with part of its markers.
void write_markers(base::Connection& c, const std::string& project_id, const std::string& scene_id,
                   const MarkerSet& markers, const std::string& now) {
  c.execute("DELETE FROM capture_markers WHERE project_id = ? AND scene_id = ?", {project_id, scene_id});
  for (const auto& [marker_id, seconds] : markers)
    c.execute(
        "INSERT INTO capture_markers (project_id, scene_id, marker_id, time_sec, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {project_id, scene_id, marker_id, seconds, now, now});
}

// A non-string id becomes its JSON text, so 7 gives "7". A missing or null id gives "", which the
// callers take as a reason to skip the scene.
std::string scene_id_text(const json& scene) {
  auto it = scene.find("id");
  if (it == scene.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool is_demo(const json& scene) {
  auto it = scene.find("type");
  return it != scene.end() && it->is_string() && *it == "demo";
}

}  // namespace

MarkerSet _validated_capture_markers(const json& markers) {
  MarkerSet out;
  if (!markers.is_array()) return out;
  for (const auto& entry : markers) {
    // The entry is const, and operator[] on a const JSON object needs the key to exist, so "t" is
    // checked before it is read below.
    if (!entry.is_object() || !entry.contains("t")) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !non_empty(*id)) continue;
    auto seconds = read_seconds(entry["t"]);
    // Zero is a valid time; negative, infinite and NaN times drop the marker without failing the
    // rest of the track.
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0) continue;
    // A repeated id overwrites the earlier time, so the last valid entry wins.
    out[id->is_string() ? id->get<std::string>() : base::dumps(*id)] = *seconds;
  }
  return out;
}

void replace_capture_markers(const std::string& project_id, const std::string& scene_id, const MarkerSet& markers) {
  tx([&](base::Connection& c) { write_markers(c, project_id, scene_id, markers, base::iso_utc()); });
}

void publish_capture_markers(const std::string& project_id, const std::string& scene_id, const json& track) {
  // A track that is no object, or has no "markers", gives null here. That validates to an empty
  // set, so publishing it clears the scene's stored markers.
  json markers = track.is_object() ? track.value("markers", json()) : json();
  replace_capture_markers(project_id, scene_id, _validated_capture_markers(markers));
}

// Collects the markers from the files first and opens the transaction only afterwards, so no disk
// reading happens while it is held. Returns the number of markers written, not of scenes.
int backfill_capture_markers(const std::string& project_id, const json& scenes) {
  std::vector<std::pair<std::string, MarkerSet>> captures;
  auto work = _project_dir(project_id) / "work";
  for (const auto& scene : scenes.is_array() ? scenes : json::array()) {
    if (!scene.is_object() || !is_demo(scene)) continue;
    auto id = scene_id_text(scene);
    if (id.empty()) continue;
    auto folder = base::safe_join(work, id);
    if (!folder) continue;
    auto text = base::read_text(*folder / "cursor_track.json");
    if (!text) continue;
    // With exceptions turned off, a malformed file yields a discarded value and its scene is
    // skipped, keeping the markers already stored. A readable track without valid markers is still
    // collected and clears its scene.
    json track = json::parse(*text, nullptr, false);
    if (track.is_discarded() || !track.is_object()) continue;
    captures.emplace_back(id, _validated_capture_markers(track.value("markers", json())));
  }
  if (captures.empty()) return 0;
  return tx([&](base::Connection& c) {
    int written = 0;
    auto now = base::iso_utc();
    for (const auto& [scene_id, markers] : captures) {
      write_markers(c, project_id, scene_id, markers, now);
      written += static_cast<int>(markers.size());
    }
    return written;
  });
}

SceneMarkers load_capture_markers(const std::string& project_id, const json& scenes, base::Connection* db) {
  SceneMarkers out;
  std::vector<std::string> ids;
  for (const auto& scene : scenes.is_array() ? scenes : json::array()) {
    if (!scene.is_object() || !is_demo(scene)) continue;
    auto id = scene_id_text(scene);
    if (!id.empty()) ids.push_back(id);
  }
  if (ids.empty()) return out;
  std::optional<base::Connection> own;
  // A connection opened here lives in `own`, declared outside the branch so that it outlasts the
  // query; a connection passed in is borrowed.
  if (!db) db = &own.emplace(db_conn());
  // One placeholder per id; the ids themselves are bound.
  std::string sql = "SELECT scene_id, marker_id, time_sec FROM capture_markers WHERE project_id = ? AND scene_id IN (";
  base::SqlParams params{project_id};
  for (size_t i = 0; i < ids.size(); ++i) {
    sql += i ? ", ?" : "?";
    params.emplace_back(ids[i]);
  }
  sql += ") ORDER BY scene_id, marker_id";
  // Scenes without stored rows get no entry in the result.
  for (const auto& row : db->query(sql, params))
    out[*row.text("scene_id")][*row.text("marker_id")] = row.real("time_sec").value_or(0.0);
  return out;
}

json markers_json(const SceneMarkers& markers) {
  json out = json::object();
  for (const auto& [scene, set] : markers) {
    json& m = out[scene] = json::object();
    for (const auto& [id, seconds] : set) m[id] = seconds;
  }
  return out;
}

}  // namespace server::projects
