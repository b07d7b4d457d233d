#pragma once
// Committing a compiled campaign: the steps the campaign API and the command
// line share. A commit creates a project, saves one composition per
// HyperFrames panel (the panel's clip then names it) and writes the timeline
// and the storyboard text onto the project.
#include <optional>
#include <string>

#include "jobs/campaign/compile.h"

namespace jobs::campaign {

// The id of the brand node a storyboard names: an empty brand gives none;
// otherwise the first node (in id order) whose id equals the brand as written,
// or whose name normalised (trimmed, lower-cased, blanks as "-") equals the
// normalised brand. nullopt when none matches.
std::optional<std::string> _resolve_brand_id(const std::optional<std::string>& brand);

struct CommitOptions {
  std::optional<std::string> brand_id;  // resolved by the caller
  bool with_avatar_profile = true;      // the project takes the storyboard's character
  bool captions_when_vertical = true;   // false: captions always off
  bool tidy = true;                     // chain the speech; close the visual lane of short cuts
};

// Creates the project and writes the result onto it; returns the project id.
// The result's HyperFrames clips are updated to name the saved compositions.
// A panel that names an existing composition keeps it and gets none saved.
// Store errors pass up; the steps are separate writes, and a failure after
// the project was created deletes it and the compositions saved for it. On a
// confined engine, throws base::ValidationError (a save's 422, located at the
// field) for a scene or audio track a save would refuse
// (server::media_references::first_refused).
std::string commit_campaign(CompileResult& result, const CommitOptions& options);

// The width and height of "WIDTHxHEIGHT"; nullopt when either part is not a
// whole number.
std::optional<std::pair<int, int>> resolution_size(const std::string& resolution);

}  // namespace jobs::campaign
