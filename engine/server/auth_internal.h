#pragma once
// Steps of the access-token check that only auth.cpp and its tests call.
#include <optional>
#include <string>

#include "server/auth.h"

namespace server::detail {

// Asks the server about `token`: the account, or nullopt when the server calls
// it invalid (401, 403, any other non-200 status, "valid" missing or false).
// Throws AuthServerUnreachable. Redirects are not followed.
std::optional<AuthedUser> _validate_upstream(const std::string& token);

}  // namespace server::detail
