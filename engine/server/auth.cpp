#include "server/auth.h"

#include "tessarine_shared/http_error.h"

namespace server {

void require_auth_or_ticket(tessarine_shared::Request&) {
  throw tessarine_shared::HttpError(401, "Not authenticated");
}

}  // namespace server
