#include "server_entry/data_folder_claim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/held_folder.h"
#include "tessarine_shared/process_alive.h"

namespace server_entry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a refused start waits for the holder's note to name a live
// process: the holder writes it right after it takes the locks.
constexpr auto kNoteWait = 2s;

std::optional<long long> whole_number(const nlohmann::json& note, const char* key) {
  auto it = note.find(key);
  if (it == note.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

FolderHolder holder_in(const std::optional<std::string>& text) {
  const auto note = nlohmann::json::parse(text.value_or(""), nullptr, false);
  if (!note.is_object()) return {};
  return {whole_number(note, "pid"), whole_number(note, "port")};
}

// The processes the system lists as holding a lock on the file or folder
// with inode `inode` (/proc/locks; its device numbers are not compared, as
// some file systems list others than stat gives).
std::vector<long long> lockers_of_inode(ino_t inode) {
  std::vector<long long> pids;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, device;
    fields >> number >> kind >> mode >> access >> pid >> device;
    // A waiter is listed as "->" under the holder; it holds nothing.
    const auto colon = device.rfind(':');
    if (kind != "FLOCK" || colon == std::string::npos) continue;
    try {
      if (std::stoull(device.substr(colon + 1)) == inode) pids.push_back(std::stoll(pid));
    } catch (const std::exception&) {
    }
  }
  return pids;
}

// The open file of process `pid` at `path` (also when that name was removed
// or given to another file since): its /proc path, or nullopt.
std::optional<fs::path> open_file_of(long long pid, const fs::path& path) {
  std::error_code ec;
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  for (const auto& entry : fs::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && (target == path.string() || target == path.string() + " (deleted)")) return entry.path();
  }
  return std::nullopt;
}

// The note file at `file` as it stands, read never through a link nor from
// a pipe or a device: a name swapped under a running engine must neither
// stall a refused start nor have it read a user's file.
std::optional<std::string> note_text(const fs::path& file) {
  try {
    return base::read_text(base::HeldFolder::open_file_at(file).path());
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Who holds `folder`: the process that locked the folder itself, named with
// its port by the note it holds open, whatever became of the note's file.
// Falls back on the note file as it stands.
FolderHolder holder_of(const fs::path& folder) {
  const fs::path note_file = folder / kDataFolderLock;
  const FolderHolder noted = holder_in(note_text(note_file));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return noted;
  for (const long long pid : lockers_of_inode(st.st_ino)) {
    // Only a process that has the folder open can hold its lock.
    if (!open_file_of(pid, folder)) continue;
    if (noted.pid == pid) return noted;
    if (const auto note = open_file_of(pid, note_file)) {
      const FolderHolder held = holder_in(base::read_text(*note));
      if (held.pid == pid) return held;
    }
    return {pid, std::nullopt};
  }
  return noted;
}

// The lock on `folder` itself; a file system that offers none on folders
// (a network one) leaves the claim to the lock file.
std::unique_ptr<base::FileLock> lock_folder(const fs::path& folder, bool& refused) {
  try {
    auto lock = base::try_lock_folder(folder);
    refused = !lock;
    return lock;
  } catch (const std::system_error& e) {
    for (const auto unsupported : {std::errc::bad_file_descriptor, std::errc::no_lock_available,
                                   std::errc::operation_not_supported, std::errc::invalid_argument})
      if (e.code() == unsupported) return nullptr;
    throw;
  }
}

// The locks of every folder (each folder's own, then its note file's), or
// none and the first folder found held.
struct Locks {
  std::vector<std::unique_ptr<base::FileLock>> folders, notes;
};

Locks lock_all(const std::vector<fs::path>& folders, std::optional<fs::path>& held_folder) {
  Locks locks;
  for (const fs::path& folder : folders) {
    bool refused = false;
    auto folder_lock = lock_folder(folder, refused);
    auto note_lock = refused ? nullptr : base::try_lock_file(folder / kDataFolderLock);
    if (refused || !note_lock) {
      held_folder = folder;
      return {};
    }
    if (folder_lock) locks.folders.push_back(std::move(folder_lock));
    locks.notes.push_back(std::move(note_lock));
  }
  return locks;
}

}  // namespace

FolderClaim claim_data_folders(const std::vector<fs::path>& folders, long long port) {
  std::vector<fs::path> claimed;
  for (const fs::path& folder : folders) {
    fs::create_directories(folder);
    claimed.push_back(fs::canonical(folder));
  }
  // One order for every engine, so two that start together never each hold
  // a folder the other waits for.
  std::sort(claimed.begin(), claimed.end());
  claimed.erase(std::unique(claimed.begin(), claimed.end()), claimed.end());
  const auto deadline = std::chrono::steady_clock::now() + kNoteWait;
  for (;;) {
    std::optional<fs::path> held_folder;
    auto locks = lock_all(claimed, held_folder);
    if (!held_folder) {
      const std::string note = nlohmann::json{{"pid", static_cast<long long>(::getpid())}, {"port", port}}.dump();
      FolderClaim claim;
      for (auto& lock : locks.notes) {
        lock->write_note(note);
        claim.locks.push_back(std::move(lock));
      }
      for (auto& lock : locks.folders) claim.locks.push_back(std::move(lock));
      return claim;
    }
    // Held: by the live process its note names, or by one that has only
    // just taken it (the note still empty or its predecessor's), or that is
    // ending (the locks are about to be free).
    FolderHolder holder = holder_of(*held_folder);
    if ((holder.pid && tessarine_shared::pid_alive(*holder.pid)) || std::chrono::steady_clock::now() >= deadline)
      return {{}, *held_folder, holder};
    std::this_thread::sleep_for(20ms);
  }
}

std::string folder_in_use_message(const fs::path& folder, const FolderHolder& holder) {
  std::string who;
  if (holder.pid) who = "process " + std::to_string(*holder.pid);
  if (holder.port) who += (who.empty() ? "" : ", ") + std::string("port ") + std::to_string(*holder.port);
  return "error: another engine is running on the data folder " + folder.string() + (who.empty() ? "" : " (" + who + ")") +
         "; stop that engine first, or start this one on another data folder.";
}

}  // namespace server_entry
