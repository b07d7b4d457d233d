#pragma once
// The errors of the engine's stores (projects, layer and HTML-block
// compositions, brands, SFX mappings). Routes answer them by type, never by
// message: not-found with 404, invalid input with 400 or 422 as the route says.
#include <string>
#include <utility>

#include "base/errors.h"

namespace server {

class StoreError : public base::Error {
 public:
  using base::Error::Error;
  const char* type_name() const noexcept override { return "StoreError"; }
};

// An error about one stored item, carrying its id. The message defaults to
// the id itself.
class KeyedStoreError : public StoreError {
 public:
  explicit KeyedStoreError(std::string id) : StoreError(id), id_(std::move(id)) {}
  KeyedStoreError(std::string id, const std::string& message) : StoreError(message), id_(std::move(id)) {}
  const std::string& id() const noexcept { return id_; }

 private:
  std::string id_;
};

// Nothing is stored under the id.
class NotFoundError : public KeyedStoreError {
 public:
  using KeyedStoreError::KeyedStoreError;
  const char* type_name() const noexcept override { return "NotFoundError"; }
};

// Something is already stored under the id.
class AlreadyExistsError : public KeyedStoreError {
 public:
  using KeyedStoreError::KeyedStoreError;
  const char* type_name() const noexcept override { return "AlreadyExistsError"; }
};

// Content the store refuses; the message says why and is shown to the user.
class InvalidInputError : public StoreError {
 public:
  using StoreError::StoreError;
  const char* type_name() const noexcept override { return "InvalidInputError"; }
};

}  // namespace server
