#pragma once
// The error list a request body gets when read as record T (empty when valid).
#include <nlohmann/json.hpp>

#include "base/record.h"

namespace server::models::testing {

template <class T>
nlohmann::json errors_of(const nlohmann::json& body) {
  try {
    base::validate<T>(body, {"body"});
  } catch (const base::ValidationError& e) {
    return e.errors();
  }
  return nlohmann::json::array();
}

}  // namespace server::models::testing
