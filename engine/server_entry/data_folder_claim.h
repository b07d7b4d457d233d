#pragma once
// One engine per data folder. Two engines on one folder each keep their own
// batch queue and save it whole, and each resets or resumes the other's
// renders, so an engine in API mode claims every folder it writes (its data
// folder and its database's folder) before any start-up step writes there
// and holds the claim until its process ends. The claim is a lock on each
// folder itself, which no one can delete or replace under the engine, and
// on the lock file in it, which holds the holder's note. The render and MCP
// modes claim nothing: they run inside or beside a serving engine.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_lock.h"

namespace server_entry {

// The claim's lock file in each claimed folder; it holds the holder's note.
inline constexpr const char* kDataFolderLock = "quorvane-engine.lock";

// Who holds a data folder, as the holder's note says; each part absent when
// it cannot be told.
struct FolderHolder {
  std::optional<long long> pid;
  std::optional<long long> port;
};

// A claim had (`locks` held until they end) or refused (`locks` empty,
// `folder` the claimed folder found, `holder` by whom).
struct FolderClaim {
  std::vector<std::unique_ptr<base::FileLock>> locks;
  std::filesystem::path folder;
  FolderHolder holder;
  bool held() const { return !locks.empty(); }
};

// Claims every folder of `folders` (each made when missing; one folder named
// twice counts once) for this process, which is to serve on `port`, or none
// of them. A lock left by a process that has ended is taken over, since the
// system drops it with its process. The holder of a refused folder is named
// by its note, read through the holder's own open note when the file was
// deleted or replaced since. Throws std::system_error or
// std::filesystem::filesystem_error when a folder or its lock file cannot
// be made, locked or written.
FolderClaim claim_data_folders(const std::vector<std::filesystem::path>& folders, long long port);

// The one line a refused start prints: the folder and the running engine's
// process and port.
std::string folder_in_use_message(const std::filesystem::path& folder, const FolderHolder& holder);

}  // namespace server_entry
