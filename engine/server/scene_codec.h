#pragma once
// The stored form of scenes, as the `scenes` column of a project row holds
// them: compact mappings that carry a key only when its value differs from
// what the reader assumes without it. Both directions walk the scene records'
// tables (server/models/scenes.cpp): each field's compact rule says when its
// key is written and how it reads back; a missing key reads as the record's
// own default unless the rule names another (a demo's capture mode).
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/models/scenes.h"

namespace server {

// A scene as read from storage: one of the ten types, a raw scene of any other
// type, or a legacy stand-alone lower third (turned into a clip on load).
using StoredSceneModel =
    std::variant<models::TalkingHeadSceneModel, models::ScreenSceneModel, models::StatCardSceneModel,
                 models::TitleCardSceneModel, models::OutroSceneModel, models::DemoSceneModel,
                 models::MediaCardSceneModel, models::ChapterMarkerSceneModel, models::CustomSceneModel,
                 models::BlankSceneModel, models::RawSceneModel, models::LowerThirdSceneModel>;

// The stored mapping of a scene. A stat card is stored as a screen scene and a
// raw scene as all of its keys unchanged. Never fails on a valid record.
nlohmann::json _scene_to_dict(const StoredSceneModel& scene);
nlohmann::json _scene_to_dict(const models::AnySceneModel& scene);
nlohmann::json _scene_to_dict(const models::SceneModel& scene);

// The scene record of a stored mapping, with the reader's per-type defaults
// for missing keys. Throws base::ValidationError when "type" or "id" is
// missing or a value does not fit its field (the loader skips that scene).
StoredSceneModel _scene_from_dict(const nlohmann::json& stored);

// The loaded scenes without their legacy lower thirds, and one "lower_third"
// effect-clip mapping for each, placed after the start of the scene that
// preceded it. Raises only when the timeline math does.
struct LowerThirdMigration {
  std::vector<models::AnySceneModel> scenes;
  std::vector<nlohmann::json> clips;
};
LowerThirdMigration _migrate_lower_third_scenes(std::vector<StoredSceneModel> scenes);

}  // namespace server
