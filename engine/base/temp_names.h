#pragma once
// Names for files written beside their final place and renamed onto it.
#include <filesystem>

namespace base {

// "." + stem + ".tmp-" + 32 random hex digits + suffix, beside `target`.
// Random so that two processes writing one target never share a file; the
// suffix stays last because ffmpeg picks the container from the name; the
// leading dot keeps it out of listings of finished files.
std::filesystem::path temp_sibling(const std::filesystem::path& target);

}  // namespace base
