#pragma once
// The "audio" file of a multipart form, streamed as it arrives into a hidden
// file of the music folder (never held in memory) and removed when the
// object dies. Routes hand its path to the runners, which copy it.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "tessarine_shared/http_request.h"

namespace base {
class StreamedFileSink;
}

namespace api::music {

class AudioUpload {
 public:
  // Reads the request's body (the route must be declared streamed). Throws
  // the 422 of a form without "audio", a 400 for a malformed body and a 507
  // naming the music folder when its disk is full.
  explicit AudioUpload(tessarine_shared::Request& request);
  ~AudioUpload();
  AudioUpload(const AudioUpload&) = delete;
  AudioUpload& operator=(const AudioUpload&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return size_ == 0; }

 private:
  void receive(tessarine_shared::Request& request);

  std::filesystem::path path_;
  int64_t size_ = 0;
  std::unique_ptr<base::StreamedFileSink> sink_;  // never kept: the file goes with the object
};

}  // namespace api::music
