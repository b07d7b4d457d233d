#pragma once
// How request data may appear in a log line.
#include <string>
#include <string_view>

namespace tessarine_shared {

// The decoded URL path with control characters, and every byte that is not
// part of well-formed UTF-8, written as "\xNN": a path can never forge a
// line of its own in the log nor make the log file invalid text.
std::string loggable_path(std::string_view path);

}  // namespace tessarine_shared
