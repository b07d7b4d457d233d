#pragma once
// The window program's compiled-in configuration: identity, the one window,
// its page policy and the web files it serves.
#include <string>

#include "embed/web_files.h"

namespace shell {

inline constexpr const char* PRODUCT_NAME = "Quorvane";
inline constexpr const char* PRODUCT_VERSION = "0.2.1";
inline constexpr const char* APPLICATION_ID = "dev.morvenix.quorvane";
inline constexpr int WINDOW_WIDTH = 1280;
inline constexpr int WINDOW_HEIGHT = 800;
inline constexpr int WINDOW_MIN_WIDTH = 960;
inline constexpr int WINDOW_MIN_HEIGHT = 640;

struct AppContext {
  const WebFiles* files = nullptr;
  std::string policy;  // before the script hashes of the page served
  std::string window_title = PRODUCT_NAME;
};

// The context over `files`, with the family download server of this build.
AppContext app_context(const WebFiles& files);

}  // namespace shell
