#pragma once
// The table between MIME types and conventional file extensions: a built-in
// list of the media types the engine handles, then the system's
// /etc/mime.types (read once).
#include <optional>
#include <string>

namespace base {

// The conventional extension of `mime_type` (compared in lower case), with
// its dot: ".jpg" for "image/jpeg", ".wav" for "audio/wav"; nullopt when
// neither table knows the type.
std::optional<std::string> extension_for_mime(const std::string& mime_type);

// The MIME type of a file name by its last suffix (compared in lower case);
// nullopt when neither table knows the suffix.
std::optional<std::string> mime_for_filename(const std::string& filename);

}  // namespace base
