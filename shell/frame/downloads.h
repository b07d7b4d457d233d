#pragma once
// Where the window keeps what its page downloads: the user's download
// folder, under the name the page gives once the file is complete, never
// over a file already there ("name (2).ext" then), and only what the page
// may reach (the engine's files and the page's own blobs).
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

// A download is written under a hidden temporary name in `folder` and
// takes its own name only once complete: the folder never shows a partial
// file under the name a person looks for.
struct ReservedDownload {
  std::optional<std::filesystem::path> file;
  std::error_code error;
};

// Creates the empty hidden file ".<name>.<random>.part" in `folder` (made
// when missing), with O_EXCL so two downloads never share one; the error
// when the folder refuses.
ReservedDownload temporary_download(const std::filesystem::path& folder, std::string_view name);

// Renames the finished `temporary` in `folder` to download_file_name(`name`),
// else "stem (2).ext", "stem (3).ext" and on: the first that no file holds
// at that moment, so nothing there is replaced, a file that appeared while
// the download ran included. The error (the temporary left as it is) when
// no name could be given.
ReservedDownload keep_download(const std::filesystem::path& temporary, const std::filesystem::path& folder,
                               std::string_view name);

}  // namespace shell
