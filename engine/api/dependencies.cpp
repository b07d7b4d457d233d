#include "api/dependencies.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "freeze/component_environment.h"
#include "tessarine_shared/app_dependencies.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/http_response.h"

namespace api {
namespace {

using tessarine_shared::Request;
using tessarine_shared::Response;

// Only the engine's own dependencies pass; so no name can reach a folder
// outside "dependencies" of the data root.
const std::string& known_dependency(const Request& request) {
  const std::string& dependency = request.path_param("dependency");
  if (!freeze::is_known_dependency(dependency))
    throw tessarine_shared::HttpError(404, "Unknown Quorvane dependency: " + dependency);
  return dependency;
}

Response dependencies_status(Request&) {
  const auto root = freeze::dependency_data_root();
  nlohmann::ordered_json dependencies = nlohmann::ordered_json::array();
  for (const char* dependency : freeze::DEPENDENCIES)
    dependencies.push_back(tessarine_shared::dependency_install_status(root, dependency));
  return tessarine_shared::ordered_json_response(nlohmann::ordered_json{
      {"app", freeze::QUORVANE_APP}, {"dataRoot", root.string()}, {"dependencies", dependencies}});
}

// The installer's answer for a known dependency; its failures are a failed
// dependency (424) with the installer's sentence.
template <class Call>
Response installer_answer(const Request& request, Call call) {
  const std::string& dependency = known_dependency(request);
  try {
    return tessarine_shared::ordered_json_response(
        call(freeze::QUORVANE_APP, dependency, freeze::dependency_data_root(), tessarine_shared::DependencyOptions{}));
  } catch (const tessarine_shared::AppDependencyError& e) {
    throw tessarine_shared::HttpError(424, e.what());
  }
}

Response plan(Request& request) { return installer_answer(request, tessarine_shared::plan_dependency); }

// An installed engine takes the tools of a quorvane-tools bundle installed
// now as it would have at its start: the features that need them (renders,
// checks, the catalogue's posters) find them without a restart. A bundle
// that lacks a tool is reported as provisioning reports it.
void take_installed_tools(const nlohmann::ordered_json& installed) {
  auto directory = installed.find("directory");
  if (directory == installed.end() || !directory->is_string()) return;
  try {
    const auto tools = freeze::configure_quorvane_tools(directory->get<std::string>());
    // Taken once: PATH would grow by the bundle's folders at every install.
    const bool taken = std::all_of(tools.begin(), tools.end(), [](const auto& variable) {
      return variable.first == "PATH" || base::env::get(variable.first) == variable.second;
    });
    if (taken) return;
    for (const auto& [name, value] : tools)
      if (base::env::get(name) != value) base::env::set_overlay(name, value);
    base::env::set_overlay("QUORVANE_COMPONENT_ERROR", "");
  } catch (const freeze::QuorvaneComponentError& e) {
    base::env::set_overlay("QUORVANE_COMPONENT_ERROR", e.what());
  }
}

// Lasts as long as the download and unpacking; a second install of the same
// dependency waits on the installer's lock and then answers "existing".
Response install(Request& request) {
  Response answer = installer_answer(request, tessarine_shared::ensure_dependency);
  if (request.path_param("dependency") == "quorvane-tools" && base::env::installed_mode())
    take_installed_tools(nlohmann::ordered_json::parse(answer.body, nullptr, false));
  return answer;
}

}  // namespace

tessarine_shared::Router dependencies_router() {
  tessarine_shared::Router router("", "");
  router.get("/dependencies/status", dependencies_status);
  router.post("/dependencies/{dependency}/plan", plan);
  router.post("/dependencies/{dependency}/install", install);
  return router;
}

}  // namespace api
