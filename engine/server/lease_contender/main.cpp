// A second process on the lease table, for the tests and the benchmark that
// need one: it uses the engine database named by QUORVANE_DB_PATH.
//   lease-contender acquire PROJECT KIND ID OWNER [TTL]  prints "true" or "false"
//   lease-contender produce PROJECT KIND ID COUNT        runs produce_once COUNT times
//     with an empty producer and prints each call's microseconds, one a line
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "server/render_leases.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: lease-contender acquire PROJECT KIND ID OWNER [TTL] | produce PROJECT KIND ID COUNT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  const std::string command = argv[1];
  try {
    if (command == "acquire" && argc >= 6) {
      const double ttl = argc >= 7 ? std::stod(argv[6]) : server::kRenderLeaseTtlSeconds;
      std::printf("%s\n", server::acquire(server::LeaseRequest(argv[2], argv[3], argv[4], argv[5], ttl)) ? "true" : "false");
      return 0;
    }
    if (command == "produce" && argc >= 6) {
      const int count = std::stoi(argv[5]);
      for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        try {
          server::produce_once(server::fresh_lease_request(argv[2], argv[3], argv[4]), [] { return false; }, [] {});
        } catch (const server::LeaseBusyError&) {
          // Another contender held the node: an answer like any other.
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        std::printf("%lld\n", static_cast<long long>(us.count()));
      }
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lease-contender: %s\n", e.what());
    return 1;
  }
  return usage();
}
