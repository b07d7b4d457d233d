#pragma once
// The project-restructuring routes: turning full-frame talking heads into
// picture-in-picture clips, baking a media card's trim into a new video, and
// promoting a project-owned video into the media library.
#include <optional>
#include <string>

#include "server/models/scenes.h"
#include "tessarine_shared/router.h"

namespace api {

// Adds "/{project_id}/convert-talking-heads-to-pip",
// "/{project_id}/scenes/{scene_id}/bake-trim" and
// "/{project_id}/media-assets/{asset_id}/promote".
void add_project_pip_routes(tessarine_shared::Router& router);

// How long a talking head is expected to speak: its own duration when above
// 0, else its text timed with its voice (else `project_voice`) and speed;
// 5.0 when that gives nothing, otherwise to the tenth and never below 2.0.
double _estimate_talking_head_seconds(const server::models::TalkingHeadSceneModel& scene,
                                      const std::optional<std::string>& project_voice);

}  // namespace api
