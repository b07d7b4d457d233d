#pragma once
// Named loggers that all reach one root: every logger writes through the
// root's sinks (standard error, and the rotating file once one is attached),
// with the line layout "YYYY-MM-DD HH:MM:SS,mmm LEVEL [name] message".
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace base::log {

// The logger `name` ("tessarine.requests", ...), made on first use.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Sets the level of the root and of every logger, present and future.
void set_root_level(spdlog::level::level_enum level);
spdlog::level::level_enum root_level();

// Adds a sink to the root (the file sink, or a test's capture sink). The sink
// gets the root's line formatter.
void add_root_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
void remove_root_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Turns the standard-error sink on or off (on by default).
void set_stderr_enabled(bool enabled);

// The level name of a line: DEBUG, INFO, WARNING, ERROR, CRITICAL.
const char* level_name(spdlog::level::level_enum level);

// A file sink that appends UTF-8 lines and, when a line would take a non-empty
// file to `max_bytes` or more, first rotates: "<file>.<backups>" is dropped,
// each "<file>.N" becomes ".N+1", the file becomes ".1". Throws
// spdlog::spdlog_ex when the file cannot be opened.
std::shared_ptr<spdlog::sinks::sink> make_rotating_file_sink(const std::filesystem::path& file,
                                                             size_t max_bytes, int backups);

// Formats an exception with its type for a traceback-like second line.
std::string describe(const std::exception& e);

}  // namespace base::log
