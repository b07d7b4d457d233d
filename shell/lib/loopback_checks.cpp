/*
 * Probes local HTTP addresses with blocking libcurl requests. Both probes go through http_get,
 * which reports only transport failures as nullopt and leaves the status to its caller.
 * check_server reduces the result to a boolean, while discover_nimbrel_engine also parses the body
 * and builds a report with a reason.
 */
#include "lib/loopback_checks.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>
#include <optional>

namespace shell {
namespace {

struct Response {
  long status = 0;
  std::string body;
};

// libcurl may call this several times for one body, hence the append; returning any other count
// than it was given would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// GET `url`; nullopt on any transport failure.
std::optional<Response> http_get(const std::string& url, std::chrono::milliseconds timeout) {
  // A static local is initialised once even when several threads arrive together, which matters
  // because check_server is run on threads of its own.
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialised;
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  Response r;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which do not suit a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Loopback never goes through a proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  CURLcode rc = curl_easy_perform(curl);
  // Redirects are not followed by default, so a 302 is reported as 302 and check_server answers
  // false.
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  return r;
}

}  // namespace

bool check_server(const std::string& url, std::chrono::milliseconds timeout) {
  auto r = http_get(url, timeout);
  return r && r->status >= 200 && r->status <= 299;
}

nlohmann::ordered_json discover_nimbrel_engine(const std::string& url, std::chrono::milliseconds timeout) {
  nlohmann::ordered_json out;
  // Each report gets the same six keys, in this order, because ordered_json keeps the order of
  // insertion.
  auto finish = [&](bool available, bool compatible, nlohmann::ordered_json version, nlohmann::ordered_json protocol,
                    nlohmann::ordered_json reason) {
    out["available"] = available;
    out["compatible"] = compatible;
    out["version"] = std::move(version);
    out["protocol"] = std::move(protocol);
    out["reason"] = std::move(reason);
    out["foreign_engine"] = false;
    return out;
  };
  auto r = http_get(url, timeout);
  nlohmann::json body;
  // With exceptions turned off, malformed text yields a discarded value. A body that was never
  // parsed is null, not discarded, so the next test has to check the response and status again.
  if (r && r->status < 400) body = nlohmann::json::parse(r->body, nullptr, false);
  if (!r || r->status >= 400 || body.is_discarded())
    return finish(false, false, nullptr, nullptr, "Kelvora engine is not responding on localhost:8767");
  bool healthy = false;
  nlohmann::ordered_json version = nullptr, protocol = nullptr;
  std::optional<uint64_t> protocol_number;
  // Valid JSON that is not an object leaves healthy false and is reported as not healthy.
  if (body.is_object()) {
    auto h = body.find("healthy");
    healthy = h != body.end() && h->is_boolean() && h->get<bool>();
    auto v = body.find("version");
    if (v != body.end() && v->is_string()) version = v->get<std::string>();
    auto p = body.find("protocol");
    // Unsigned values are taken first, as large ones would not fit int64_t. A negative number, a
    // fraction or a string leaves the protocol null.
    if (p != body.end() && p->is_number_unsigned()) {
      protocol_number = p->get<uint64_t>();
      protocol = *protocol_number;
    } else if (p != body.end() && p->is_number_integer() && p->get<int64_t>() >= 0) {
      protocol_number = static_cast<uint64_t>(p->get<int64_t>());
      protocol = *protocol_number;
    }
  }
  if (!healthy)
    return finish(false, false, version, protocol, "Kelvora engine health check did not report healthy");
  // An empty optional never equals a number, so a healthy engine without a protocol counts as a
  // mismatch. With protocol 2 the report is available true, compatible false.
  if (protocol_number == EXPECTED_NIMBREL_PROTOCOL) return finish(true, true, version, protocol, nullptr);
  return finish(true, false, version, protocol,
                "Kelvora protocol mismatch (expected " + std::to_string(EXPECTED_NIMBREL_PROTOCOL) + ")");
}

}  // namespace shell
