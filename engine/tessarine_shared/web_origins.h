#pragma once
// The origins under which the desktop shell's web view loads the UI. The
// shell serves the UI through its custom "quorvane" URI scheme; WebKitGTK
// reports that page's origin as "quorvane://localhost", and the plain and
// secure origins of the web view's own host name cover a UI served over
// HTTP. Header-only, so the shell can use it without linking the engine.
#include <array>
#include <string_view>

namespace tessarine_shared {

inline constexpr std::array<std::string_view, 3> DESKTOP_WEBVIEW_ORIGINS = {
    "quorvane://localhost",
    "http://quorvane.localhost",
    "https://quorvane.localhost",
};

}  // namespace tessarine_shared
