#pragma once
// What the music library's store and tools refuse, in their own terms: a
// message and the kind of reason. The music routes answer each kind with its
// status (api/music.cpp).
#include <string>

#include "base/errors.h"

namespace server::music {

class MusicError : public base::Error {
 public:
  enum class Kind {
    Refused,  // the track's state or the settings given do not allow it
    Missing,  // no track of that id
  };
  MusicError(Kind kind, const std::string& message) : base::Error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  const char* type_name() const noexcept override { return "MusicError"; }

 private:
  Kind kind_;
};

}  // namespace server::music
