#pragma once
// Multipart form bodies read as they arrive. A route declared with
// Router::add_streamed gets its request before the body has been read; the
// handler then takes the parts, each in pieces, through read_multipart.
#include <functional>
#include <string>
#include <string_view>

#include "tessarine_shared/http_request.h"

namespace tessarine_shared {

// What the headers of one part say: the form field, the client's file name
// (empty for a plain field) and the part's Content-Type (empty when absent).
struct MultipartPart {
  std::string name;
  std::string filename;
  std::string content_type;
};

// Called when a part begins; false stops reading.
using PartStart = std::function<bool(const MultipartPart& part)>;
// Called with the next piece of the current part's bytes; false stops reading.
using PartData = std::function<bool(std::string_view data)>;

// Reads the request's multipart/form-data body to its end, calling `on_part`
// for each part and `on_data` for its bytes in order. Returns false when the
// route was not declared streamed, the body is not multipart/form-data or is
// malformed, the client went away, a callback returned false, or the body was
// read before. The handler's thread only, while the handler runs.
bool read_multipart(Request& request, const PartStart& on_part, const PartData& on_data);

namespace detail {
// How the transport hands the body reader to read_multipart: stored in
// Request::state under kMultipartSource.
using MultipartSource = std::function<bool(const PartStart&, const PartData&)>;
inline constexpr const char* kMultipartSource = "tessarine.multipart_source";
}  // namespace detail

}  // namespace tessarine_shared
