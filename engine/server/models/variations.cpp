/*
 * Binds the variant request and its axes to field tables; only `queue` may be left out.
 */
#include "server/models/variations.h"

#include <nlohmann/json.hpp>

#include "base/record_fields.h"

namespace server::models {

Q_RECORD_TABLE(VariationAxis) {
  Q_FIELD(axis).required();
  Q_FIELD(values).required();
}

Q_RECORD_TABLE(VariationsRequest) {
  Q_FIELD(axes).required();
  Q_FIELD(queue);
}

}  // namespace server::models
