#pragma once
// The gate of every /api router.
#include "tessarine_shared/http_request.h"

namespace server {

// Lets a request through when it carries a valid bearer token (or, on the
// routes that accept one, a valid stream ticket); throws HttpError 401 or
// 503 otherwise. Until token validation exists it refuses every request:
// the API stays closed rather than open.
void require_auth_or_ticket(tessarine_shared::Request& request);

}  // namespace server
