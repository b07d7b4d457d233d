#include "tessarine_shared/stream_slots.h"

namespace tessarine_shared {

StreamSlots::Slot StreamSlots::take(const std::string& client) {
  {
    std::lock_guard lock(mutex_);
    std::size_t& mine = by_client_[client];
    if (open_ >= overall_ || mine >= per_client_) {
      if (mine == 0) by_client_.erase(client);
      return nullptr;
    }
    ++open_;
    ++mine;
  }
  // The slot keeps the bound alive, so a stream may outlive its application.
  auto self = shared_from_this();
  return Slot(this, [self, client](void*) { self->give_back(client); });
}

void StreamSlots::give_back(const std::string& client) {
  std::lock_guard lock(mutex_);
  --open_;
  auto it = by_client_.find(client);
  if (it != by_client_.end() && --it->second == 0) by_client_.erase(it);
}

}  // namespace tessarine_shared
