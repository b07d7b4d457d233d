#pragma once
// The copy-review state of a project: how many of its naturalization
// revisions were accepted, rejected or edited, and whether that lets a
// render go out.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace server::copy_review {

// {"total", "reviewed", "unreviewed", "accepted", "rejected", "edited",
// "acceptanceRate" (null when nothing is reviewed), "readyForRollout",
// "gateReason"} over the project's revisions, counted in one query. A project
// without revisions (or unknown) has total 0 and is not ready.
nlohmann::ordered_json review_summary(const std::string& project_id);

}  // namespace server::copy_review
