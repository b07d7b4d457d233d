/*
 * Works out where the host can be reached from the environment and, in the installed world, from a
 * small JSON file. The file reader and the resolver first fill in missing inputs, so they can call
 * each one without testing it. The resolver settles the mode, then tries an explicit address, the
 * development default and the endpoint file, and returns at the first that applies. Finding
 * nothing is an ordinary result; the exception comes only from require().
 */
#include "tessarine_shared/ostrevan_endpoint.h"

#include <climits>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/files.h"
#include "base/text.h"
#include "tessarine_shared/process_alive.h"

namespace tessarine_shared {
namespace fs = std::filesystem;

namespace detail {

FamilyInputs complete(const FamilyInputs& inputs) {
  FamilyInputs out = inputs;
  if (!out.env) out.env = process_env();
  if (!out.read_file) out.read_file = [](const fs::path& p) { return base::read_text(p); };
  if (!out.alive) out.alive = [](long long pid) { return pid_alive(pid); };
  return out;
}

}  // namespace detail

namespace {

std::string trimmed(const EnvLookup& env, const std::string& name) { return base::trim(env(name).value_or("")); }

EnvLookup or_process(const EnvLookup& env) { return env ? env : process_env(); }

}  // namespace

std::string detect_mode(const EnvLookup& env_in, std::optional<bool> in_container) {
  EnvLookup env = or_process(env_in);
  std::string mode = base::ascii_lower(trimmed(env, "TESSARINE_MODE"));
  // Another value, such as "prod", is not an error: it is ignored like a blank one and the
  // container test decides.
  if (mode == MODE_INSTALLED || mode == MODE_DEV) return mode;
  bool container = in_container ? *in_container : [] {
    std::error_code ec;
    // The error_code form reports a failed lookup as false instead of throwing, which then means
    // "installed".
    return fs::exists("/.dockerenv", ec);
  }();
  return container ? MODE_DEV : MODE_INSTALLED;
}

fs::path app_endpoint_file(const std::string& app_id, const EnvLookup& env_in) {
  EnvLookup env = or_process(env_in);
  const std::string file = app_id + "-endpoint.json";
  if (std::string local = trimmed(env, "LOCALAPPDATA"); !local.empty()) return fs::path(local) / "Tessarine" / file;
  std::string home = trimmed(env, "HOME");
  fs::path root = home.empty() ? base::env::home_folder() : fs::path(home);
  return root / ".local" / "share" / "Tessarine" / file;
}

fs::path default_endpoint_file(const EnvLookup& env) { return app_endpoint_file("ostrevan", env); }

std::string normalize_base_url(const std::string& url) {
  std::string out = base::trim(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<PublishedEndpoint> read_published_endpoint(const std::string& app_id, const FamilyInputs& inputs_in,
                                                         const std::optional<fs::path>& path) {
  FamilyInputs inputs = detail::complete(inputs_in);
  // The try also covers the caller's own reader and liveness test, so if one throws, the endpoint
  // counts as not published.
  try {
    auto text = inputs.read_file(path ? *path : app_endpoint_file(app_id, inputs.env));
    if (!text) return std::nullopt;
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    auto base = doc.find("baseUrl");
    if (base == doc.end() || !base->is_string()) return std::nullopt;
    std::string base_url = normalize_base_url(base->get<std::string>());
    if (base_url.empty()) return std::nullopt;
    // Only a whole-number pid is tested; a boolean is a whole number to
    // Python but never a process id, so it fails the test like 0 does.
    if (auto pid = doc.find("pid"); pid != doc.end()) {
      if (pid->is_boolean()) return std::nullopt;
      // The parser stores 4242 as unsigned and -5 as signed, and is_number_integer accepts both,
      // so the unsigned case must come first. Its bound keeps a huge value from turning negative
      // in the cast. A pid that is a text or a fraction is not tested, and the endpoint is kept.
      if (pid->is_number_unsigned()) {
        auto v = pid->get<unsigned long long>();
        if (v > static_cast<unsigned long long>(LLONG_MAX) || !inputs.alive(static_cast<long long>(v)))
          return std::nullopt;
      } else if (pid->is_number_integer()) {
        auto v = pid->get<long long>();
        if (v <= 0 || !inputs.alive(v)) return std::nullopt;
      }
    }
    PublishedEndpoint out{base_url, ""};
    // A token that is not a text is kept in its JSON form, so the number 123 becomes "123"; null
    // counts as no token.
    if (auto token = doc.find("token"); token != doc.end() && !token->is_null())
      out.token = token->is_string() ? token->get<std::string>() : token->dump();
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::pair<std::string, std::string>> OstrevanEndpoint::headers() const {
  if (token.empty()) return {};
  return {{"x-ostrevan-token", token}};
}

const OstrevanEndpoint& OstrevanEndpoint::require() const {
  if (!available())
    throw OstrevanUnavailable(
        "Ostrevan is not running (no endpoint published). Start Ostrevan - local-model features are unavailable "
        "until then.");
  return *this;
}

OstrevanEndpoint resolve_ostrevan_endpoint(const FamilyInputs& inputs_in) {
  FamilyInputs inputs = detail::complete(inputs_in);
  OstrevanEndpoint out;
  out.mode = detect_mode(inputs.env, inputs.in_container);
  // Normalizing before the emptiness test means that an OSTREVAN_URL of blanks or "/" gives way to
  // OSTREVAN_BASE_URL.
  std::string explicit_url = normalize_base_url(inputs.env("OSTREVAN_URL").value_or(""));
  if (explicit_url.empty()) explicit_url = normalize_base_url(inputs.env("OSTREVAN_BASE_URL").value_or(""));
  if (!explicit_url.empty()) {
    out.base_url = explicit_url;
    out.token = inputs.env("OSTREVAN_API_TOKEN").value_or("");
    out.source = "explicit";
    return out;
  }
  if (out.mode == MODE_DEV) {
    out.base_url = "http://127.0.0.1:8080";
    out.source = "dev-default";
    return out;
  }
  std::optional<fs::path> path;
  // A blank variable leaves path empty, which selects the default file. A named file that yields
  // nothing is final: the default one is not tried after it.
  if (std::string file = trimmed(inputs.env, "OSTREVAN_ENDPOINT_FILE"); !file.empty()) path = file;
  if (auto published = read_published_endpoint("ostrevan", inputs, path)) {
    out.base_url = published->base_url;
    out.token = published->token;
    out.source = "endpoint-file";
    return out;
  }
  out.source = "none";
  return out;
}

}  // namespace tessarine_shared
