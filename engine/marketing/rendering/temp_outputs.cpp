/*
 * Names a temporary output beside its destination, checks it once written and renames it into
 * place, removing it on failure. Sharing one folder keeps the rename inside one filesystem.
 */
#include "marketing/rendering/temp_outputs.h"

#include <stdexcept>
#include <system_error>

#include "base/hashing.h"

namespace marketing::rendering::detail {

namespace fs = std::filesystem;

fs::path hidden_sibling(const fs::path& path) {
  return path.parent_path() /
         ("." + path.stem().string() + ".tmp-" + base::random_hex(32) + path.extension().string());
}

void move_over(const fs::path& temporary, const fs::path& destination) {
  std::error_code ec;
  // On error file_size returns the largest possible value, which passes the > 0 test, so ec has to
  // be checked after it.
  const bool complete = fs::is_regular_file(temporary, ec) && fs::file_size(temporary, ec) > 0 && !ec;
  if (!complete) {
    remove_quietly(temporary);
    throw std::runtime_error("cannot promote a missing or empty artifact");
  }
  try {
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    fs::rename(temporary, destination);
  } catch (...) {
    remove_quietly(temporary);
    throw;
  }
}

void remove_quietly(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace marketing::rendering::detail
