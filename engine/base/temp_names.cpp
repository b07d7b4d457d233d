/*
 * Builds a hidden sibling path: "in/clip.mp4" becomes "in/.clip.tmp-", 32 hex digits, then ".mp4".
 */
#include "base/temp_names.h"

#include "base/hashing.h"

namespace base {

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
  return target.parent_path() /
         ("." + target.stem().string() + ".tmp-" + random_hex(32) + target.extension().string());
}

}  // namespace base
