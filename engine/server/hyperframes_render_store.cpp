/*
 * Keeps two records of composition renders in the database, the latest state of a composition and
 * a history with a row per render, along with the files that go with them. A history row starts as
 * "rendering" in create_history_entry. finish_history_entry closes it and archives the video in a
 * folder named by the entry's id, while finish_history_entry_if_rendering closes it only if it is
 * still open. Progress lines are not stored in the database: load_state reads them from the
 * composition's log file. Posters are stills cut from the video and rebuilt once the video is
 * newer.
 */
#include "server/hyperframes_render_store.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/media_tools.h"
#include "base/temp_names.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time_text.h"
#include "marketing/hyperframes/render_folders.h"
#include "server/db.h"
#include "server/media.h"

namespace server::hyperframes_runtime {

namespace fs = std::filesystem;
using nlohmann::json;
namespace hf = marketing::hyperframes;

namespace {

std::vector<std::string> read_log_lines(const std::string& composition_id) {
  std::ifstream in(hf::log_path(composition_id), std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // A log read while it is being written can end inside a multi-byte character. Broken bytes are
  // replaced over the whole text before it is cut into lines.
  const std::string text = base::utf8_replace_invalid(bytes.str());
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b": blank lines are kept, the final newline adds no extra line,
  // and a last line without a newline still counts.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A column that is NULL, holds something other than an object or cannot be parsed reads as {}, so
// one bad value does not fail a whole history listing.
json object_column(const base::Row& row, const char* name) {
  try {
    auto value = row.json(name);
    if (value && value->is_object()) return *value;
  } catch (const std::exception&) {
  }
  return json::object();
}

// Columns that the entry requires fall back to empty text, while the optional ones stay nullopt; a
// render still running thus has no finished_at, size or digest.
HyperframesRenderHistoryEntry entry_from_row(const base::Row& row) {
  HyperframesRenderHistoryEntry e;
  e.id = row.text("id").value_or("");
  e.composition_id = row.text("composition_id").value_or("");
  e.created_at = row.text("created_at").value_or("");
  e.finished_at = row.text("finished_at");
  e.status = row.text("status").value_or("");
  e.output_path = row.text("output_path");
  e.error = row.text("error");
  e.variables = object_column(row, "variables");
  e.brand_snapshot = object_column(row, "brand_snapshot");
  e.block_name = row.text("block_name").value_or("");
  e.input_digest = row.text("input_digest");
  e.output_digest = row.text("output_digest");
  e.size_bytes = row.integer("size_bytes");
  e.duration_sec = row.real("duration_sec");
  return e;
}

}  // namespace

// Replaces the whole row, so a status without a pid or an error clears the earlier values. Callers
// must pass the complete state, not just what changed; progress_lines is not saved.
void save_state(const HyperframesRenderStatus& s) {
  auto db = _get_conn();
  base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    c.execute(
        "INSERT OR REPLACE INTO hyperframes_render_state "
        "(composition_id, status, output_path, error, started_at, pid, history_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {s.composition_id, s.status, s.output_path, s.error, s.started_at, s.pid, s.history_id});
  });
}

std::optional<HyperframesRenderStatus> load_state(const std::string& composition_id) {
  auto db = _get_conn();
  auto row = db.query_one("SELECT * FROM hyperframes_render_state WHERE composition_id = ?", {composition_id});
  if (!row) return std::nullopt;
  HyperframesRenderStatus s;
  s.composition_id = composition_id;
  s.status = row->text("status").value_or("idle");
  s.output_path = row->text("output_path");
  s.error = row->text("error");
  s.started_at = row->real("started_at");
  s.pid = row->integer("pid");
  // The column is asked for first, so a row without it loads as a state with no history link.
  s.history_id = row->has("history_id") ? row->text("history_id") : std::nullopt;
  s.progress_lines = read_log_lines(composition_id);
  return s;
}

// Marks a render as failed only if the row is still the one the caller read. Had that been pid 41
// and a new render since saved pid 57, no row matches, the new render stays untouched and the
// answer is false. `read` must therefore carry pid and started_at just as load_state returned
// them.
bool mark_stale_if_unchanged(const HyperframesRenderStatus& read, const std::optional<std::string>& error) {
  auto db = _get_conn();
  // IS is used because in SQL NULL = NULL is not true; a row without a pid or start time must
  // match a state read without one.
  return db.execute(
             "UPDATE hyperframes_render_state SET status = 'error', pid = NULL, error = ? "
             "WHERE composition_id = ? AND status = 'rendering' AND pid IS ? AND started_at IS ?",
             {error, read.composition_id, read.pid, read.started_at}) > 0;
}

// Reports what the rows say and does not check whether the render processes are still alive.
std::vector<std::string> rendering_composition_ids() {
  auto db = _get_conn();
  std::vector<std::string> ids;
  for (const auto& row : db.query("SELECT composition_id FROM hyperframes_render_state WHERE status = 'rendering' "
                                  "ORDER BY composition_id")) {
    ids.push_back(row.text("composition_id").value_or(""));
  }
  return ids;
}

HyperframesRenderHistoryEntry create_history_entry(const std::string& composition_id, const std::string& block_name,
                                                   const json& variables, const std::optional<std::string>& input_digest,
                                                   const std::optional<json>& brand_snapshot) {
  HyperframesRenderHistoryEntry e;
  e.id = "hfr_" + base::uuid4_hex();
  e.composition_id = composition_id;
  e.created_at = base::iso_utc();
  e.status = "rendering";
  // Anything but an object is stored as {}, the same form object_column falls back to on reading.
  e.variables = variables.is_object() ? variables : json::object();
  e.brand_snapshot = brand_snapshot && brand_snapshot->is_object() ? *brand_snapshot : json::object();
  e.block_name = block_name;
  e.input_digest = input_digest;
  auto db = _get_conn();
  // The finishing columns are left out here and are filled in by the finish calls through the
  // entry's id.
  db.execute(
      "INSERT INTO hyperframes_render_history (id, composition_id, created_at, status, variables, brand_snapshot, "
      "block_name, input_digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {e.id, e.composition_id, e.created_at, e.status, base::dumps(e.variables.get()),
       base::dumps(e.brand_snapshot.get()), e.block_name, e.input_digest});
  return e;
}

// The file work comes before the row update. If the folder or the copy fails, the exception leaves
// before the UPDATE, so the row never names a video that was not archived. Without an mp4, or when
// it is not a regular file, the path, digest, size and duration are written as NULL.
void finish_history_entry(const std::string& history_id, const std::string& status,
                          const std::optional<fs::path>& mp4, const std::optional<std::string>& error) {
  std::optional<std::string> archived, digest;
  std::optional<int64_t> size;
  std::optional<double> duration;
  std::error_code ec;
  if (mp4 && fs::is_regular_file(*mp4, ec)) {
    const fs::path folder = hf::HISTORY_DIR() / history_id;
    fs::create_directories(folder);
    const fs::path copy = folder / "video.mp4";
    // Overwriting lets a repeated call for the same entry replace its earlier copy.
    fs::copy_file(*mp4, copy, fs::copy_options::overwrite_existing);
    // A plain copy need not keep the modification time, so the render's own is carried over;
    // failing to set it is ignored.
    fs::last_write_time(copy, fs::last_write_time(*mp4), ec);
    archived = copy.string();
    // Size, digest and duration are taken from the copy, so they describe the archived file even
    // if the next render overwrites the source.
    size = static_cast<int64_t>(fs::file_size(copy));
    digest = base::sha256_file(copy);
    duration = probe_duration(copy, {hf::RENDERS_DIR()});
  }
  // Opened only now, so no connection is held during the copying, hashing and probing.
  auto db = _get_conn();
  db.execute(
      "UPDATE hyperframes_render_history SET finished_at = ?, status = ?, output_path = ?, error = ?, "
      "output_digest = ?, size_bytes = ?, duration_sec = ? WHERE id = ?",
      {base::iso_utc(), status, archived, error, digest, size, duration, history_id});
}

// The status test is part of the UPDATE, so of two callers closing the same render only the first
// changes the row and gets true. The output columns are left alone.
bool finish_history_entry_if_rendering(const std::string& history_id, const std::string& status,
                                       const std::string& error) {
  auto db = _get_conn();
  return db.execute(
             "UPDATE hyperframes_render_history SET finished_at = ?, status = ?, error = ? "
             "WHERE id = ? AND status = 'rendering'",
             {base::iso_utc(), status, error, history_id}) > 0;
}

std::vector<HyperframesRenderHistoryEntry> list_history(const std::string& composition_id) {
  auto db = _get_conn();
  std::vector<HyperframesRenderHistoryEntry> out;
  // rowid orders renders that share a created_at, the later insert first.
  for (const auto& row : db.query("SELECT * FROM hyperframes_render_history WHERE composition_id = ? "
                                  "ORDER BY created_at DESC, rowid DESC",
                                  {composition_id})) {
    out.push_back(entry_from_row(row));
  }
  return out;
}

std::optional<HyperframesRenderHistoryEntry> get_history_entry(const std::string& composition_id,
                                                               const std::string& history_id) {
  auto db = _get_conn();
  // Both ids must match, so asking for another composition's render gives nullopt.
  auto row = db.query_one("SELECT * FROM hyperframes_render_history WHERE composition_id = ? AND id = ?",
                          {composition_id, history_id});
  if (!row) return std::nullopt;
  return entry_from_row(*row);
}

void delete_history_entry(const std::string& composition_id, const std::string& history_id) {
  int removed;
  {
    // The inner scope ends the connection before the folder is removed, which can take longer.
    auto db = _get_conn();
    removed = db.execute("DELETE FROM hyperframes_render_history WHERE id = ? AND composition_id = ?",
                         {history_id, composition_id});
  }
  // Without a deleted row the files stay: an id that belongs to another composition must not cost
  // that one its video.
  if (removed == 0) return;
  // The id came from our own row; a stray separator still must not reach
  // outside the history folder.
  if (history_id.find('/') != std::string::npos || history_id == ".." || history_id == "." || history_id.empty()) {
    // Joined to the history folder, an empty id or "." would name the folder itself and ".." its
    // parent, and the call below removes whole trees.
    return;
  }
  std::error_code ec;
  // The row is already gone, so a folder that cannot be removed does not fail the call.
  fs::remove_all(hf::HISTORY_DIR() / history_id, ec);
}

void delete_all_history_for_composition(const std::string& composition_id) {
  // Goes through the single delete, so each entry's folder goes with its row; the list is read in
  // full before the first deletion.
  for (const auto& entry : list_history(composition_id)) delete_history_entry(composition_id, entry.id);
}

fs::path poster_path(const std::string& composition_id) { return hf::POSTERS_DIR() / (composition_id + ".jpg"); }

// Returns the poster already on disk while it is current, else has ffmpeg make a new one. Every
// failure ends in nullopt rather than an exception once the work inside the try has begun.
std::optional<fs::path> ensure_poster(const std::string& composition_id, const fs::path& mp4) {
  std::error_code ec;
  if (!fs::is_regular_file(mp4, ec)) return std::nullopt;
  const fs::path poster = poster_path(composition_id);
  auto poster_time = fs::last_write_time(poster, ec);
  // The error code is tested first because a missing poster sets it and leaves no usable time. A
  // poster from 12:05 serves a video from 12:00, and equal times also count as current; a new
  // video at 12:10 forces a rebuild.
  if (!ec && fs::is_regular_file(poster, ec) && poster_time >= fs::last_write_time(mp4, ec)) return poster;
  // The image is written under a temporary name and renamed only when complete, so a reader never
  // meets a half-written poster.
  const fs::path temporary = base::temp_sibling(poster);
  try {
    fs::create_directories(hf::POSTERS_DIR());
    base::ProcessSpec spec;
    // -sseof applies to the input that follows, so it must stand before -i. It starts 0.1 s before
    // the end, at 9.9 s of a 10 s video, and the poster shows the closing moment.
    spec.argv = base::media_tool_argv({"ffmpeg", "-y", "-sseof", "-0.1", "-i", mp4.string(), "-frames:v", "1",
                                       "-q:v", "3", temporary.string()});
    auto result = base::run_process(spec, std::chrono::seconds(30));
    // The file is checked as well as the exit code, since ffmpeg can end without an error and yet
    // have written no frame.
    if (!result.timed_out && result.exit_code == 0 && fs::is_regular_file(temporary, ec)) {
      fs::rename(temporary, poster);
      return poster;
    }
  } catch (const std::exception&) {
    // No ffmpeg or no folder: the render stands without a poster.
  }
  // Timeouts, failed runs and exceptions all arrive here, where partial output is dropped. An
  // outdated poster stays on disk but is not returned.
  fs::remove(temporary, ec);
  return std::nullopt;
}

}  // namespace server::hyperframes_runtime
