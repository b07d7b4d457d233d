#pragma once
// Hidden sibling files that ffmpeg writes before a finished output replaces
// the real one, so a failed or killed run never leaves a half file under the
// final name. Internal to this package.
#include <filesystem>

namespace marketing::rendering::detail {

// "." + stem + ".tmp-" + 32 random hex digits + suffix, beside `path`; the
// suffix stays last so ffmpeg still picks the container from it.
std::filesystem::path hidden_sibling(const std::filesystem::path& path);

// Renames a complete (non-empty) `temporary` over `destination`; throws
// std::runtime_error for a missing or empty one and leaves `destination` as
// it was. `temporary` is gone afterwards in every case.
void move_over(const std::filesystem::path& temporary, const std::filesystem::path& destination);

// Removes `path` when it exists; never throws.
void remove_quietly(const std::filesystem::path& path) noexcept;

}  // namespace marketing::rendering::detail
