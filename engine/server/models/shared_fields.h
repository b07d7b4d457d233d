#pragma once
// Table fragments shared by several records of this package (scene types and
// effect clips). Included only by the files that define tables.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_fields.h"
#include "server/models/scenes.h"

namespace server::models::detail {

inline const std::vector<std::string> kDurationSources = {"estimated", "actual"};

// The compact rules (write_when, read_as, missing_reads) shape the stored
// form of scenes; other records sharing these fields ignore them.
using Write = base::record::CompactRule::Write;
using Read = base::record::CompactRule::Read;

template <class T>
void scene_base_fields(base::record::TableBuilder<T>& b) {
  b.template field<&T::id>("id").required();
  b.template field<&T::start>("start");
  b.template field<&T::trim_in>("trim_in").write_when(Write::non_zero).read_as(Read::falsy_as_missing);
  b.template field<&T::trim_out>("trim_out").write_when(Write::non_zero).read_as(Read::falsy_as_missing);
  b.template field<&T::transition_in>("transition_in").write_when(Write::non_empty);
  b.template field<&T::transition_out>("transition_out").write_when(Write::non_empty);
  b.template field<&T::gap_fade_in>("gap_fade_in").write_when(Write::non_empty);
  b.template field<&T::gap_fade_out>("gap_fade_out").write_when(Write::non_empty);
  b.template field<&T::locked>("locked");
}

template <class T>
void duration_anchored_fields(base::record::TableBuilder<T>& b) {
  b.template field<&T::duration_anchor>("duration_anchor").one_of({"start", "end", "fixed"});
  b.template field<&T::track>("track").write_when(Write::non_empty);
  b.template field<&T::anchor>("anchor");
  b.template field<&T::tail_hold_seconds>("tail_hold_seconds").write_when(Write::non_zero);
}

// "type" (its own tag only), the shared scene fields, and for every type but
// the chapter marker the duration source and the anchoring fields.
template <class T>
void scene_fields(base::record::TableBuilder<T>& b) {
  b.template field<&T::type>("type").one_of({T::kType});
  scene_base_fields(b);
  if constexpr (std::is_base_of_v<TimedSceneModel, T>) {
    b.template field<&T::duration_source>("duration_source").one_of(kDurationSources).write_when(Write::non_empty);
    duration_anchored_fields(b);
  }
}

// Python's truth of a JSON value: null, false, 0, "" and empty lists and
// objects are false.
inline bool truthy(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

}  // namespace server::models::detail
