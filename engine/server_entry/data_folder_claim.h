#pragma once
// One engine per data folder. Two engines on one folder each keep their own
// batch queue and save it whole, and each resets or resumes the other's
// renders, so an engine in API mode claims the folder of its database before
// any start-up step writes there and holds the claim until its process ends.
// The render and MCP modes claim nothing: they run inside or beside a
// serving engine.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/file_lock.h"

namespace server_entry {

// The claim's lock file in the data folder; it also holds the holder's note.
inline constexpr const char* kDataFolderLock = "quorvane-engine.lock";

// Who holds a data folder, as the holder's note says; each part absent when
// the note does not say it.
struct FolderHolder {
  std::optional<long long> pid;
  std::optional<long long> port;
};

// A claim had (`lock` set, held until it ends) or refused (`holder` says by
// whom).
struct FolderClaim {
  std::unique_ptr<base::FileLock> lock;
  FolderHolder holder;
};

// Claims `folder` (made when missing) for this process, which is to serve on
// `port`. A lock left by a process that has ended is taken over, since the
// system drops it with its process. Throws std::system_error or
// std::filesystem::filesystem_error when the folder or its lock file cannot
// be made or written.
FolderClaim claim_data_folder(const std::filesystem::path& folder, long long port);

// The one line a refused start prints: the folder and the running engine's
// process and port.
std::string folder_in_use_message(const std::filesystem::path& folder, const FolderHolder& holder);

}  // namespace server_entry
