#pragma once
// The program's log: standard output and Quorvane.log in the program's log
// folder (dev.morvenix.quorvane/logs under the XDG state folder). A file
// grown past 40,000 bytes is deleted and started anew, so no older file
// stays beside it.
#include <string_view>

namespace shell {

inline constexpr long LOG_FILE_LIMIT = 40'000;

// Settles the log file's path; call once at start-up.
void open_log();

// Writes "[<UTC date>][<UTC time>][INFO][<target>] <message>".
void log_info(std::string_view target, std::string_view message);

}  // namespace shell
