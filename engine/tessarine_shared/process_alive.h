#pragma once
// Process liveness that never signals the tested process.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tessarine_shared {

// True for a running process that has not exited. Ids of 0 or less are not
// alive; a zombie (exited, not yet collected) is not alive; a process of
// another user is alive. Never raises.
bool pid_alive(long long pid);

// The same for a JSON value: anything but a whole number (text, boolean,
// fraction) is not alive.
bool pid_alive(const nlohmann::json& pid);

// The id of a running process's parent (from /proc), or nullopt when the
// process is gone or a zombie. A process whose parent ended has been handed
// to init or to a subreaper. Never signals.
std::optional<long long> process_parent(long long pid);

// The argument vector a process was started with (from /proc), or nullopt
// when the process is gone or its command line cannot be read. Never signals.
std::optional<std::vector<std::string>> process_command_line(long long pid);

}  // namespace tessarine_shared
