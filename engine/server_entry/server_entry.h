#pragma once
// The mode switch of quorvane-engine: worker, MCP, command line or HTTP API.
#include <string>
#include <vector>

namespace server_entry {

// The hidden first argument that marks a worker process the engine spawned
// from its own executable. It is never a user-facing flag.
inline constexpr const char* kWorkerFlag = "--quorvane-worker";

// Runs the chosen mode with `argv` (program name first); returns the exit status.
int main(const std::vector<std::string>& argv);

}  // namespace server_entry
