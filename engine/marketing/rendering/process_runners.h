#pragma once
// The three ways the render's media steps run an outside program. Executors
// hold one of each they need, so tests can record or fake the commands; the
// defaults run the program for real. Children stay in the render's process
// group so that stopping a render also stops its ffmpeg.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace marketing::rendering {

using Argv = std::vector<std::string>;

// Runs a command to its end with its output going to our console; returns
// the exit code. Throws base::ProcessError when it cannot start.
using CommandRunner = std::function<int(const Argv& argv)>;

// Runs a command to its end with standard output and error captured apart.
// Throws base::ProcessError when it cannot start.
using CaptureRunner = std::function<base::ProcessResult(const Argv& argv)>;

// Starts a command with standard output piped and standard error discarded,
// hands every output line to `on_line` as it arrives, then waits and returns
// the exit code. Throws base::ProcessError when it cannot start.
using LineHandler = std::function<void(std::string_view line)>;
using StreamRunner = std::function<int(const Argv& argv, const LineHandler& on_line)>;

CommandRunner default_command_runner();
CaptureRunner default_capture_runner();
StreamRunner default_stream_runner();

}  // namespace marketing::rendering
