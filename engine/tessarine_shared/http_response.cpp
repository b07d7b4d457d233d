/*
 * Builds the answers handlers return: JSON or text held in memory, a file or part of one, or a
 * producer that writes later. The JSON builders all end in json_answer, and the detail_response
 * overloads wrap their detail and go the same way. file_response checks the file and works out
 * offset, length and headers; sending the bytes, like running a stream's producer, is left to the
 * transport. finish comes last and runs the hooks gathered in on_finish.
 */
#include "tessarine_shared/http_response.h"

#include <charconv>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "tessarine_shared/http_error.h"

namespace tessarine_shared {
namespace {

constexpr const char* kJson = "application/json";

base::DumpOptions wire_json() {
  base::DumpOptions o;
  o.compact = true;
  o.ensure_ascii = false;
  return o;
}

std::optional<std::uint64_t> parse_uint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be digits: 12x stops early and a value beyond 64 bits sets ec, so both
  // give nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ByteRange {
  // first and last are inclusive offsets and mean something only while satisfiable is true.
  bool satisfiable = true;
  std::uint64_t first = 0, last = 0;
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; nullopt for anything the
// whole file answers (absent, malformed, several ranges, another unit).
std::optional<ByteRange> parse_range(const std::optional<std::string>& header, std::uint64_t size) {
  if (!header) return std::nullopt;
  std::string_view h = *header;
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  if (h.substr(0, 6) != "bytes=") return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parse_uint(h.substr(0, dash));
  auto last = parse_uint(h.substr(dash + 1));
  ByteRange r;
  if (!first) {  // suffix: the last n bytes
    if (!last) return std::nullopt;
    if (*last == 0 || size == 0) return ByteRange{false};
    // With size 1000, bytes=-200 gives 800 to 999; a suffix of 1000 or more starts at 0, which
    // also keeps the subtraction from wrapping.
    r.first = *last >= size ? 0 : size - *last;
    r.last = size - 1;
    return r;
  }
  if (last && *last < *first) return std::nullopt;
  // True for every start in an empty file, so size - 1 below cannot wrap.
  if (*first >= size) return ByteRange{false};
  r.first = *first;
  // An end beyond the file is cut back: bytes=900-2000 of 1000 bytes becomes 900 to 999.
  r.last = last && *last < size ? *last : size - 1;
  return r;
}

}  // namespace

void Response::set_header(const std::string& name, std::string value) {
  // Headers ignores case, so this removes the name in every spelling.
  headers.erase(name);
  headers.emplace(name, std::move(value));
}

void Response::add_header(const std::string& name, std::string value) { headers.emplace(name, std::move(value)); }

std::optional<std::string> Response::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

void Response::finish(bool failed) {
  // The hooks are moved out before the first one runs, so a hook that calls finish again finds the
  // list empty.
  auto hooks = std::move(on_finish);
  on_finish.clear();
  for (auto& hook : hooks) hook(failed);
}

template <class Json>
Response json_answer(const Json& value, int status) {
  Response r;
  r.status = status;
  r.body = base::dumps(value, wire_json());
  r.set_header("Content-Type", kJson);
  return r;
}

Response json_response(const nlohmann::json& value, int status) { return json_answer(value, status); }

Response ordered_json_response(const nlohmann::ordered_json& value, int status) { return json_answer(value, status); }

Response detail_response(int status, const nlohmann::json& detail) {
  return json_response(nlohmann::json{{"detail", detail}}, status);
}

Response detail_response(int status, const std::string& detail) {
  return detail_response(status, nlohmann::json(detail));
}

Response detail_response(int status, const char* detail) { return detail_response(status, nlohmann::json(detail)); }

Response text_response(std::string text, int status, const std::string& content_type) {
  Response r;
  r.status = status;
  r.body = std::move(text);
  r.set_header("Content-Type", content_type);
  return r;
}

Response file_response(const Request& request, const std::filesystem::path& path, const std::string& content_type,
                       FileSource source) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw HttpError(404, "Not found");
  std::uint64_t size = std::filesystem::file_size(path, ec);
  // Opened here and closed at once, because an unreadable file has to fail while a 404 can still
  // be chosen, before the transport takes over the body.
  if (ec || !std::ifstream(path, std::ios::binary)) throw HttpError(404, "Not found");

  Response r;
  r.set_header("Content-Type", content_type);
  // Set before the range is examined, so the 200, 206 and 416 answers all carry them.
  if (source == FileSource::user_media) {
    r.set_header("Content-Security-Policy", "sandbox");
    r.set_header("X-Content-Type-Options", "nosniff");
  }
  r.set_header("Accept-Ranges", "bytes");
  auto range = parse_range(request.header("Range"), size);
  if (range && !range->satisfiable) {
    r.status = 416;
    r.set_header("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  FileBody body{path, 0, size};
  if (range) {
    r.status = 206;
    body.offset = range->first;
    // Both ends are inclusive, so 0 to 499 is 500 bytes and a satisfiable range holds at least
    // one.
    body.length = range->last - range->first + 1;
    r.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
                                      std::to_string(size));
  }
  // An empty body needs no reader; the transport sends Content-Length 0.
  if (body.length > 0) r.file = std::move(body);
  return r;
}

Response stream_response(std::function<void(StreamWriter&)> produce, const std::string& content_type, int status) {
  Response r;
  r.status = status;
  r.set_header("Content-Type", content_type);
  // The producer runs after the handler has returned, so it must not refer to the handler's local
  // variables.
  r.stream = std::move(produce);
  return r;
}

}  // namespace tessarine_shared
