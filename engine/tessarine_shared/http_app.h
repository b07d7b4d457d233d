#pragma once
// The HTTP application: layers (middleware), mounted routers, the unhandled
// error answer and the start-up and shutdown hooks, served by the transport.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessarine_shared/application.h"
#include "tessarine_shared/http_request.h"
#include "tessarine_shared/http_response.h"
#include "tessarine_shared/router.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace tessarine_shared {

using Next = std::function<Response(Request&)>;
// A layer: answers the request itself or passes it on with `next`.
using Middleware = std::function<Response(Request&, const Next& next)>;
// Answers (and logs) an error that no layer or handler answered.
using UnhandledErrorHandler = std::function<Response(const Request&, std::exception_ptr)>;

struct Lifespan {
  std::function<void()> startup;   // once the port is bound, before it accepts; throwing aborts the start
  std::function<void()> shutdown;  // after a graceful stop (a failed bind runs neither)
};

struct ServerOptions {
  // Every open event stream holds one worker for its whole life.
  std::size_t worker_threads = 512;
  // Event streams open at once, overall and from one client address; one
  // more is answered 503. Both stay below worker_threads, so the workers
  // that streams cannot take keep /health and ordinary requests answered.
  std::size_t max_event_streams = 384;
  std::size_t max_event_streams_per_client = 256;
  // Reconnecting costs a client a round trip; idle connections still end
  // after the time-out.
  std::size_t keep_alive_max_count = 100000;
  int keep_alive_timeout_s = 5;
  // A larger body is answered 413 and left unread.
  std::size_t max_body_bytes = 4 * 1024 * 1024;
};

class StreamSlots;

class HttpApp final : public Application {
 public:
  // Throws std::invalid_argument when the stream bounds leave no worker for
  // other requests.
  HttpApp(std::string title, std::string version, Lifespan lifespan = {}, ServerOptions options = {});
  ~HttpApp() override;
  HttpApp(const HttpApp&) = delete;
  HttpApp& operator=(const HttpApp&) = delete;

  const std::string& title() const { return title_; }
  const std::string& version() const { return version_; }

  // Adds a layer around every layer added before it and the routing.
  void add_middleware(Middleware middleware);
  void set_unhandled_error_handler(UnhandledErrorHandler handler);

  // Mounts `router`'s routes under `prefix`, each behind `gate` (when set)
  // and then the router's own gate.
  void include_router(const Router& router, const std::string& prefix = "", const Gate& gate = {});
  // A route of the application itself (no prefix, no gate).
  void add_route(std::string method, std::string path, Handler handler);
  void get(std::string path, Handler handler) { add_route("GET", std::move(path), std::move(handler)); }

  const std::vector<MountedRoute>& routes() const { return table_.routes(); }

  // The full answer to `request`: layers, routing, gates, handler, and the
  // unhandled error answer for anything thrown. Never throws.
  Response handle(Request& request) const;

  // Application: start-up hook, bind (port 0 picks a free port), serve until
  // stop(), shutdown hook. Throws when the start-up hook fails or the bind
  // fails. An application serves once: after stop(), serve() returns at once.
  void serve(const std::string& host, int port) override;
  void stop() override;

  // The bound port while serving, else 0.
  int port() const;
  // Waits until the server accepts connections; false after `timeout` or
  // when serve() ended first.
  bool wait_until_listening(std::chrono::milliseconds timeout) const;

 // The transport's state; opaque outside the transport.
  struct Transport;

 private:

  Response route(Request& request) const;
  // A streamed answer of `handler` with a stream slot held until the
  // transport is done with it, or 503 when the bound is reached.
  Response bound_stream(Response response, const Request& request) const;
  // Transport side: one request from httplib (its body still unread when
  // `body` is given), and a stream producer's error.
  void answer(const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader* body) const;
  // Puts into `req` the source that read_multipart takes `reader`'s
  // multipart body from (http_streamed_body.cpp). The returned call ends the
  // source once the answer is made and says whether the body was read.
  static std::function<bool()> offer_multipart(Request& req, const httplib::Request& hreq,
                                               const httplib::ContentReader& reader);
  void report_stream_error(const Request& request, std::exception_ptr error) const;
  Response call_layer(std::size_t depth, Request& request) const;

  std::string title_;
  std::string version_;
  Lifespan lifespan_;
  ServerOptions options_;
  std::vector<Middleware> middlewares_;
  UnhandledErrorHandler unhandled_;
  RouteTable table_;
  std::shared_ptr<StreamSlots> stream_slots_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace tessarine_shared
