/*
 * Looks up one capture document by id on a fresh connection. NULL id or content columns become
 * empty strings, while a NULL update time stays absent.
 */
#include "server/capture_documents_store.h"

#include "server/db.h"

namespace server::capture_documents_store {

std::optional<CaptureDocument> find_capture_document(const std::string& id) {
  auto db = get_db();
  auto row = db.query_one("SELECT id,content,updated_at FROM capture_documents WHERE id=?", {id});
  if (!row) return std::nullopt;
  return CaptureDocument{row->text("id").value_or(""), row->text("content").value_or(""), row->text("updated_at")};
}

}  // namespace server::capture_documents_store
