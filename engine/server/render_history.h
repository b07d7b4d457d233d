#pragma once
// The render archive: every finished render of a project gets a folder of
// its own under "renders" (video, master, thumbnail, captions) and a row in
// `render_history`; renders that ended without output get a row only, so one
// list shows every attempt. An identical render (same bytes, profile and
// caption state) is not archived twice.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/models/project.h"
#include "server/models/render_profiles.h"

namespace server::render_history {

namespace fs = std::filesystem;
using models::RenderRecord;

inline constexpr const char* RENDERS_DIRNAME = "renders";

// Whether `render_id` has the archive's id form: eight digits, "-", six
// digits, optionally "-" and a whole number. Nothing else names an entry.
bool is_render_id(const std::string& render_id);

struct ArchiveInputs {
  std::optional<fs::path> master;
  std::optional<fs::path> thumbnail;
  std::optional<fs::path> captions;
  std::optional<models::ProjectData> project;
  std::optional<std::string> render_profile;
  bool force_new_take = false;
};

// The record of the new or reused entry; nothing when the video (or the
// master) fails its check.
std::optional<RenderRecord> archive_render(const std::string& project_id, const fs::path& video,
                                           const ArchiveInputs& inputs = {});
RenderRecord record_render_failure(const std::string& project_id, const std::string& error,
                                   const std::string& status = "error");
std::vector<RenderRecord> list_renders(const std::string& project_id);
std::optional<RenderRecord> get_render(const std::string& project_id, const std::string& render_id);

std::optional<fs::path> render_video_path(const std::string& project_id, const std::string& render_id);
std::optional<fs::path> render_thumb_path(const std::string& project_id, const std::string& render_id);
std::optional<fs::path> render_captions_path(const std::string& project_id, const std::string& render_id);
std::optional<fs::path> render_master_path(const std::string& project_id, const std::string& render_id);

std::optional<RenderRecord> set_approved(const std::string& project_id, const std::string& render_id, bool approved,
                                         const std::optional<std::string>& reason = std::nullopt);
std::optional<RenderRecord> set_label(const std::string& project_id, const std::string& render_id,
                                      const std::optional<std::string>& label);
bool delete_render(const std::string& project_id, const std::string& render_id);

}  // namespace server::render_history
