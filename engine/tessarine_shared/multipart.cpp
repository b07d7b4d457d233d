/*
 * Hands both callbacks to the body reader stored in the request's state; without a stored reader
 * the answer is false.
 */
#include "tessarine_shared/multipart.h"

namespace tessarine_shared {

bool read_multipart(Request& request, const PartStart& on_part, const PartData& on_data) {
  const auto* source = request.state_of<detail::MultipartSource>(detail::kMultipartSource);
  if (source == nullptr || !*source) return false;
  return (*source)(on_part, on_data);
}

}  // namespace tessarine_shared
