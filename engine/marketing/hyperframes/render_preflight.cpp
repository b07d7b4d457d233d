/*
 * Names the string variables that have no text by comparing the schema in a page with the values
 * supplied for it. A single block or draft gives at most one problem, while a storyboard is walked
 * depth first, scene by scene, through the compositions it references. The walk shares one set of
 * the composition ids now open, which ends reference cycles, and one problem list in scene order.
 */
#include "marketing/hyperframes/render_preflight.h"

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "marketing/hyperframes/blocks_folder.h"
#include "marketing/hyperframes/page_scan.h"
#include "marketing/hyperframes/variable_schema.h"

namespace marketing::hyperframes {

namespace {

// The page to check: the draft when there is one, else the catalogue file of
// the block when it exists (a name with a path component names none).
std::optional<std::string> page_for(std::string_view block_name, const std::optional<std::string>& draft_html) {
  // An empty draft counts as no draft here, so the catalogue page is checked instead.
  if (draft_html && !draft_html->empty()) return draft_html;
  if (block_name.empty() || block_name.find_first_of("/\\") != std::string_view::npos || block_name == "." ||
      block_name == "..")
    return std::nullopt;
  std::ifstream in(catalogue_block_path(block_name), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the names joined as "Title, Subtitle". The empty string stands both for nothing missing
// and for a page or schema that cannot be read, so callers cannot tell these apart.
std::string missing_names(const std::optional<std::string>& page, const nlohmann::json& variables) {
  if (!page) return {};
  std::vector<VariableSpec> specs;
  try {
    specs = parse_variable_schema_from_html(*page);
  } catch (const VariableSchemaError&) {
    return {};
  } catch (const MalformedVariableEntryError&) {
    return {};
  }
  std::string names;
  for (const VariableSpec& spec : specs) {
    if (spec.type != "string") continue;
    // A supplied value wins over the schema default even when it is blank or null: with {"title":
    // ""} the variable "title" is reported although its default has text.
    const nlohmann::json& value =
        variables.is_object() && variables.contains(spec.id) ? variables.at(spec.id) : spec.default_value.get();
    // A value of another type counts as missing too, so the number 5 given for a string variable
    // is reported.
    if (value.is_string() && !scan::is_blank(value.get_ref<const std::string&>())) continue;
    const nlohmann::json& label = spec.label.get();
    std::string name = label.is_string() && !label.get_ref<const std::string&>().empty() ? label.get<std::string>()
                                                                                          : spec.id;
    names += (names.empty() ? "" : ", ") + name;
  }
  return names;
}

std::string text_field(const nlohmann::json& scene, const char* key) {
  auto it = scene.find(key);
  return it != scene.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Walker {
  const CompositionLookup& lookup;
  std::vector<std::string> problems;

  void walk(const nlohmann::json& storyboard, const std::string& prefix, std::set<std::string>& path) {
    // The index starts at 0 and also counts entries that are not objects, so the number in a label
    // is the position in the array.
    for (size_t i = 0; i < storyboard.size(); ++i) {
      const nlohmann::json& scene = storyboard[i];
      if (!scene.is_object()) continue;
      std::string label = prefix + "Scene " + std::to_string(i);
      std::string reference = text_field(scene, "composition_id");
      // A reference takes precedence over the scene's own block, draft and variables, which are
      // then not looked at.
      if (!reference.empty()) {
        visit_reference(reference, label, path);
        continue;
      }
      std::string block = text_field(scene, "block_name");
      std::optional<std::string> draft;
      if (std::string d = text_field(scene, "draft_html"); !d.empty()) draft = d;
      auto vars = scene.find("variables");
      std::string names =
          missing_names(page_for(block, draft), vars != scene.end() ? *vars : nlohmann::json::object());
      if (!names.empty()) problems.push_back(label + " (" + (block.empty() ? "draft" : block) + "): " + names);
    }
  }

  void visit_reference(const std::string& id, const std::string& label, std::set<std::string>& path) {
    // The set holds the ids between the top storyboard and this scene, not all ids seen so far.
    // With A → B → A the second A is skipped, while two sibling scenes that both reference A are
    // each checked.
    if (!lookup || path.contains(id)) return;
    auto saved = lookup(id);
    if (!saved) return;
    const nlohmann::json& storyboard = saved->storyboard.get();
    if (storyboard.is_array() && !storyboard.empty()) {
      path.insert(id);
      // Labels grow with the depth: scene 0 of a composition referenced by scene 2 reads "Scene 2
      // → Scene 0". The id must be on the path before this call and off it afterwards, or a later
      // sibling with the same reference would be skipped.
      walk(storyboard, label + " → ", path);
      path.erase(id);
      return;
    }
    // A saved composition without scenes is checked with its own block, draft and variables.
    std::string names = missing_names(page_for(saved->block_name, saved->draft_html), saved->variables.get());
    if (!names.empty())
      problems.push_back(label + " (" + (saved->block_name.empty() ? "composition" : saved->block_name) +
                         "): " + names);
  }
};

}  // namespace

std::vector<std::string> collect_missing_render_variables(std::string_view block_name,
                                                          const nlohmann::json& variables,
                                                          const std::optional<std::string>& draft_html,
                                                          const nlohmann::json& storyboard,
                                                          const CompositionLookup& lookup) {
  // A non-empty storyboard replaces the block, variables and draft passed beside it, which are
  // then ignored.
  if (storyboard.is_array() && !storyboard.empty()) {
    Walker walker{lookup, {}};
    std::set<std::string> path;
    walker.walk(storyboard, "", path);
    return walker.problems;
  }
  std::string names = missing_names(page_for(block_name, draft_html), variables);
  if (names.empty()) return {};
  return {(block_name.empty() ? std::string("Draft") : std::string(block_name)) + ": " + names};
}

}  // namespace marketing::hyperframes
