#pragma once
// The process environment as it was when the object was made, put back when
// it dies: a fixture that exports variables for the code under test (data
// folders, tool paths) leaves none of them to the tests after it.
#include <cstdlib>
#include <map>
#include <string>

extern char** environ;

namespace qtest {

class SavedProcessEnv {
 public:
  SavedProcessEnv() {
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string text = *entry;
      const auto eq = text.find('=');
      if (eq != std::string::npos) saved_.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
  }
  ~SavedProcessEnv() {
    std::map<std::string, std::string> now;
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string text = *entry;
      const auto eq = text.find('=');
      if (eq != std::string::npos) now.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
    for (const auto& [name, value] : now)
      if (!saved_.count(name)) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) {
      const auto it = now.find(name);
      if (it == now.end() || it->second != value) ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  SavedProcessEnv(const SavedProcessEnv&) = delete;
  SavedProcessEnv& operator=(const SavedProcessEnv&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace qtest
