/*
 * Streams the audio part of a multipart body into a randomly named file, so the upload is never
 * held whole in memory here. The file lives as long as the object: the destructor removes it, and
 * a constructor that fails removes it itself.
 */
#include "server/music/audio_upload.h"

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/record.h"
#include "server/music_store.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/multipart.h"

namespace server::music {

AudioUpload::AudioUpload(tessarine_shared::Request& request) {
  path_ = _ensure_dir() / (".upload-" + base::random_hex(16));
  std::ofstream out;
  bool seen = false, in_audio = false, write_failed = false;
  const bool read = tessarine_shared::read_multipart(
      request,
      [&](const tessarine_shared::MultipartPart& part) {
        // Only the first part named audio is kept; later ones and other parts are read past.
        in_audio = part.name == "audio" && !seen;
        if (!in_audio) return true;
        seen = true;
        out.open(path_, std::ios::binary | std::ios::trunc);
        write_failed = !out;
        return !write_failed;
      },
      [&](std::string_view data) {
        if (!in_audio) return true;
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        size_ += static_cast<int64_t>(data.size());
        write_failed = !out;
        return !write_failed;
      });
  if (out.is_open()) {
    // Closing flushes the last buffered bytes, so a write error may show only here.
    out.close();
    if (!out) write_failed = true;
  }
  try {
    if (write_failed) throw std::runtime_error("cannot write " + path_.string());
    if (!seen) throw base::ValidationError::single("missing", {"body", "audio"}, "Field required", nullptr);
    if (!read) throw tessarine_shared::HttpError(400, "There was an error parsing the body");
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    throw;
  }
}

AudioUpload::~AudioUpload() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace server::music
