/*
 * Receives a form's audio into a temporary sibling in the music folder while the body is being
 * parsed. The constructor runs the whole transfer inside the disk-full handler, so an object that
 * exists holds a complete file.
 */
#include "api/music_audio_upload.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "api/disk_full_answer.h"
#include "base/file_sink.h"
#include "base/record.h"
#include "base/temp_names.h"
#include "server/music_store.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/multipart.h"

namespace api::music {

AudioUpload::AudioUpload(tessarine_shared::Request& request) {
  api::answer_disk_full(server::music::MUSIC_DIR(), "upload again", [&] { receive(request); });
}

void AudioUpload::receive(tessarine_shared::Request& request) {
  const std::filesystem::path target = base::temp_sibling(server::music::_ensure_dir() / "upload");
  path_ = target;
  bool seen = false, in_audio = false;
  std::exception_ptr failure;
  const bool read = tessarine_shared::read_multipart(
      request,
      [&](const tessarine_shared::MultipartPart& part) {
        // Recomputed per part: the first "audio" wins, and later duplicates and other fields are
        // read past unsaved.
        in_audio = part.name == "audio" && !seen;
        if (!in_audio) return true;
        seen = true;
        try {
          sink_ = std::make_unique<base::StreamedFileSink>(target);
        } catch (...) {
          failure = std::current_exception();  // thrown once the reader has unwound
          return false;
        }
        return true;
      },
      [&](std::string_view data) { return !in_audio || sink_->add(data); });
  // Comes before the other checks, since a sink that could not open also stops the reader and
  // would pass for a malformed body.
  if (failure) std::rethrow_exception(failure);
  if (sink_) {
    sink_->finish();  // a failed write throws; the sink removes the file
    size_ = sink_->size();
  }
  // A body that breaks off before any "audio" part gets this answer, not the 400.
  if (!seen) throw base::ValidationError::single("missing", {"body", "audio"}, "Field required", nullptr);
  if (!read) throw tessarine_shared::HttpError(400, "There was an error parsing the body");
}

// Defined here because the unique_ptr needs the complete sink type, which the header only
// forward-declares.
AudioUpload::~AudioUpload() = default;

}  // namespace api::music
