#pragma once
// Ids taken from a request path name folders, files and rows. One holding a
// control character (a line break, a tab) names nothing the engine keeps, and
// where such an id reaches a tool's list file it would split an entry.
#include <map>
#include <string>

namespace tessarine_shared {

// Returns when no path parameter holds a control character other than NUL
// (which the router's guard answers); otherwise throws base::ValidationError
// ("value_error" at ("path", name)) for the first one.
void require_plain_path_ids(const std::map<std::string, std::string>& params);

}  // namespace tessarine_shared
