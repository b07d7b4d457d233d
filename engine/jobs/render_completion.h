#pragma once
// What a render produced, decided when its child has exited: the supersede
// fence keeps a render whose project changed meanwhile from being published;
// the outcome follows the render's scope; a finished full render is
// finalised (thumbnail, project marked done, take archived, output checks,
// take snapshots); a failure records its error and removes partial output.
// Best-effort steps log one tagged line on standard output and never turn a
// finished render into an error.
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/held_folder.h"
#include "domain/rendering/media_probe.h"
#include "server/models/project.h"
#include "server/models/render_profiles.h"
#include "server/render_runtime.h"

namespace jobs::render_completion {

namespace fs = std::filesystem;
using server::render_runtime::StatusPtr;

inline constexpr const char* SUPERSEDED_TEXT =
    "Render completed against an older project revision; output was not published as current.";
inline constexpr const char* NO_OUTPUT_TEXT =
    "Render finished but produced no output video. Check the render log for the actual cause.";

// Why a render child failed, from its output: when a line reports a full
// disk, that in plain words with the folder of the failed write (named in the
// line, else `written_under`) and its free space; otherwise the text after
// the last line beginning "Error: ", or nullopt.
std::optional<std::string> _extract_pipeline_error(const std::vector<std::string>& lines,
                                                   const fs::path& written_under = {});

// The fence fingerprint of the stored project for a final pass with
// `profile`; nullopt when the project is missing.
std::optional<std::string> fence_fingerprint(const std::string& project_id,
                                             const std::optional<std::string>& profile);

// True when the status has a fingerprint and the project's differs from it
// (a missing project counts as changed).
bool _render_inputs_changed(server::render_runtime::Runtime& renders, const std::string& project_id,
                            const StatusPtr& status);
// Fences a changed render: status "superseded", project "idle", a failure row
// "superseded", the row saved; true when it fenced.
bool _mark_render_superseded(server::render_runtime::Runtime& renders, const std::string& project_id,
                             const fs::path& project_dir, const StatusPtr& status);
// Re-takes the status's fingerprint (a missing project keeps it).
void _rebaseline_fingerprint_after_measure(server::render_runtime::Runtime& renders, const std::string& project_id,
                                           const StatusPtr& status, const std::optional<std::string>& profile);

// The claim text of a thumbnail of `output` (compact sorted JSON).
std::string _thumbnail_cache_key(const fs::path& output, const std::optional<std::string>& profile);
// The project's thumbnail path ("/projects/<folder>/thumbnail") after the
// frame at a tenth of the output was cached at `cache_path` (the project's
// "thumbnail.jpg" when not given) and copied there; a claim that matches
// reuses it without ffmpeg. nullopt on any failure, silently.
std::optional<std::string> _extract_thumbnail(const fs::path& output, const fs::path& project_dir,
                                              const std::optional<fs::path>& cache_path = std::nullopt,
                                              const std::optional<std::string>& profile = std::nullopt);

// The output-check report of `output`, cached as "qc-report.json" in `work`;
// findings and unchecked entries are logged ("[render-qc] ...").
// `bytes`, when given, is where the output is read: the output opened
// through its folder.
nlohmann::json _run_cached_qc(const std::string& project_id, const fs::path& output, const fs::path& work,
                              const fs::path& bytes = {});

// The output checks' audio pass started over `output`, a full render's
// output just published, whose checks will cache their report in `work`:
// _run_cached_qc takes its result instead of running the pass again. Not
// started when the cached report holds for these bytes already.
void start_checks_ahead(const fs::path& output, const fs::path& work);
// Ends and forgets the pass started for `output`, if the checks did not
// take it: a render that fails, is stopped or reuses its report.
void drop_checks_ahead(const fs::path& output);

// A full render's delivered files, each opened once through the folder it
// was delivered into and never through a link (base::HeldFile): the
// finishing reads these, whatever their names lead to by then. Their probe
// answers are read from the work folder, where the render kept them.
struct OpenedOutput {
  base::HeldFile video;
  std::optional<base::HeldFile> master, captions;
  std::vector<std::unique_ptr<domain::rendering::KeptProbesAt>> kept;
};

// Opens the delivered files of `output` in `folder` (see OpenedOutput); the
// probe answers kept in `work`. When `delivered` names files, the video and
// the master must be among them, and captions that are not are left out.
// Throws base::Error "The delivered file ... was replaced ..." for a video
// or master that is a link or another file now, std::system_error when the
// video cannot be opened (missing).
OpenedOutput open_delivered(const base::HeldFolder& folder, const fs::path& output,
                            const std::vector<base::FileId>& delivered, const fs::path& work);

// Finalises a finished render of `output`: thumbnail, project "done", the
// archived take, output checks and the snapshots (limited to the scene or
// effect when given). `profile` is a listed profile id or none. The files
// are read from `opened` when given, else by their paths. The archived
// record, or nullopt.
std::optional<server::models::RenderRecord> _finalize_done(const std::string& project_id, const fs::path& project_dir,
                                                           const fs::path& output,
                                                           const std::optional<std::string>& scene_id = std::nullopt,
                                                           const std::optional<std::string>& effect_id = std::nullopt,
                                                           const std::optional<std::string>& profile = std::nullopt,
                                                           const OpenedOutput* opened = nullptr);

// What the completion needs of the request that started the render.
struct CompletionRequest {
  bool measure_only = false;
  std::optional<std::string> scene;
  std::optional<std::string> effect;
  std::optional<std::string> profile;  // a listed profile id, or none
  std::string audio_publish = "project";
  // The output's folder as the router checked and held it: the completion
  // reads and removes the output only while its path still leads there.
  std::shared_ptr<const base::HeldFolder> output_folder;
  // The files the child said it delivered (its DELIVERED_LINE lines): a
  // failed render removes these and nothing else.
  std::vector<base::FileId> delivered;
};

// Decides and records the outcome of the exited child (see the file
// comment); ends by saving the status row. Status writes go through the
// runtime's mutex. The status reads "done" only once everything the render
// leaves (thumbnail, archived take, output checks, takes) exists.
void complete_render(server::render_runtime::Runtime& renders, int exit_code, const StatusPtr& status,
                     const CompletionRequest& request, const std::string& prior_status, const fs::path& work_dir);

// Runs `completion`, the completion of a render whose child ended well, with
// the row saying FINALIZING_STAGE meanwhile and "done" only after it: every
// caller of the engine (stream drain, batch job, start-up resume) passes here.
// Errors of `completion` and of the status writes propagate.
void run_finishing(server::render_runtime::Runtime& renders, const StatusPtr& status,
                   const std::function<void()>& completion);

// The completion of a render that ended well and passed its checks, by its
// scope (audio, effect and scene takes, or the finalisation of a full
// render), run through run_finishing.
// `opened`: a full render's output, opened by its checks (opened here when
// not given).
void finish_render(server::render_runtime::Runtime& renders, const StatusPtr& status, const CompletionRequest& request,
                   const fs::path& work_dir, const OpenedOutput* opened = nullptr);

// A completion that failed outside its best-effort steps (a status write,
// the fence): logged as "[render] completion failed for {id}: {error}", and a
// render still "rendering" ends "error" with the failure's text.
void completion_failed(server::render_runtime::Runtime& renders, const StatusPtr& status,
                       const std::exception& failure);

// Start-up: every render whose row was left in FINALIZING_STAGE by an engine
// that stopped meanwhile is completed again on a drain of its own (its
// steps are repeatable: the archive and the takes keep no duplicate). The
// ids of the projects resumed.
std::vector<std::string> resume_unfinished_completions(server::render_runtime::Runtime& renders);

}  // namespace jobs::render_completion
