/*
 * Checks media requests and hands them to the media-generation jobs. Dispatch validates each
 * request just before submitting it, so a bad third request is refused after the first two jobs
 * are already submitted. What validation establishes (scene_id, output_type and source_job_id are
 * usable strings) is what lets dispatch read those fields without checking again.
 */
#include "jobs/campaign/campaign_media.h"

#include "base/text.h"
#include "server/media_generation_jobs.h"

namespace jobs::campaign {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

bool non_empty_text(const json& value) { return value.is_string() && !value.get<std::string>().empty(); }

// Looks the key up instead of indexing, because operator[] on a const json object must not be
// given a missing key. A missing key and an explicit null both come back as null.
json member(const json& request, const char* key) {
  auto it = request.find(key);
  return it == request.end() ? json(nullptr) : *it;
}

// Guards the direct indexing of optional fields elsewhere: request[key] is read only after this
// returned true.
bool present(const json& request, const char* key) { return !member(request, key).is_null(); }

}  // namespace

void validate_media_request(const json& request) {
  if (!request.is_object()) throw MediaRequestRefused("media requests must be objects");
  if (!non_empty_text(member(request, "scene_id"))) throw MediaRequestRefused("media requests require scene_id");
  const json prompt = member(request, "prompt");
  if (!prompt.is_string() || base::trim(prompt.get<std::string>()).empty())
    throw MediaRequestRefused("media requests require a non-empty prompt");
  const json output_type = member(request, "output_type");
  // A missing or non-text output_type is refused here too, since null or a number equals neither
  // word.
  if (output_type != "image" && output_type != "animation")
    throw MediaRequestRefused("media request output_type must be image or animation");
  if (present(request, "layer_id") && !non_empty_text(request["layer_id"]))
    throw MediaRequestRefused("media request layer_id must be a non-empty string");
  if (output_type == "image") {
    if (present(request, "provider_options") && !request["provider_options"].is_object())
      throw MediaRequestRefused("provider_options must be an object");
  } else if (!non_empty_text(member(request, "source_job_id"))) {
    throw MediaRequestRefused("animation requests require source_job_id");
  }
}

ordered_json dispatch_media_requests(const std::string& project_id, const json& requests) {
  ordered_json targets = ordered_json::array();
  for (const auto& request : requests) {
    validate_media_request(request);
    const std::string scene_id = request["scene_id"].get<std::string>();
    const json layer_id = member(request, "layer_id");
    // An absent or null role becomes "visual", so the context and the target carry the same role.
    const json asset_role = present(request, "asset_role") ? request["asset_role"] : json("visual");
    const std::string output_type = request["output_type"].get<std::string>();
    const json provider_options = present(request, "provider_options") ? request["provider_options"] : json::object();
    // The default id has the same form as the one a commit gives a panel's composition: project
    // "abc" and scene "p01-intro" give "abc-p01-intro".
    const json composition_id =
        present(request, "composition_id") ? request["composition_id"] : json(project_id + "-" + scene_id);
    ordered_json context;
    context["project_id"] = project_id;
    context["scene_id"] = scene_id;
    context["layer_id"] = layer_id;
    context["asset_role"] = asset_role;
    context["output_type"] = output_type;
    context["prompt"] = request["prompt"];
    context["provider_options"] = provider_options;

    json job;
    if (output_type == "image") {
      ordered_json provider_request;
      provider_request["prompt"] = request["prompt"];
      // The options are copied after the prompt, so an option with the same key replaces the value
      // written before it.
      for (const auto& [key, value] : provider_options.items()) provider_request[key] = value;
      job = server::media_generation_jobs::submit_media_image(json{{"composition_id", composition_id},
                                            {"quorvane_context", json(context)},
                                            {"provider_request", json(provider_request)}});
    } else {
      // An animation starts from an existing job, so its prompt and provider options travel only
      // inside the context.
      job = server::media_generation_jobs::animate_media_job(request["source_job_id"].get<std::string>(),
                                      json{{"composition_id", composition_id}, {"quorvane_context", json(context)}});
    }
    ordered_json target;
    target["scene_id"] = scene_id;
    target["layer_id"] = layer_id;
    target["asset_role"] = asset_role;
    target["output_type"] = output_type;
    // A job answer without an id still yields a target, with a null job_id.
    target["job_id"] = job.value("id", json(nullptr));
    target["composition_id"] = composition_id;
    targets.push_back(std::move(target));
  }
  return targets;
}

}  // namespace jobs::campaign
