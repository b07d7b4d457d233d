/*
 * Counts a project's naturalization revisions by review state in one grouped query and derives the
 * totals, the acceptance rate and the ready flag from those counts. It opens the database with
 * get_db alone, without init_db, so the revisions table and its review_status column must already
 * exist.
 */
#include "server/copy_review.h"

#include <map>

#include <nlohmann/json.hpp>

#include "server/db.h"

namespace server::copy_review {

nlohmann::ordered_json review_summary(const std::string& project_id) {
  int64_t total = 0;
  std::map<std::string, int64_t> by_status;
  {
    auto db = get_db();
    for (const auto& row : db.query(
             "SELECT review_status, COUNT(*) AS n FROM copy_naturalization_revisions WHERE project_id = ? "
             "GROUP BY review_status",
             {project_id})) {
      const int64_t n = row.integer("n").value_or(0);
      by_status[row.text("review_status").value_or("")] += n;
      total += n;
    }
  }
  auto count = [&](const char* status) {
    auto it = by_status.find(status);
    return it == by_status.end() ? int64_t{0} : it->second;
  };
  const int64_t unreviewed = count("unreviewed");
  const int64_t accepted = count("accepted");
  // Found by subtraction, so a state other than "unreviewed" counts as reviewed, whatever its
  // name.
  const int64_t reviewed = total - unreviewed;
  // With 3 accepted and 2 edited, the rate is 0.6 and the reason names 2 revisions: edited ones
  // hold the gate too.
  const bool ready = total > 0 && accepted == total;
  std::string reason;
  if (total == 0) reason = "No naturalization revisions exist.";
  else if (ready) reason = "Every naturalization revision is accepted.";
  else reason = std::to_string(total - accepted) + " revision(s) still need acceptance.";
  nlohmann::ordered_json summary;
  summary["total"] = total;
  summary["reviewed"] = reviewed;
  summary["unreviewed"] = unreviewed;
  summary["accepted"] = accepted;
  summary["rejected"] = count("rejected");
  summary["edited"] = count("edited");
  summary["acceptanceRate"] =
      reviewed > 0 ? nlohmann::ordered_json(static_cast<double>(accepted) / static_cast<double>(reviewed)) : nullptr;
  summary["readyForRollout"] = ready;
  summary["gateReason"] = reason;
  return summary;
}

}  // namespace server::copy_review
