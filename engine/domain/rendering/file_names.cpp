#include "domain/rendering/file_names.h"

#include "base/files.h"
#include "base/record.h"

namespace domain::rendering {
namespace {

// C0 controls and DEL as bytes, and the C1 controls U+0080 to U+009F, which
// UTF-8 writes as 0xC2 followed by 0x80 to 0x9F.
bool has_control_character(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::string usable_file_name(const std::string& id) {
  if (!base::safe_join("work", id) || has_control_character(id) || id.size() > base::kMaxStoredNameBytes) {
    throw base::ValueError("not a usable file name: " + id);
  }
  return id;
}

}  // namespace domain::rendering
