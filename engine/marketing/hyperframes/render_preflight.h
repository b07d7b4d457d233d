#pragma once
// The render pre-flight: string variables left blank render as an empty,
// silently "successful" video, so they are named before a render starts.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record.h"

namespace marketing::hyperframes {

// What the pre-flight reads of a saved composition that a storyboard scene
// references.
struct SavedCompositionInputs {
  std::string block_name;
  base::JsonValue variables;            // object of values
  std::optional<std::string> draft_html;
  base::JsonValue storyboard;           // list of scenes, or null
};
// The saved composition with this id, or nullopt when there is none.
using CompositionLookup = std::function<std::optional<SavedCompositionInputs>(const std::string& composition_id)>;

// Problem texts, one per block, draft or storyboard scene whose "string"
// variables (the value given, else the schema default) hold no non-blank
// text; empty when the composition is ready to render. A page without a
// readable schema is not checkable and gives nothing. Scenes that reference
// a composition are resolved through `lookup` (unknown ids and reference
// cycles are skipped). Never throws for bad page text.
std::vector<std::string> collect_missing_render_variables(std::string_view block_name,
                                                          const nlohmann::json& variables,
                                                          const std::optional<std::string>& draft_html,
                                                          const nlohmann::json& storyboard,
                                                          const CompositionLookup& lookup = {});

}  // namespace marketing::hyperframes
