#pragma once
// The records of one render, independent of how it is stored or run: which
// pass, which project-owned targets, the plan with its input fingerprint, the
// outcome of each target, and the cache decision every reader of the cache
// shares. Immutable values compared by value; a record that breaks one of its
// rules is never built (base::ValueError with the rule's message).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace domain::rendering {

// Text-valued enumerations: each member is its text and serialises as it.
enum class RenderPass { prepare, final };
enum class RenderTargetKind { project, pip, avatar_voiceover, generated_audio, hyperframes };
// The final state of one target.
enum class RenderItemState { succeeded, reused, failed, cancelled, skipped };
// The state of one cache node before anything runs.
enum class CacheDecisionState { cached, stale, missing, invalid, blocked, unknown, not_applicable };

std::string_view to_text(RenderPass value);
std::string_view to_text(RenderTargetKind value);
std::string_view to_text(RenderItemState value);
std::string_view to_text(CacheDecisionState value);

// The member whose text is `text`, or nullopt (texts are case-sensitive).
template <class E>
std::optional<E> from_text(std::string_view text);
template <> std::optional<RenderPass> from_text(std::string_view text);
template <> std::optional<RenderTargetKind> from_text(std::string_view text);
template <> std::optional<RenderItemState> from_text(std::string_view text);
template <> std::optional<CacheDecisionState> from_text(std::string_view text);

// JSON strings; reading an unknown text throws base::ValueError.
void to_json(nlohmann::json& j, RenderPass value);
void to_json(nlohmann::json& j, RenderTargetKind value);
void to_json(nlohmann::json& j, RenderItemState value);
void to_json(nlohmann::json& j, CacheDecisionState value);
void from_json(const nlohmann::json& j, RenderPass& value);
void from_json(const nlohmann::json& j, RenderTargetKind& value);
void from_json(const nlohmann::json& j, RenderItemState& value);
void from_json(const nlohmann::json& j, CacheDecisionState& value);

// One cache node's decision with the reason code and sentence that the cache
// plan, the render events and the editor's badges all show. Reusable bytes
// and expected work follow from the state.
class CacheDecision {
 public:
  CacheDecision(CacheDecisionState state, std::string reason_code, std::string reason,
                std::optional<int64_t> size_bytes = std::nullopt,
                std::optional<double> age_seconds = std::nullopt);

  // The decision for a caller's legacy status word ("cached", "stale",
  // "invalid", "blocked", "unknown", "not_applicable"; anything else reads
  // as missing). An absent `claim_valid` was not inspected and never counts
  // as false. Size and age are carried over unchanged.
  static CacheDecision resolve(std::string_view status, bool artifact_valid,
                               std::optional<bool> claim_valid = std::nullopt,
                               std::optional<int64_t> size_bytes = std::nullopt,
                               std::optional<double> age_seconds = std::nullopt,
                               bool dependency_changed = false);

  CacheDecisionState state() const { return state_; }
  const std::string& reason_code() const { return reason_code_; }
  const std::string& reason() const { return reason_; }
  const std::optional<int64_t>& size_bytes() const { return size_bytes_; }
  const std::optional<double>& age_seconds() const { return age_seconds_; }
  // The size when the state is "cached" (0 when unknown), else 0.
  int64_t reusable_bytes() const;
  // 0 when the state is "cached" or "not_applicable", else 1.
  int expected_work() const;

  bool operator==(const CacheDecision&) const = default;

 private:
  CacheDecisionState state_;
  std::string reason_code_;
  std::string reason_;
  std::optional<int64_t> size_bytes_;
  std::optional<double> age_seconds_;
};

// A project-owned item a render covers; the project itself for the project
// target. Throws when the id is blank.
class RenderTarget {
 public:
  RenderTarget(RenderTargetKind kind, std::string id);
  RenderTargetKind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  bool operator==(const RenderTarget&) const = default;

 private:
  RenderTargetKind kind_;
  std::string id_;
};

// What was asked. Throws when the project id is blank or when a project
// target stands beside any other target.
class RenderRequest {
 public:
  RenderRequest(std::string project_id, RenderPass render_pass,
                std::vector<RenderTarget> targets = {}, bool force = false,
                std::optional<std::string> profile = std::nullopt);
  const std::string& project_id() const { return project_id_; }
  RenderPass render_pass() const { return render_pass_; }
  const std::vector<RenderTarget>& targets() const { return targets_; }
  bool force() const { return force_; }
  const std::optional<std::string>& profile() const { return profile_; }
  bool operator==(const RenderRequest&) const = default;

 private:
  std::string project_id_;
  RenderPass render_pass_;
  std::vector<RenderTarget> targets_;
  bool force_;
  std::optional<std::string> profile_;
};

// A validated request with the ordered targets to run and the 64-hex input
// fingerprint of the project it was planned against.
class RenderPlan {
 public:
  RenderPlan(RenderRequest request, std::vector<RenderTarget> targets,
             std::string input_fingerprint);
  const RenderRequest& request() const { return request_; }
  const std::vector<RenderTarget>& targets() const { return targets_; }
  const std::string& input_fingerprint() const { return input_fingerprint_; }
  bool operator==(const RenderPlan&) const = default;

 private:
  RenderRequest request_;
  std::vector<RenderTarget> targets_;
  std::string input_fingerprint_;
};

// The final state of one target. A failed outcome needs a non-blank error;
// any other has no error at all ("" is refused too).
class RenderItemOutcome {
 public:
  RenderItemOutcome(RenderTarget target, RenderItemState state,
                    std::vector<std::string> artifact_paths = {},
                    std::optional<std::string> error = std::nullopt);
  const RenderTarget& target() const { return target_; }
  RenderItemState state() const { return state_; }
  const std::vector<std::string>& artifact_paths() const { return artifact_paths_; }
  const std::optional<std::string>& error() const { return error_; }
  bool operator==(const RenderItemOutcome&) const = default;

 private:
  RenderTarget target_;
  RenderItemState state_;
  std::vector<std::string> artifact_paths_;
  std::optional<std::string> error_;
};

// A plan with one outcome per planned target, in plan order; throws otherwise.
class RenderExecutionResult {
 public:
  RenderExecutionResult(RenderPlan plan, std::vector<RenderItemOutcome> outcomes);
  const RenderPlan& plan() const { return plan_; }
  const std::vector<RenderItemOutcome>& outcomes() const { return outcomes_; }
  // Whether some outcome failed / was cancelled.
  bool has_failures() const;
  bool is_cancelled() const;
  bool operator==(const RenderExecutionResult&) const = default;

 private:
  RenderPlan plan_;
  std::vector<RenderItemOutcome> outcomes_;
};

}  // namespace domain::rendering
