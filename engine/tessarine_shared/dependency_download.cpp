/*
 * Downloads one archive into a ".partial" file beside its target and renames it into place once
 * length and SHA-256 both match. _download_verified decides whether to keep, resume or restart.
 * fetch_once does a single GET: its header callback opens the file, and its chunk callback writes,
 * hashes and reports progress. The digest covers the whole file, so bytes left by an earlier run
 * are hashed again before new ones are appended. Exceptions raised in a callback are held until
 * the transfer has ended and then rethrown.
 */
#include "tessarine_shared/dependency_download.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "base/hashing.h"
#include "base/http_client.h"
#include "tessarine_shared/dependency_manifest.h"

namespace tessarine_shared {
namespace {

namespace fs = std::filesystem;
constexpr size_t CHUNK = 1048576;

// The partial file being written, with a 1 MiB buffer.
class PartialFile {
 public:
  PartialFile(const fs::path& path, bool append) : path_(path), buffer_(CHUNK) {
    file_ = std::fopen(path.c_str(), append ? "ab" : "wb");
    if (!file_) throw base::errno_error("cannot open " + path.string());
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
  }
  // fclose flushes through buffer_, so it has to run here, before the members are destroyed. A
  // failed flush goes unreported on this path; the success path calls close() instead.
  ~PartialFile() {
    if (file_) std::fclose(file_);
  }
  void write(std::string_view data) {
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
      throw base::errno_error("cannot write " + path_.string());
    }
  }
  void close() {
    // file_ is cleared first so that the destructor cannot close the stream again when this
    // throws. The last buffered bytes may reach the disk only in fclose, so a full disk can first
    // show up here.
    FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) throw base::errno_error("cannot write " + path_.string());
  }

 private:
  fs::path path_;
  std::vector<char> buffer_;
  FILE* file_ = nullptr;
};

struct Attempt {
  long status = 0;
  std::optional<std::string> digest;  // set when the body was written
};

// One GET, resuming from `offset` when above 0. The body is written only for
// 200 and 206, and never beyond `size` bytes in all.
Attempt fetch_once(const DependencyClient& client, const std::string& url, const fs::path& partial, uint64_t offset,
                   uint64_t size, const std::function<void(uint64_t)>& on_bytes) {
  base::HttpRequest req;
  req.url = url;
  req.timeout = 0;
  req.connect_timeout = client.connect_timeout;
  req.low_speed_bytes = client.stall_bytes_per_second;
  req.low_speed_seconds = client.stall_seconds;
  // An offset of 500 gives "bytes=500-": everything after the first 500 bytes.
  if (offset > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");

  Attempt attempt;
  std::unique_ptr<PartialFile> out;
  base::Sha256 hasher;
  uint64_t position = 0;
  bool stopped = false;            // we ended the transfer on purpose
  std::exception_ptr failure;      // raised inside a callback, rethrown outside libcurl

  auto on_headers = [&](const base::HttpResponse& head) {
    attempt.status = head.status;
    // For any other status `out` stays null, so on_chunk ends the transfer at the first chunk and
    // an error page never reaches the partial file.
    if (head.status != 200 && head.status != 206) return;
    try {
      // A server may ignore the Range header and answer 200 with the whole body. The file is then
      // truncated and counted from 0, since appending would duplicate its start.
      bool append = offset > 0 && head.status == 206;
      if (append) hasher.update_from_file(partial, offset);
      out = std::make_unique<PartialFile>(partial, append);
      position = append ? offset : 0;
      on_bytes(position);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  auto on_chunk = [&](std::string_view chunk) {
    if (failure || !out) {
      stopped = true;
      return false;
    }
    try {
      // The subtraction cannot wrap because position never exceeds size: the caller removes a
      // longer partial file, and the cut below bounds each write. With size 100 and position 90, a
      // chunk of 25 is cut to 10 bytes and the transfer stops.
      bool over = chunk.size() > size - position;
      if (over) chunk = chunk.substr(0, static_cast<size_t>(size - position));
      out->write(chunk);
      hasher.update(chunk);
      position += chunk.size();
      on_bytes(position);
      if (over) {  // more than the manifest promised: never let it fill the disk
        stopped = true;
        return false;
      }
      return true;
    } catch (...) {
      failure = std::current_exception();
      stopped = true;
      return false;
    }
  };
  try {
    base::HttpResponse r = base::http_stream(req, on_chunk, on_headers);
    attempt.status = r.status;
  } catch (const base::HttpTransportError&) {
    // Returning false from on_chunk can surface as a transport error. That is expected when we
    // stopped on purpose, so it is dropped and the status from on_headers stands; a held callback
    // exception takes precedence over the transport error.
    if (!stopped || failure) {
      if (failure) std::rethrow_exception(failure);
      throw;
    }
  }
  // on_headers cannot stop the transfer itself, so with an empty body its failure is first noticed
  // here.
  if (failure) std::rethrow_exception(failure);
  if (out) {
    out->close();
    attempt.digest = hasher.hex_digest();
  }
  return attempt;
}

uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

}  // namespace

namespace detail {

void _download_verified(const DependencyClient& client, const std::string& url, const fs::path& file,
                        const std::string& sha256, uint64_t size, const std::function<void(uint64_t)>& on_bytes) {
  fs::path partial = file;
  partial += ".partial";
  try {
    if (fs::exists(file)) {
      if (fs::file_size(file) == size && base::sha256_file(file) == sha256) {
        on_bytes(size);
        return;
      }
      fs::remove(file);
    }
    if (fs::exists(partial) && fs::file_size(partial) > size) fs::remove(partial);

    Attempt attempt;
    // A second round happens only when the first resumed and got 416, for instance because the
    // partial file already had `size` bytes and the range began past the end. Removing it makes
    // the second round start from 0.
    for (int n = 0; n < 2; ++n) {
      uint64_t offset = fs::exists(partial) ? fs::file_size(partial) : 0;
      attempt = fetch_once(client, url, partial, offset, size, on_bytes);
      if (attempt.status == 416 && n == 0 && offset > 0) {
        fs::remove(partial);
        continue;
      }
      if (attempt.status != 200 && attempt.status != 206) {
        throw AppDependencyError("dependency download returned HTTP " + std::to_string(attempt.status) +
                                 "; check your connection and retry");
      }
      break;
    }
    // A transfer that ends early without a transport error is caught here. The digest test also
    // guards the dereference below.
    if (size_or_zero(partial) != size || !attempt.digest) {
      fs::remove(partial);
      throw AppDependencyError("dependency download size mismatch; check your connection and retry");
    }
    if (*attempt.digest != sha256) {
      fs::remove(partial);
      throw AppDependencyError("dependency archive SHA-256 mismatch; the bad download was discarded, retry");
    }
    fs::rename(partial, file);
  } catch (const AppDependencyError&) {
    throw;
  } catch (const base::HttpTransportError& e) {
    // The partial file is left in place, so the next call resumes from its length.
    throw AppDependencyError(std::string("dependency download failed: ") + e.what() +
                             "; check your connection and retry");
  } catch (const std::system_error& e) {
    throw AppDependencyError(std::string("dependency download failed: ") + e.what() +
                             "; check your connection and retry");
  }
}

}  // namespace detail
}  // namespace tessarine_shared
