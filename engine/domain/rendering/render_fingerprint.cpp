/*
 * Reduces a project and a render request to one digest, so that inputs with the same canonical
 * JSON give the same text. The overload for the model only turns it into JSON and hands over to
 * the JSON overload, which cleans a copy, sets the request beside it and hashes both.
 */
#include "domain/rendering/render_fingerprint.h"

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/json_text.h"
#include "base/record.h"
#include "server/models/project.h"

namespace domain::rendering {

namespace {

// Null members carry no input: a field added later with no value must not
// re-fence every stored project.
nlohmann::json without_nulls(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Cleaning goes downwards, and an object emptied by it stays: {"a": {"b": null}} becomes
      // {"a": {}}.
      if (!it.value().is_null()) out[it.key()] = without_nulls(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    // Null items stay, since dropping one would shift those after it: [1, null, 2] is kept as it
    // is.
    for (const auto& item : value) out.push_back(without_nulls(item));
    return out;
  }
  return value;
}

}  // namespace

std::string render_input_fingerprint(const nlohmann::json& project, const RenderRequest& request) {
  nlohmann::json doc = without_nulls(project);
  if (doc.is_object()) {
    auto meta = doc.find("meta");
    if (meta != doc.end() && meta->is_object()) {
      for (const char* key : {"updated_at", "last_render", "render_status", "thumbnail"}) meta->erase(key);
    }
  }
  nlohmann::json targets = nlohmann::json::array();
  for (const auto& target : request.targets()) {
    targets.push_back(nlohmann::json::array({std::string(to_text(target.kind())), target.id()}));
  }
  // Nulls are stripped from the project alone, so a request without a profile still hashes a
  // "profile" member holding null.
  nlohmann::json req = {
      {"project_id", request.project_id()},
      {"render_pass", std::string(to_text(request.render_pass()))},
      {"profile", request.profile() ? nlohmann::json(*request.profile()) : nlohmann::json()},
      {"targets", std::move(targets)},
      {"force", request.force()},
  };
  nlohmann::json payload = {{"project", std::move(doc)}, {"request", std::move(req)}};
  return base::sha256_hex(base::canonical_json(payload));
}

std::string render_input_fingerprint(const server::models::ProjectData& project,
                                     const RenderRequest& request) {
  return render_input_fingerprint(nlohmann::json(base::dump(project, true)), request);
}

}  // namespace domain::rendering
