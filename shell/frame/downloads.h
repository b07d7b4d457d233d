#pragma once
// Where the window keeps what its page downloads: the user's download
// folder, under the name the page gives, never over a file already there
// ("name (2).ext" then), and only what the page may reach (the engine's
// files and the page's own blobs).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace shell {

// Whether the window saves `url` for its page: the engine's files on either
// host name, and blob and data URLs the page made itself.
bool downloadable_url(std::string_view url);

// `name` as one file name: its last path part, without control characters,
// leading dots or trailing blanks and dots, at most 200 bytes (cut at a
// character boundary, the extension kept); "download" when nothing is left.
std::string download_file_name(std::string_view name);

// Creates an empty file for download_file_name(`name`) in `folder` (made when
// missing): the name itself, else "stem (2).ext", "stem (3).ext" and on, the
// first that no file holds. Made with O_EXCL, so two downloads never get one
// file and nothing there is replaced. The error when the folder refuses.
struct ReservedDownload {
  std::optional<std::filesystem::path> file;
  std::error_code error;
};
ReservedDownload reserve_download(const std::filesystem::path& folder, std::string_view name);

}  // namespace shell
