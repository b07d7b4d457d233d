#pragma once
// How routes answer a write that found the disk full: 507 with the folder the
// write went to and the space left there, never the failing call's own text.
// A route that knows its folder says so (answer_disk_full); a layer of the
// app (create_app) answers the rest, every database save among them.
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/disk_full.h"
#include "tessarine_shared/http_error.h"

namespace api {

// Runs `work`; a write in it that finds the disk full answers 507 with
// base::disk_full_text for `folder` and `retry` (a DiskFullError with its own
// text). Other errors pass through unchanged.
template <class Work>
auto answer_disk_full(const std::filesystem::path& folder, std::string_view retry, Work&& work) -> decltype(work()) {
  try {
    return std::forward<Work>(work)();
  } catch (const base::DiskFullError& e) {
    throw tessarine_shared::HttpError(507, std::string(e.what()));
  } catch (const tessarine_shared::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    if (!base::is_disk_full(e)) throw;
    throw tessarine_shared::HttpError(507, base::disk_full_text(folder, retry));
  }
}

}  // namespace api
