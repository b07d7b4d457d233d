#pragma once
// A write that found no room on its disk, said in the user's words: which
// folder the write went to and how much space is left there now.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace base {

// A write found its disk full; what() is the message for the user, made by
// disk_full_text.
Q_ERROR(DiskFullError, Error);

// Where the words by which ffmpeg, the C library (our own "cannot write"
// errors) and SQLite say that a write found no room begin in `text`; npos
// when they are not there.
std::size_t find_disk_full_words(std::string_view text);

// Whether `e` reports a write that found no room: a DiskFullError, a system
// error of ENOSPC, or a message holding the words above (SQLite's errors).
bool is_disk_full(const std::exception& e);

// "The disk is full: no space was left to write in {folder} ({N} MB free
// now). Free some disk space there and {retry}." The space is read on the
// nearest existing folder up from `folder` (the same disk), and left out when
// it cannot be read. With `folder` empty: "The disk is full: no space was left
// to write. Free some disk space and {retry}."
std::string disk_full_text(const std::filesystem::path& folder, std::string_view retry);

}  // namespace base
