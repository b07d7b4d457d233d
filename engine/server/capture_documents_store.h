#pragma once
// HTML documents stored for capture (`capture_documents`), which scenes
// address as "sql://capture-document/{id}". Read only here: every call opens
// its own connection on the engine database (get_db).
#include <optional>
#include <string>

namespace server::capture_documents_store {

struct CaptureDocument {
  std::string id;
  std::string content;
  std::optional<std::string> updated_at;
};

// The document with that id, or nullopt.
std::optional<CaptureDocument> find_capture_document(const std::string& id);

}  // namespace server::capture_documents_store
