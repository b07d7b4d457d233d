// Stand-in for the public CDN that serves the animation library to pages the
// renderer captures, so renders work offline: GET
// /npm/gsap@{version}/dist/gsap.min.js answers the pinned file with
// "Access-Control-Allow-Origin: *" (the loader asks with crossorigin).
//
//   standin-gsap-cdn --file node_modules/gsap/dist/gsap.min.js --version 3.14.2 [--port N]
#include <fstream>
#include <sstream>
#include <string>

#include "loopback_server.h"

int main(int argc, char** argv) {
  std::string file, version = "3.14.2";
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--file") file = argv[i + 1];
    else if (key == "--version") version = argv[i + 1];
    else if (key == "--port") port = std::stoi(argv[i + 1]);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "standin-gsap-cdn: cannot read --file '" << file << "'\n";
    return 2;
  }
  std::ostringstream body;
  body << in.rdbuf();
  const std::string script = body.str();
  httplib::Server server;
  server.Get("/npm/gsap@" + version + "/dist/gsap.min.js", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content(script, "application/javascript; charset=utf-8");
  });
  return standins::serve_loopback(server, port);
}
