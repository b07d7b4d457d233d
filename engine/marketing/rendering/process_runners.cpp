#include "marketing/rendering/process_runners.h"

namespace marketing::rendering {
namespace {

base::ProcessSpec spec_for(const Argv& argv, bool capture) {
  base::ProcessSpec spec;
  spec.argv = argv;
  spec.capture = capture;
  spec.merge_stderr = false;
  spec.new_group = false;  // a Stop that kills the render's group reaches ffmpeg too
  return spec;
}

}  // namespace

CommandRunner default_command_runner() {
  return [](const Argv& argv) { return base::run_process(spec_for(argv, false)).exit_code; };
}

CaptureRunner default_capture_runner() {
  return [](const Argv& argv) { return base::run_process(spec_for(argv, true)); };
}

StreamRunner default_stream_runner() {
  return [](const Argv& argv, const LineHandler& on_line) {
    base::ChildProcess child(spec_for(argv, true));
    child.pump([&](std::string_view line, bool is_stderr) {
      if (!is_stderr) on_line(line);
    });
    return child.wait();
  };
}

}  // namespace marketing::rendering
