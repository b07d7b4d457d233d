#pragma once
// The durable record of composition renders, shared by every process that
// renders compositions: one state row per composition, one history row per
// render with an archived copy of its video, and the final-frame poster.
// Every call opens its own store connection.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/models/render_state.h"

namespace server::hyperframes_runtime {

using models::HyperframesRenderHistoryEntry;
using models::HyperframesRenderStatus;

// Writes the composition's state row whole (INSERT OR REPLACE) in one
// transaction; the progress lines are not stored.
void save_state(const HyperframesRenderStatus& status);

// The status from the row with its progress lines read from the log (none
// when there is no log), or nullopt when there is no row.
std::optional<HyperframesRenderStatus> load_state(const std::string& composition_id);

// Writes status "error" with `error`, and no pid, over the composition's row
// only while it still says "rendering" with the pid and start time of
// `read`; true when it did.
bool mark_stale_if_unchanged(const HyperframesRenderStatus& read, const std::optional<std::string>& error);

// Ids of the compositions whose row says "rendering".
std::vector<std::string> rendering_composition_ids();

// A new entry "hfr_{32 hex}" created now with status "rendering".
HyperframesRenderHistoryEntry create_history_entry(const std::string& composition_id, const std::string& block_name,
                                                   const nlohmann::json& variables,
                                                   const std::optional<std::string>& input_digest,
                                                   const std::optional<nlohmann::json>& brand_snapshot);

// Finishes the entry: an existing `mp4` is copied (with its times) to
// HISTORY_DIR / id / "video.mp4" and measured (size, SHA-256, duration);
// `finished_at`, status, output path, error and the measures are written.
void finish_history_entry(const std::string& history_id, const std::string& status,
                          const std::optional<std::filesystem::path>& mp4 = std::nullopt,
                          const std::optional<std::string>& error = std::nullopt);

// Finishes the entry only while it is still "rendering"; true when it did.
bool finish_history_entry_if_rendering(const std::string& history_id, const std::string& status,
                                       const std::string& error);

// The composition's entries, newest first.
std::vector<HyperframesRenderHistoryEntry> list_history(const std::string& composition_id);

// The entry with that id among the composition's, or nullopt.
std::optional<HyperframesRenderHistoryEntry> get_history_entry(const std::string& composition_id,
                                                               const std::string& history_id);

// Deletes the composition's entry and, only when it existed, its archive
// folder (errors ignored).
void delete_history_entry(const std::string& composition_id, const std::string& history_id);
void delete_all_history_for_composition(const std::string& composition_id);

// POSTERS_DIR / "{composition id}.jpg".
std::filesystem::path poster_path(const std::string& composition_id);

// The poster of `mp4`: reused while not older than it, else the last frame
// extracted by ffmpeg (30 s limit). nullopt when `mp4` is not a file or the
// extraction fails; never throws for those.
std::optional<std::filesystem::path> ensure_poster(const std::string& composition_id, const std::filesystem::path& mp4);

}  // namespace server::hyperframes_runtime
