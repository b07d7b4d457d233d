#pragma once
// How routes answer the store errors: by their type, never by their message.
#include <utility>

#include "server/store_errors.h"
#include "tessarine_shared/http_error.h"

namespace api {

// Runs `work` and answers a NotFoundError with 404 and an InvalidInputError
// with `invalid_status` (400 or 422, as the route says), each with the
// error's message as the detail. Other errors pass through unchanged.
template <class Work>
auto answer_store_errors(int invalid_status, Work&& work) -> decltype(work()) {
  try {
    return std::forward<Work>(work)();
  } catch (const server::NotFoundError& e) {
    throw tessarine_shared::HttpError(404, std::string(e.what()));
  } catch (const server::InvalidInputError& e) {
    throw tessarine_shared::HttpError(invalid_status, std::string(e.what()));
  }
}

}  // namespace api
