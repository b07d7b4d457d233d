#pragma once
// Folders and programs that make a headless browser's start hard, shared by
// the tests of every driver that starts one.
#include <filesystem>
#include <fstream>
#include <string>

namespace qtest {

// A folder of at least 120 bytes under `parent`, as deep as a user's
// temporary folder can be: a browser whose socket went under it would die at
// start.
inline std::filesystem::path make_deep_folder(const std::filesystem::path& parent) {
  std::filesystem::path deep = parent / "a-user-temporary-folder";
  const auto size = deep.string().size();
  if (size < 120) deep += std::string(120 - size, 'x');
  std::filesystem::create_directories(deep);
  return deep;
}

// A "browser" in `folder` that writes two lines to its standard error and
// ends at once; the second is "ERROR: no room for the browser here".
inline std::filesystem::path write_dying_browser(const std::filesystem::path& folder) {
  const auto program = folder / "dying-browser";
  std::ofstream(program) << "#!/bin/sh\necho 'starting up' >&2\necho 'ERROR: no room for the browser here' >&2\n"
                            "exit 1\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

}  // namespace qtest
