#pragma once
// Every artifact a render may reuse belongs to one cache kind. The registry
// declares them all in one place: name, version, claim file, badge rule, the
// artifact files a kind owns and the names that mark a scene cache folder.
// It computes no key; every reader of work-folder paths takes its names from
// here through `cache_path`.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace domain::rendering {

namespace fs = std::filesystem;

// One kind. Templates use `{work}` (the work folder holding the kind's files),
// `{scene_id}` and `{id}` (the scene, clip or track id). Throws
// base::ValueError "Unknown duration policy: '<policy>'" unless the policy is
// "positive", "zero_allowed" or "not_applicable".
class CacheKind {
 public:
  CacheKind(std::string name, int version, std::string sidecar, std::string status,
            std::string note = "", std::vector<std::string> artifact_templates = {},
            std::vector<std::string> gc_markers = {}, std::string duration_policy = "positive");

  // The value of "kind" in the kind's key inputs.
  const std::string& name() const { return name_; }
  // 0: registered, no version applied to its keys yet.
  int version() const { return version_; }
  // Template of the claim file's path.
  const std::string& sidecar() const { return sidecar_; }
  // The badge rule: "input_diff", "provenance_diff", "presence" or "none".
  const std::string& status() const { return status_; }
  const std::string& note() const { return note_; }
  // Artifact names relative to the work folder, most preferred first.
  const std::vector<std::string>& artifact_templates() const { return artifact_templates_; }
  // File names whose presence marks a scene cache folder.
  const std::vector<std::string>& gc_markers() const { return gc_markers_; }
  const std::string& duration_policy() const { return duration_policy_; }

  // The claim file of item `id` in `work` (id unused when the template has none).
  fs::path claim_path(const fs::path& work, const std::string& id = "") const;
  // The artifact files of item `id` in `work`, in template order.
  std::vector<fs::path> artifact_paths(const fs::path& work, const std::string& id = "") const;

  bool operator==(const CacheKind&) const = default;

 private:
  std::string name_;
  int version_;
  std::string sidecar_;
  std::string status_;
  std::string note_;
  std::vector<std::string> artifact_templates_;
  std::vector<std::string> gc_markers_;
  std::string duration_policy_;
};

// The 31 kinds in declaration order.
extern const std::vector<CacheKind> CACHE_KINDS;

// Lookup by name. A name that is not registered is a programming error:
// `operator[]` throws std::out_of_range rather than answer a default.
class CacheKindIndex {
 public:
  explicit CacheKindIndex(const std::vector<CacheKind>& kinds);
  const CacheKind& operator[](std::string_view name) const;
  bool contains(std::string_view name) const;

 private:
  std::map<std::string, const CacheKind*, std::less<>> by_name_;
};
extern const CacheKindIndex BY_NAME;

using NameSet = std::set<std::string, std::less<>>;
// "segment.mp4", "segment.master.mkv", "props.json": the markers of the kinds
// whose claim is the scene claim.
extern const NameSet SCENE_GC_MARKERS;
// The kinds of version 0.
extern const NameSet UNAPPLIED_VERSION;
// "none", "presence", "input_diff", "provenance_diff".
extern const NameSet VALID_STATUS_RULES;
// Every kind's name with its version: what the key function adds as "_cache_v".
extern const std::map<std::string, int, std::less<>> CACHE_VERSIONS;

// The path a template names for work folder `work` and item `id`: `{work}` is
// `work`, `{scene_id}` and `{id}` are `id`; a template without `{work}` is
// relative to `work`. Throws base::ValueError (see usable_file_name) when the
// template names an id and `id` cannot be one file name.
fs::path cache_path(std::string_view tmpl, const fs::path& work, const std::string& id = "");

}  // namespace domain::rendering
