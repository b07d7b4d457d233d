#pragma once
// Starting, watching, restarting and stopping the engine, and the endpoint
// file through which the family's other programs find it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine_sidecar/engine_state.h"

namespace shell {

inline constexpr const char* NO_BUNDLED_ENGINE = "this build does not run a bundled engine";

// Spawns <resource>/sidecars/<executable> with the port as its argument and
// the engine variables, resets the status to "starting", publishes the
// endpoint file and starts the supervisor. Fails with one line of text and
// then changes nothing. Requires a registered EngineState.
Status start_engine(ShellApp& app);

// Writes "<endpoint_id>-endpoint.json" in the family folder (baseUrl, pid of
// this process, startedAt, token when enabled). Never fails the launch: a
// write failure is one standard-error line.
void publish_endpoint(ShellApp& app, const EngineState& state);

// The endpoint object as written: compact, keys in byte order.
std::string endpoint_text(const EngineSpec& spec, const std::string& token, uint32_t pid, std::string_view started_at);

// Deletes "<endpoint_id>-endpoint.json" only when its "pid" is this process;
// every failure is silent.
void unpublish_endpoint(ShellApp& app, const std::string& endpoint_id);

// Reads one child's output and end; records the end unless a newer launch or
// the shell's own stop made it moot. Runs on its own thread.
void supervise_engine(ShellApp& app, EngineState& state, std::shared_ptr<EngineChild> child, uint64_t generation);

// Adds the lines of one output chunk to the tail: split at "\n" (a "\r"
// before it dropped), blank lines skipped, at most 40 kept.
void append_output(EngineStatus& status, std::string_view chunk);

// Records a termination of the current generation: phase stopped, quick-exit
// count, reason, tail copy. nullopt when it belongs to an older launch or the
// shell is stopping the engine.
std::optional<LastExit> record_termination(EngineStatus& status, const EngineSpec& spec, uint64_t generation,
                                           uint64_t now, const ChildExit& exit);

// True when 127.0.0.1:`port` accepts a connection within `timeout`.
bool port_in_use(uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(300));

// True when a probe finds the port free; false after `probes` busy probes
// with `pause` after each.
bool wait_for_port_release(uint16_t port, int probes = 50,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(200));

// The phase (a starting engine whose port answers becomes running) and the
// last exit.
EngineStatusReply engine_status_snapshot(EngineState& state);

// get_engine_status: the snapshot, or NO_BUNDLED_ENGINE.
Result<EngineStatusReply> get_engine_status(ShellApp& app);

// restart_engine: ends the running engine's tree, waits for its port and
// launches a new one; answers the snapshot or an error text.
Result<EngineStatusReply> restart_engine(ShellApp& app);

// The application's final exit: removes the endpoint file and ends the
// engine's tree without recording its end.
void on_app_exit(ShellApp& app);

}  // namespace shell
