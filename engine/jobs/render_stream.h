#pragma once
// The engine side of one interactive render: names the delivered file,
// prepares the work folder, waits for the turn under the single-render rule,
// starts the render child and drains its output into the status, the console
// file "render.log" and the structured events. The child and its drain do not
// depend on the stream that started them: the drain is a thread of its own
// that completes the render when the child exits.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/held_folder.h"
#include "jobs/hyperframes_status_registry.h"
#include "server/models/render_profiles.h"
#include "server/render_runtime.h"

namespace jobs::render_stream {

namespace fs = std::filesystem;
using server::render_runtime::StatusPtr;

// The descriptor number under which a render child receives its held
// output folder.
inline constexpr int HANDED_OUTPUT_FOLDER_FD = 3;

// One message of the sequence; the HTTP layer sends it as one server-sent
// event.
struct StreamMessage {
  std::string event;
  std::string data;
  std::optional<std::string> id;
  bool operator==(const StreamMessage&) const = default;
};

// Where the messages go. send gives false once the client has gone;
// wait_for sleeps up to `timeout` and gives false when the client has gone;
// connected looks at the client now, between sends (true where it cannot).
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual bool send(const StreamMessage& message) = 0;
  virtual bool wait_for(std::chrono::milliseconds timeout) = 0;
  virtual bool connected() { return true; }
};

struct RenderStreamRequest {
  std::string project_id;
  bool force = false;
  std::optional<std::string> output_path;  // already checked by the router
  // The output path's folder, held since the router checked it: the child
  // delivers into it, whatever the path leads to by then.
  std::shared_ptr<const base::HeldFolder> output_folder;
  // The delivered files' names that were new at the router's check.
  std::vector<std::string> output_new;
  long since = -1;
  std::optional<std::string> scene;
  std::optional<std::string> stages;
  std::optional<std::string> effect;
  std::optional<std::string> audio;
  std::optional<std::string> pips;
  std::optional<std::string> voiceovers;
  bool prepare = false;
  bool measure_only = false;
  std::optional<std::string> profile;
  std::string audio_publish = "project";
};

// How the set-up ended: the stream is over, or it follows `status` (the
// render it started, or the running render it re-attached to).
enum class StreamOutcome { ended, started, reattached };
struct StreamResult {
  StreamOutcome outcome = StreamOutcome::ended;
  StatusPtr status;
};

// "%Y%m%dT%H%M%SZ" (UTC now), "-", 32 hex digits of a random UUID.
std::string _new_render_id();

// The listed render profile of `id`, nullopt for none or an unlisted id.
std::optional<server::models::RenderProfileModel> listed_profile(const std::optional<std::string>& id);

// (scope kind, scope id) of a request: prepare, effect, audio, scene, project.
std::pair<std::string, std::optional<std::string>> render_scope(const RenderStreamRequest& request);

// The child's command: the engine as render child with "marketing render"
// and the options of the request, then "--work-dir". `stages` receives the
// stage list handed to the child (after its defaults). With a held output
// folder the child is told to deliver into the folder it receives as its
// descriptor HANDED_OUTPUT_FOLDER_FD.
std::vector<std::string> build_render_command(const RenderStreamRequest& request, const fs::path& assets_dir,
                                              const std::string& output_path,
                                              const std::optional<server::models::RenderProfileModel>& profile,
                                              const fs::path& work_dir, std::optional<std::string>& stages);

// Removes claimed scene folders of `work` whose name is no live scene or PIP
// id of `project` (its JSON form); when any went, the outputs built from the
// scene graph go too. Only under the project's render lock: while another
// render of the project holds it, nothing is removed.
void _cleanup_orphaned_scene_dirs(const nlohmann::json& project, const fs::path& work);
void _invalidate_scene_dependants(const fs::path& work);

// The version-1 payload of a child's event line, or nullopt for any other line.
std::optional<nlohmann::ordered_json> drain_render_event(const std::string& line, const std::string& render_id,
                                                         const std::optional<std::string>& profile);

// The set-up of one request, sending its messages to `sink`: "error"
// "Project not found" for an unknown project; "queued" while it waits;
// render-event "plan_created", "start" and render-event "node_started" once
// the child runs. A failure after the status exists marks it "error", saves
// the row and sends "error".
StreamResult _stream_render(server::render_runtime::Runtime& renders, const RenderStreamRequest& request,
                            MessageSink& sink);

// The poll step of a followed render.
inline constexpr std::chrono::milliseconds FOLLOW_POLL{300};

// Follows `status` until it leaves "rendering", then sends the closing pair.
// A fresh stream (`reattached` false) starts at the first line and event and
// times its closing event; a re-attached one first sends "node_started",
// replays the lines from `since` (0 when negative) and takes only the events
// that arrive after the replay. Each step reads the project's status again,
// so a followed status that the registry has retired (marked stale, cleared)
// closes the stream with that status.
void follow_render(server::render_runtime::Runtime& renders, const StatusPtr& status, bool reattached, long since,
                   const std::optional<std::string>& profile, MessageSink& sink);

// The whole stream of one request: the set-up, then the render it started or
// re-attached to, followed to its closing pair.
void stream_render(server::render_runtime::Runtime& renders, const RenderStreamRequest& request, MessageSink& sink);

// The preparation pass of HyperFrames effect clips, in the order of
// `effect_ids`: each clip's saved composition is rendered (or a render
// already running is followed) on `compositions`, its
// progress sent as "log" lines every 0.3 s; then "done" with empty data. A
// failure sets the project "error", records a failure row and sends "error".
// It writes no render state and takes no part in the wait list.
void _stream_hyperframes_prepare(::jobs::hyperframes_status_registry::StatusRegistry& compositions,
                                 const std::string& project_id, const std::vector<std::string>& effect_ids,
                                 MessageSink& sink);

// The JSON text of a render-event message.
std::string render_event_data(const nlohmann::ordered_json& payload);

}  // namespace jobs::render_stream
