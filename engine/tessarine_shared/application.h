#pragma once
// What the runner serves: an application that listens on one address until
// it is stopped.
#include <string>

namespace tessarine_shared {

class Application {
 public:
  virtual ~Application() = default;
  // Runs the start-up hook, binds `host`:`port` and serves until stop() or a
  // fatal error. Throws when the start-up hook fails or the address cannot be
  // bound; returns after a graceful stop (the shutdown hook has then run).
  virtual void serve(const std::string& host, int port) = 0;
  // Asks a serving application to stop gracefully; safe from any thread.
  virtual void stop() = 0;
};

}  // namespace tessarine_shared
