// Routes declared with Router::add_streamed take their multipart body in
// pieces through read_multipart, from the ContentReader the transport holds
// for every request with a body. Like http_transport.cpp, this file includes
// httplib.h.
#include <httplib.h>

#include <memory>

#include "tessarine_shared/http_app.h"
#include "tessarine_shared/multipart.h"

namespace tessarine_shared {

namespace {

// The reader's state for one request; read_multipart may be handed to code
// that outlives the request, so it is shared and closed afterwards.
struct BodyState {
  const httplib::ContentReader* reader = nullptr;
  bool multipart = false;
  bool used = false;
  bool closed = false;
};

bool read_parts(BodyState& state, const PartStart& on_part, const PartData& on_data) {
  if (state.closed || state.used || !state.multipart) return false;
  state.used = true;
  return (*state.reader)(
      [&](const httplib::MultipartFormData& file) {
        return on_part(MultipartPart{file.name, file.filename, file.content_type});
      },
      [&](const char* data, size_t length) { return on_data(std::string_view(data, length)); });
}

}  // namespace

std::function<bool()> HttpApp::offer_multipart(Request& req, const httplib::Request& hreq,
                                               const httplib::ContentReader& reader) {
  auto state = std::make_shared<BodyState>();
  state->reader = &reader;
  state->multipart = hreq.is_multipart_form_data();
  req.state[detail::kMultipartSource] = detail::MultipartSource(
      [state](const PartStart& on_part, const PartData& on_data) { return read_parts(*state, on_part, on_data); });
  return [state] {
    state->closed = true;
    return state->used;
  };
}

}  // namespace tessarine_shared
