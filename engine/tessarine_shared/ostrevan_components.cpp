/*
 * Asks the host for a component over JSON HTTP, polls the job that prepares it and takes the
 * install folder out of an answer. Both kinds of request go through one helper, which finds the
 * endpoint, sends, and turns a bad status or a non-object answer into an exception. No state is
 * kept between calls, so the caller carries the job id and the answer from one step to the next.
 */
#include "tessarine_shared/ostrevan_components.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"

namespace tessarine_shared {
namespace {

nlohmann::json host_request(const std::string& method, const std::string& path,
                            const std::optional<nlohmann::json>& body, const HttpFetch& http,
                            const FamilyInputs& inputs) {
  OstrevanEndpoint endpoint = resolve_ostrevan_endpoint(inputs);
  // With no endpoint this throws OstrevanUnavailable before a request is built.
  endpoint.require();
  base::HttpRequest req;
  req.method = method;
  req.url = endpoint.base_url + path;
  req.headers = endpoint.headers();
  req.headers.emplace_back("Accept", "application/json");
  if (body) {
    req.body = body->dump();
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto res = http ? http(req) : base::http_request(req);
  // Parsing with exceptions off lets an error page that is not JSON become an empty object, so a
  // 502 with an HTML body still reports its status below instead of a parse error.
  auto doc = nlohmann::json::parse(res.body, nullptr, false);
  if (doc.is_discarded()) doc = nlohmann::json::object();
  if (res.status < 200 || res.status > 299) {
    if (doc.is_object()) {
      // The host's own words win over the bare status; an "error" that is empty or not a text
      // falls through to the HTTP message.
      auto error = doc.find("error");
      if (error != doc.end() && error->is_string() && !error->get<std::string>().empty())
        throw OstrevanComponentError(error->get<std::string>());
    }
    throw OstrevanComponentError("Ostrevan component request failed (HTTP " + std::to_string(res.status) + ")");
  }
  if (!doc.is_object()) throw OstrevanComponentError("Ostrevan returned an invalid component response");
  return doc;
}

// Without a precision, to_chars writes the fewest digits that read back as the same double, so
// 3600.0 gives "3600" and 0.5 gives "0.5".
std::string shortest(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

std::string text_or_empty(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

nlohmann::json ensure_component(const std::string& component, const std::optional<std::string>& prefer_id,
                                const HttpFetch& http, const FamilyInputs& inputs) {
  std::string name = base::trim(component);
  if (name.empty()) throw OstrevanComponentError("component must not be empty");
  nlohmann::json body = {{"component", name}};
  if (prefer_id) body["preferId"] = *prefer_id;
  return host_request("POST", "/api/v1/components/ensure", body, http, inputs);
}

nlohmann::json wait_for_component(const std::string& job_id, const HttpFetch& http, const FamilyInputs& inputs,
                                  double poll_interval_s, double timeout_s) {
  if (base::trim(job_id).empty()) throw OstrevanComponentError("job_id must not be empty");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  const std::string path = "/api/v1/components/jobs/" + base::url_encode(job_id);
  for (;;) {
    // An exception from a single poll ends the whole wait; there is no retry.
    auto answer = host_request("GET", path, std::nullopt, http, inputs);
    std::string state = text_or_empty(answer, "state");
    if (state == "succeeded") return answer;
    if (state == "failed" || state == "cancelled") {
      std::string error = text_or_empty(answer, "error");
      throw OstrevanComponentError(error.empty() ? "Component job " + job_id + " " + state : error);
    }
    // The deadline is tested after the answer, so a job found finished on a late poll still
    // counts. The sleep is not shortened to fit: with an interval of 0.5 and a time-out of 0.7,
    // the polls fall near 0, 0.5 and 1.0, and only the last one gives up.
    if (std::chrono::steady_clock::now() >= deadline)
      throw OstrevanTimeoutError("Component job " + job_id + " did not finish within " + shortest(timeout_s) + "s");
    // A negative interval counts as 0, which polls again without a pause.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, poll_interval_s)));
  }
}

std::string component_path(const nlohmann::json& answer) {
  if (answer.is_object()) {
    auto install = answer.find("install");
    if (install != answer.end() && install->is_object()) {
      auto dir = install->find("dir");
      if (dir != install->end() && dir->is_string() && !base::trim(dir->get<std::string>()).empty())
        return dir->get<std::string>();
    }
  }
  throw OstrevanComponentError("Ostrevan did not return a verified component install path");
}

}  // namespace tessarine_shared
