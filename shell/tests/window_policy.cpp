// shell-window-policy: prints the Content-Security-Policy the window program
// sends with its start page: its own file table and compiled-in context,
// through the lookup that answers the window's requests. Page tests serve the
// interface with it, so the page runs under the window's rules.
#include <iostream>

#include "embed/asset_serving.h"
#include "window/app_context.h"

int main() {
  const shell::WebFiles& files = shell::embedded_web_files();
  const auto page = shell::serve_asset(files, "/", shell::app_context(files).policy);
  if (!page || page->policy.empty()) {
    std::cerr << "the window serves no start page with a policy\n";
    return 1;
  }
  std::cout << page->policy << "\n";
  return 0;
}
