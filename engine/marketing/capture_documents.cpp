#include "marketing/capture_documents.h"

#include <stdexcept>

#include "base/record.h"
#include "base/files.h"
#include "base/hashing.h"
#include "server/capture_documents_store.h"

namespace marketing {

namespace {

struct DocumentAddress {
  std::string id;
  std::optional<std::string> query;
};

std::optional<DocumentAddress> parse_address(const std::string& url) {
  const std::string_view prefix = CAPTURE_DOCUMENT_PREFIX;
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string rest = url.substr(prefix.size());
  // The fragment goes first, so a '?' behind a '#' is not taken for a query.
  if (const auto hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
  DocumentAddress address;
  if (const auto question = rest.find('?'); question != std::string::npos) {
    address.query = rest.substr(question + 1);
    rest.erase(question);
  }
  address.id = rest;
  if (address.id.empty()) throw base::ValueError("capture-document URL is missing an id");
  return address;
}

// Only plain name characters reach the file name.
std::string safe_id(const std::string& id) {
  std::string out;
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '-';
    out += plain ? c : '-';
  }
  return out;
}

// The path as a URI path: bytes outside the unreserved set percent-encoded.
std::string uri_path(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // High four bits first: a space, byte 0x20, becomes "%20". The unsigned loop variable keeps
      // the table index within 0 to 15 for bytes above 0x7F.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<CaptureDocumentRow> _capture_document_row(const std::string& url) {
  const auto address = parse_address(url);
  if (!address) return std::nullopt;
  auto row = server::capture_documents_store::find_capture_document(address->id);
  if (!row) throw std::out_of_range("No SQL capture document named '" + address->id + "'");
  return row;
}

std::optional<std::string> _capture_document_signature(const std::string& url) {
  const auto row = _capture_document_row(url);
  if (!row) return std::nullopt;
  return row->id + ":" + row->updated_at.value_or("") + ":" + base::sha1_hex(row->content).substr(0, 12);
}

std::string _materialize_capture_document(const std::string& url, const fs::path& folder, fs::path* written) {
  const auto row = _capture_document_row(url);
  if (!row) return url;
  // Parsed a second time for the query, which the row does not carry. It cannot be nullopt here,
  // since the row reader accepted the same address.
  const auto address = parse_address(url);
  const fs::path file = fs::absolute(folder / ("capture_document_" + safe_id(row->id) + ".html"));
  fs::create_directories(folder);
  base::atomic_write(file, row->content);
  if (written) *written = file;
  std::string out = "file://" + uri_path(file.string());
  if (address->query) out += "?" + *address->query;
  return out;
}

}  // namespace marketing
