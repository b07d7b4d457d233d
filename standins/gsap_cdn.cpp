// Stand-in for the public CDN that serves the animation library to pages the
// renderer captures, so renders work offline: GET
// /npm/gsap@{version}/dist/gsap.min.js answers the pinned file with
// "Access-Control-Allow-Origin: *" (the loader asks with crossorigin).
//
//   standin-gsap-cdn --file node_modules/gsap/dist/gsap.min.js --version 3.14.2 [--port N]
#include <fstream>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "base/command_line.h"
#include "loopback_server.h"

int main(int argc, char** argv) {
  std::string file, version = "3.14.2";
  int port = 0;
  CLI::App app{"Stands in for the public CDN of the animation library: GET /npm/gsap@<version>/dist/gsap.min.js.",
               "standin-gsap-cdn"};
  app.add_option("--file", file, "The pinned gsap.min.js to serve")->required();
  app.add_option("--version", version, "The version in the served path")->capture_default_str();
  app.add_option("--port", port, "The loopback port (0: any free one, printed)")->check(CLI::Range(0, 65535));
  if (auto status = base::parse_command_line(app, {argv, argv + argc})) return *status;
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
