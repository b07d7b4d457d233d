#include "server_entry/data_folder_claim.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "tessarine_shared/process_alive.h"

namespace server_entry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a refused start waits for the holder's note to name a live
// process: the holder writes it right after it takes the lock.
constexpr auto kNoteWait = 2s;

std::optional<long long> whole_number(const nlohmann::json& note, const char* key) {
  auto it = note.find(key);
  if (it == note.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

FolderHolder read_holder(const fs::path& file) {
  const auto note = nlohmann::json::parse(base::read_text(file).value_or(""), nullptr, false);
  if (!note.is_object()) return {};
  return {whole_number(note, "pid"), whole_number(note, "port")};
}

}  // namespace

FolderClaim claim_data_folder(const fs::path& folder, long long port) {
  fs::create_directories(folder);
  const fs::path file = folder / kDataFolderLock;
  const auto deadline = std::chrono::steady_clock::now() + kNoteWait;
  for (;;) {
    if (auto lock = base::try_lock_file(file)) {
      lock->write_note(nlohmann::json{{"pid", static_cast<long long>(::getpid())}, {"port", port}}.dump());
      return {std::move(lock), {}};
    }
    // Held: by the live process its note names, or by one that has only
    // just taken it (the note still empty or its predecessor's), or that is
    // ending (the lock is about to be free).
    FolderHolder holder = read_holder(file);
    if ((holder.pid && tessarine_shared::pid_alive(*holder.pid)) || std::chrono::steady_clock::now() >= deadline)
      return {nullptr, holder};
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
