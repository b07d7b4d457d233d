#pragma once
// The two loopback probes the page asks for: is the engine's API up, and is
// the family's assistant engine running and compatible.
#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace shell {

inline constexpr const char* ENGINE_HEALTH_URL = "http://127.0.0.1:8765/health";
inline constexpr const char* NIMBREL_HEALTH_URL = "http://127.0.0.1:8767/health";
inline constexpr uint64_t EXPECTED_NIMBREL_PROTOCOL = 1;

// True when GET `url` answers 200..299 within `timeout`; false otherwise.
bool check_server(const std::string& url = ENGINE_HEALTH_URL,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// {"available","compatible","version","protocol","reason","foreign_engine"}
// from GET `url` with an overall `timeout`.
nlohmann::ordered_json discover_nimbrel_engine(const std::string& url = NIMBREL_HEALTH_URL,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace shell
