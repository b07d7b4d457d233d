/*
 * Reads, writes and removes the small JSON files that name the data folder, and picks the folder
 * to use at start-up. Both the start-up choice and the query go through read_data_root_file, which
 * sorts a file into none, folder or error. An error ends the choice at once, and just the none
 * result lets it move on to the next source. The set command checks the folder before it saves,
 * and the same check runs again at each read, since the folder may have gone in the meantime.
 * Nothing is cached, so a change shows at the next read.
 */
#include "tessarine_paths/data_location.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "tessarine_paths/text.h"

namespace shell {
namespace fs = std::filesystem;

namespace {

// The whole file, or nullopt with `err` set to the errno value.
std::optional<std::string> read_file(const fs::path& path, int* err) {
  // Opening a folder read-only succeeds on Linux; the failure then comes from read as EISDIR and
  // is reported from there.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no error, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

DataRoot error(std::string text) { return DataRoot{DataRoot::Kind::error, {}, std::move(text)}; }

}  // namespace

DataRoot read_data_root_file(const fs::path& path) {
  int err = 0;
  auto text = read_file(path, &err);
  if (!text) {
    // A missing file alone counts as "nothing said". Other errors, such as denied access, are
    // reported, so they are not mistaken for an unset location.
    if (err == ENOENT) return {};
    return error("cannot read " + path.string() + ": " + system_error_text(err));
  }
  // Checked before parsing so that bad bytes get their own text and not the one about "root".
  if (!valid_utf8(*text)) return error("cannot read " + path.string() + ": stream did not contain valid UTF-8");
  std::string no_root = path.string() + " has no valid \"root\"";
  // The false turns exceptions off; broken JSON comes back as a discarded value, which the next
  // line tests.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return error(no_root);
  auto it = value.find("root");
  if (it == value.end() || !it->is_string()) return error(no_root);
  std::string folder = trim_space(it->get<std::string>());
  if (folder.empty()) return error(no_root);
  std::error_code ec;
  // The error_code overload does not throw. Because a vanished folder is an error and not none, an
  // unplugged drive stops the start-up choice and does not lead to the default folder.
  if (!fs::is_directory(folder, ec))
    return error("data location " + folder + " is not available (is the drive connected?). Reconnect it, or remove " +
                 path.string() + " to use the default location.");
  return DataRoot{DataRoot::Kind::folder, fs::path(folder), {}};
}

Result<fs::path> resolve_data_folder(const EnvLookup& env, const std::optional<fs::path>& family,
                                     const fs::path& fallback) {
  // Trimming serves just to detect a blank value; the folder is used as given, so " D " stays " D
  // ". A value that is not valid UTF-8 is passed over like an unset one. Whether the folder exists
  // is not checked here.
  if (auto v = env("QUORVANE_DATA_DIR"); v && valid_utf8(*v) && !trim_space(*v).empty())
    return Result<fs::path>::ok(fs::path(*v));
  if (family) {
    DataRoot own = read_data_root_file(*family / OWN_DATA_ROOT_FILE);
    // Returning here means that a broken own file is never covered up by a valid family file.
    if (own.kind == DataRoot::Kind::error) return Result<fs::path>::fail(own.error);
    if (own.kind == DataRoot::Kind::folder) return Result<fs::path>::ok(own.folder);
    DataRoot shared = read_data_root_file(*family / FAMILY_DATA_ROOT_FILE);
    if (shared.kind == DataRoot::Kind::error) return Result<fs::path>::fail(shared.error);
    // The family folder is shared, so this product takes a subfolder: a root of "/m" gives
    // "/m/quorvane". That the subfolder exists is not checked.
    if (shared.kind == DataRoot::Kind::folder) return Result<fs::path>::ok(shared.folder / "quorvane");
  }
  return Result<fs::path>::ok(fallback);
}

fs::path default_data_folder(const EnvLookup& env) {
  fs::path base;
  std::string xdg = env("XDG_DATA_HOME").value_or("");
  // An empty XDG_DATA_HOME counts as unset. A set one is the base itself, while the home folder
  // first gets ".local/share".
  if (!xdg.empty()) {
    base = xdg;
  } else if (auto home = home_dir(env)) {
    base = *home / ".local" / "share";
  } else {
    return {};
  }
  return base / APP_IDENTIFIER / "data";
}

Result<std::optional<std::string>> get_data_location(const std::optional<fs::path>& family) {
  using R = Result<std::optional<std::string>>;
  if (!family) return R::ok(std::nullopt);
  DataRoot own = read_data_root_file(*family / OWN_DATA_ROOT_FILE);
  switch (own.kind) {
    case DataRoot::Kind::none:
      return R::ok(std::nullopt);
    case DataRoot::Kind::error:
      return R::fail(own.error);
    case DataRoot::Kind::folder:
      break;
  }
  return R::ok(own.folder.string());
}

Result<std::string> set_data_location(const std::optional<fs::path>& family, const std::string& path) {
  using R = Result<std::string>;
  std::string folder = trim_space(path);
  if (!family) return R::fail("cannot resolve the per-install Tessarine directory");
  std::error_code ec;
  // The text shows the trimmed folder, the same form that would have been saved.
  if (folder.empty() || !fs::is_directory(folder, ec)) return R::fail("data location " + folder + " is not an existing folder");
  // A family folder that already exists is no error, and the call resets ec, so the test below
  // sees this step's result alone.
  fs::create_directories(*family, ec);
  if (ec) return R::fail("cannot create " + family->string() + ": " + ec.message());
  fs::path file = *family / OWN_DATA_ROOT_FILE;
  // Compact output on one line. The replace handler matters because dump throws on invalid UTF-8
  // by default.
  std::string text = nlohmann::json{{"root", folder}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto err = write_atomic(file, text)) return R::fail("cannot save data location " + file.string() + ": " + *err);
  return R::ok(folder);
}

Status clear_data_location(const std::optional<fs::path>& family) {
  if (!family) return std::nullopt;
  fs::path file = *family / OWN_DATA_ROOT_FILE;
  // A file that is already gone counts as success, so clearing twice is fine.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return "cannot clear Quorvane data location: " + system_error_text(errno);
  return std::nullopt;
}

}  // namespace shell
