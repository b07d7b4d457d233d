#pragma once
// The body of a request for variant projects: one project per combination of
// one value of every axis.
#include <string>
#include <vector>

#include "base/record.h"

namespace server::models {

using Table = base::record::RecordTable;

// One axis: its name ("voice", "music", "source", "hook" change the variant;
// any other only labels it) and its values in order.
struct VariationAxis {
  std::string axis;
  std::vector<std::string> values;
  static const Table& table();
  bool operator==(const VariationAxis&) const = default;
};

struct VariationsRequest {
  std::vector<VariationAxis> axes;
  bool queue = false;  // queue a render of every new variant
  static const Table& table();
  bool operator==(const VariationsRequest&) const = default;
};

}  // namespace server::models
