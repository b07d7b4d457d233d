#pragma once
// A bound on the event streams open at once, overall and per client. Every
// open stream holds one of the transport's workers for its whole life, so
// streams beyond the bound are refused rather than left to take the workers
// that /health and ordinary requests need.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tessarine_shared {

class StreamSlots : public std::enable_shared_from_this<StreamSlots> {
 public:
  // The held slot; destroying it frees the slot.
  using Slot = std::shared_ptr<void>;

  StreamSlots(std::size_t overall, std::size_t per_client) : overall_(overall), per_client_(per_client) {}

  // A slot for one more stream of `client` (its address), or nullptr when
  // the client or the whole server already holds as many as the bound allows.
  Slot take(const std::string& client);

 private:
  void give_back(const std::string& client);

  const std::size_t overall_;
  const std::size_t per_client_;
  std::mutex mutex_;
  std::size_t open_ = 0;
  std::map<std::string, std::size_t> by_client_;
};

}  // namespace tessarine_shared
