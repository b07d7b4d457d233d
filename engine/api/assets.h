#pragma once
// Router of the API family: browsing asset folders.
#include <optional>
#include <string>
#include <vector>

#include "pellowin_core/backup.h"
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "/assets" and tag "assets"; create_app mounts it.
tessarine_shared::Router assets_router();

// A folder browser's listing: list_dir of `path`, or of `start` when no path
// is given. While `confined`, a path or listed folder outside `roots` throws
// HttpError 403 "Path is outside the allowed asset folders.", and a parent
// above the roots becomes null.
pellowin_core::DirEntries browse_listing(const std::optional<std::string>& path,
                                         const std::optional<std::vector<std::string>>& suffixes,
                                         const std::vector<std::string>& roots, bool confined,
                                         const std::optional<std::string>& start);

}  // namespace api
