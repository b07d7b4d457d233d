#pragma once
// Capture documents: HTML pages stored in the database that a demo scene
// captures instead of a live address ("sql://capture-document/<id>[?query]").
// The demo key and the demo render read a document through the one row
// reader here.
#include <filesystem>
#include <optional>
#include <string>

#include "server/capture_documents_store.h"

namespace marketing {

namespace fs = std::filesystem;

inline constexpr const char* CAPTURE_DOCUMENT_PREFIX = "sql://capture-document/";

using CaptureDocumentRow = server::capture_documents_store::CaptureDocument;

// The row of a capture-document address, read on a fresh connection; nullopt
// for any other address. Throws base::ValueError "capture-document URL is
// missing an id" and std::out_of_range "No SQL capture document named
// '{id}'".
std::optional<CaptureDocumentRow> _capture_document_row(const std::string& url);

// "{id}:{updated_at}:{first 12 hex of sha1(content)}", or nullopt for an
// address that is not a capture document. Throws like the row reader.
std::optional<std::string> _capture_document_signature(const std::string& url);

// Writes the document into `folder` as "capture_document_<safe id>.html" and
// returns its absolute "file:" URL with the address's query, the file's path
// in `written` when given; other addresses come back unchanged. Throws like
// the row reader.
std::string _materialize_capture_document(const std::string& url, const fs::path& folder,
                                          fs::path* written = nullptr);

}  // namespace marketing
