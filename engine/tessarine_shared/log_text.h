#pragma once
// How request data may appear in a log line.
#include <string>
#include <string_view>

namespace tessarine_shared {

// The decoded URL path with control characters written as "\xNN", so a path
// can never forge a line of its own in the log.
std::string loggable_path(std::string_view path);

}  // namespace tessarine_shared
