#pragma once
// Which ffmpeg and ffprobe the engine runs, and the one form of an ffprobe
// command. Every stage that starts either tool goes through here, so a
// configured tool path holds for the whole render instead of only for the
// stages that happened to read it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"

namespace base {

// The program to start for `name`: for "ffmpeg" HYPERFRAMES_FFMPEG_PATH and
// for "ffprobe" HYPERFRAMES_FFPROBE_PATH when set and not blank. Otherwise an
// ffmpeg is the one found on PATH, else the bare name (which then fails to
// start); an ffprobe is the bare name (found on PATH when started). Any other
// name comes back as is. This is the only ffmpeg lookup: every stage, those that
// need particular filters included, starts what it answers for the
// environment of the moment.
std::string media_tool_program(std::string_view name, const env::Lookup& env = env::process());

// `argv` with its program passed through media_tool_program. Commands are
// built with the bare names and resolved only here, when they start, so
// their texts (logged, compared by tests) never depend on the setting.
std::vector<std::string> media_tool_argv(std::vector<std::string> argv);

// The one ffprobe command: "ffprobe -v error -protocol_whitelist file",
// `options`, then `path` made absolute and given as "file:<path>", so a name
// that reads as a URL, a "concat:" list or an option is only ever a local
// file name. The program is still the bare name (see media_tool_argv).
std::vector<std::string> ffprobe_argv(const std::vector<std::string>& options, const std::filesystem::path& path);

}  // namespace base
