/*
 * Builds an HTTP application whose sole route is GET /health; the constructor registers it, so it
 * exists before serve binds the port and blocks.
 */
#include "server/app_factory.h"

#include <httplib.h>

#include <stdexcept>

namespace server {
namespace {

class MinimalApp final : public tessarine_shared::Application {
 public:
  MinimalApp() {
    server_.Get("/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\": true}", "application/json");
    });
  }
  void serve(const std::string& host, int port) override {
    // Binding apart from listening lets an unavailable port surface as an exception before the
    // blocking loop starts.
    if (!server_.bind_to_port(host, port))
      throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port));
    server_.listen_after_bind();
  }
  void stop() override { server_.stop(); }

 private:
  httplib::Server server_;
};

}  // namespace

std::unique_ptr<tessarine_shared::Application> create_app() { return std::make_unique<MinimalApp>(); }

}  // namespace server
