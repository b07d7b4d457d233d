#include "api/dependencies.h"

#include <nlohmann/json.hpp>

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

// Lasts as long as the download and unpacking; a second install of the same
// dependency waits on the installer's lock and then answers "existing".
Response install(Request& request) { return installer_answer(request, tessarine_shared::ensure_dependency); }

}  // namespace

tessarine_shared::Router dependencies_router() {
  tessarine_shared::Router router("", "");
  router.get("/dependencies/status", dependencies_status);
  router.post("/dependencies/{dependency}/plan", plan);
  router.post("/dependencies/{dependency}/install", install);
  return router;
}

}  // namespace api
