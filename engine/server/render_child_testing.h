#pragma once
// Test seam: render children started from another executable (a fake render
// child) are recognised as this engine's children while the object lives.
#include <filesystem>

namespace server::render_child {

class ScopedRenderExecutable {
 public:
  explicit ScopedRenderExecutable(std::filesystem::path executable);
  ~ScopedRenderExecutable();
  ScopedRenderExecutable(const ScopedRenderExecutable&) = delete;
  ScopedRenderExecutable& operator=(const ScopedRenderExecutable&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace server::render_child
