#pragma once
// One HTTP answer as handlers build it: a body in memory, a byte range of a
// file, or a stream that a producer writes after the handler returned.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessarine_shared/http_request.h"

namespace tessarine_shared {

// Where a streamed answer writes; the transport implements it.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends `data` now. False once the client has gone or the server stops;
  // every later write then fails too.
  virtual bool write(std::string_view data) = 0;
  // True until a write failed or the server began to stop.
  virtual bool open() const = 0;
  // Sleeps up to `timeout` without using the CPU, waking early when the
  // server stops; returns open().
  virtual bool wait_for(std::chrono::milliseconds timeout) = 0;
  // open(), and the connection itself still open: a client that closed it
  // reads as gone now, before any write finds out. A writer that cannot
  // look at its connection says open().
  virtual bool connected() { return open(); }
};

// A byte range of a file, read and sent chunk by chunk (never whole).
struct FileBody {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // Kept alive until the body is sent: what keeps `path` leading to the
  // file (an open descriptor named by its /proc path).
  std::shared_ptr<const void> hold;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;
  // A body of unknown length: the transport calls it once on a worker thread
  // and ends the answer when it returns.
  std::function<void(StreamWriter&)> stream;
  // Called once when the transport is done with the answer (sent whole, or
  // the client left); `failed` when the stream's producer threw.
  std::vector<std::function<void(bool failed)>> on_finish;

  // Replaces every value of header `name`.
  void set_header(const std::string& name, std::string value);
  void add_header(const std::string& name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
  // Whether the body goes out after the handler has returned.
  bool is_streaming() const { return file.has_value() || static_cast<bool>(stream); }
  // Runs the on_finish hooks once; later calls do nothing.
  void finish(bool failed);
};

// The value as compact JSON text (non-ASCII kept), "application/json".
Response json_response(const nlohmann::json& value, int status = 200);
// The same for a value whose key order is part of the answer.
Response ordered_json_response(const nlohmann::ordered_json& value, int status = 200);
// {"detail": detail} with `status`: the form of every error answer.
Response detail_response(int status, const nlohmann::json& detail);
Response detail_response(int status, const std::string& detail);
Response detail_response(int status, const char* detail);
Response text_response(std::string text, int status = 200,
                       const std::string& content_type = "text/plain; charset=utf-8");

// Who made a served file. Media that a user brought in (or that a render
// made from it) may be an SVG or HTML page: it is answered as a sandboxed
// document that the browser never sniffs, so it cannot run script in the
// interface's origin. Only the built interface's own files are trusted.
enum class FileSource { user_media, interface_bundle };

// The file at `path` with `content_type`, honouring a single "Range: bytes="
// request: 206 with Content-Range, or 416 with "bytes */size" when the range
// lies beyond the file. Several ranges or a malformed header send the whole
// file (200). Throws HttpError 404 "Not found" when `path` is no readable file.
Response file_response(const Request& request, const std::filesystem::path& path, const std::string& content_type,
                       FileSource source = FileSource::user_media);

// A chunked answer whose body `produce` writes on the worker thread.
Response stream_response(std::function<void(StreamWriter&)> produce, const std::string& content_type,
                         int status = 200);

}  // namespace tessarine_shared
