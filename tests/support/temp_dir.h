#pragma once
// The one temporary folder of every test: fresh, unique per object (parallel
// test runs never share one), removed with its content when the object dies
// in the process that made it.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace qtest {

class TempDir {
 public:
  // Makes "<system temp folder>/<prefix>XXXXXX" with a unique suffix. Throws
  // std::system_error when it cannot.
  explicit TempDir(std::string_view prefix = "q-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  pid_t owner_;  // the process that made it, the only one that removes it
};

}  // namespace qtest
