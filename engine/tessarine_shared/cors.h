#pragma once
// The CORS layer: browsers may call the API only from the listed origins.
// Every method and request header is allowed; credentials mode is off.
#include <string>
#include <vector>

#include "tessarine_shared/http_app.h"

namespace tessarine_shared {

// Whether `origin` is one of `allowed` (exact text comparison).
bool is_allowed_origin(const std::vector<std::string>& allowed, const std::string& origin);

// Adds the layer to `app`. It answers preflight requests (OPTIONS with
// Origin and Access-Control-Request-Method) itself: 200 "OK" for an allowed
// origin, 400 "Disallowed CORS origin" otherwise; other requests pass on and
// their answers gain Access-Control-Allow-Origin and "Vary: Origin" when the
// origin is allowed.
void add_cors(HttpApp& app, std::vector<std::string> allowed_origins);

}  // namespace tessarine_shared
