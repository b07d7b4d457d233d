#include "support/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/errors.h"

namespace qtest {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw base::errno_error("cannot make a temporary folder " + pattern);
  }
  path_ = pattern;
  owner_ = ::getpid();
}

TempDir::~TempDir() {
  // A forked child (a death test that ends through exit()) runs the
  // destructors of its parent's static folders; they stay the parent's.
  if (::getpid() != owner_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace qtest
