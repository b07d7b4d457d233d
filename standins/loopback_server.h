#pragma once
// The serving tail every HTTP stand-in shares: bind to loopback, announce the
// port on the first line of standard output, log each request's method and
// path (never headers: tokens travel there), serve until killed.
#include <httplib.h>

#include <cstdio>
#include <functional>
#include <iostream>

namespace standins {

// Binds `server` to 127.0.0.1:<port> (0: a free port), prints "listening on
// 127.0.0.1:<port>", hands the port to `on_bound`, then serves. Returns the
// process exit status: 1 when the address cannot be bound.
inline int serve_loopback(httplib::Server& server, int port, const std::function<void(int)>& on_bound = {}) {
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  if (on_bound) on_bound(port);
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::printf("%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
    std::fflush(stdout);
  });
  server.listen_after_bind();
  return 0;
}

}  // namespace standins
