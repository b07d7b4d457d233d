#pragma once
// Router of the API family "auth": who am I, and stream tickets. Mounted under
// /api without the gate; each handler asks for a bearer token itself, so a
// ticket never opens these routes.
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "/auth" and tag "auth":
//   GET  /me      the caller's account (CurrentUser)
//   POST /ticket  a stream ticket for the caller (AuthTicket); query "scope", default "stream"
tessarine_shared::Router auth_router();

}  // namespace api
