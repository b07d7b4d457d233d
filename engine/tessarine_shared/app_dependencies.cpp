/*
 * Installs an app's dependency from a download server into the data folder, and plans, tracks and
 * reports on such installs. An install takes the mutex of its app, dependency and folder, obtains
 * a verified manifest and stops early when the receipt on disk already matches. Otherwise it
 * downloads and unpacks the archives into a staging folder, writes the receipt there and renames
 * the folder into place, so a receipt arrives together with a complete release. Progress goes to a
 * process-wide table that other threads can read meanwhile.
 */
#include "tessarine_shared/app_dependencies.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/hashing.h"
#include "base/http_client.h"
#include "base/json_text.h"
#include "base/time_text.h"
#include "tessarine_shared/dependency_extract.h"

namespace tessarine_shared {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// A manifest is a few kilobytes; a server that sends more is cut off here
// instead of being read into memory whole.
constexpr size_t MANIFEST_MAX_BYTES = 1 << 20;
// Staging folders of installs in progress: the prefix and random characters.
const std::string STAGING_PREFIX = ".stg-";

// Makes the path absolute and follows links as far as the path exists, so different spellings of
// one folder compare equal. It does not throw on a file system error but returns the best form
// reached.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs : r;
}

std::string data_folder_message(const std::string& app, const fs::path& root) {
  return app + " data folder " + root.string() + " is not available; choose it in Settings and retry";
}

// The verified manifest published at `url`. Throws the underlying failure:
// transport, status, size, JSON or verification.
json fetch_manifest(const DependencyClient& client, const std::string& url, const std::string& trusted_key,
                    const std::string& dependency, json* envelope_out = nullptr) {
  base::HttpRequest req;
  req.url = url;
  req.headers.emplace_back("Accept", "application/json");
  req.timeout = 10.0;
  req.connect_timeout = std::min(client.connect_timeout, 10.0);
  // A redirect is not followed, so its 3xx status ends in the HTTP error below like any other
  // status outside 200 to 299.
  req.follow_redirects = false;
  std::string body;
  bool too_large = false;
  base::HttpResponse r;
  try {
    r = base::http_stream(req, [&](std::string_view chunk) {
      // Subtracting cannot wrap, as body never grows past the limit, whereas adding the sizes
      // could. With 1,048,000 of the 1,048,576 bytes held, a chunk of 576 still fits and one of
      // 577 stops the transfer.
      too_large = chunk.size() > MANIFEST_MAX_BYTES - body.size();
      if (!too_large) body.append(chunk);
      return !too_large;
    });
  } catch (const base::HttpTransportError&) {
    // The flag tells a transfer this function cut off itself from a real transport failure, which
    // passes on unchanged.
    if (!too_large) throw;
    throw AppDependencyError("the published manifest is larger than " + std::to_string(MANIFEST_MAX_BYTES) +
                             " bytes");
  }
  if (r.status < 200 || r.status > 299) {
    throw AppDependencyError("the download server answered HTTP " + std::to_string(r.status));
  }
  json envelope = json::parse(body, nullptr, false);
  if (envelope.is_discarded()) throw AppDependencyError("the manifest envelope is not JSON");
  json manifest = _verify_envelope(envelope, trusted_key, dependency);
  // Handed out only after verification, and as the whole envelope, so that a stored copy can be
  // verified again when it is read back.
  if (envelope_out) *envelope_out = std::move(envelope);
  return manifest;
}

// Counts the space open to an ordinary process, not blocks reserved for the system, and throws
// when the file system cannot be queried.
uint64_t free_bytes(const fs::path& root) { return fs::space(root).available; }

// Process-wide tables: one lock and the latest progress per key.
struct Tables {
  // Guards only the map of mutexes and is held just long enough to find or add an entry; the
  // install runs under the entry's own mutex.
  std::mutex guard;
  std::map<std::string, std::shared_ptr<std::mutex>> locks;
  // Apart from the install mutexes, so progress can be read while an install holds its own for
  // minutes.
  std::mutex progress_guard;
  // Entries are not removed, so the last phase, "done" or "failed", stays readable after the
  // install.
  std::map<std::string, DependencyProgress> progress;
};

Tables& tables() {
  static Tables* t = new Tables();  // never destroyed: installs may outlive static teardown
  return *t;
}

// The resolved root makes two spellings of one data folder share a lock and a progress record.
// Without links involved, app "a", dependency "b" and root /data/x/../y give "a|b|/data/y".
std::string progress_key(const std::string& app, const std::string& dependency, const fs::path& data_root) {
  return app + "|" + dependency + "|" + resolved(data_root).string();
}

// Keeps one install's state, the table and the caller's callback in step.
class Reporter {
 public:
  Reporter(std::string key, DependencyProgressCallback callback)
      : key_(std::move(key)), callback_(std::move(callback)) {}

  // Changes the install's own state first, then copies it to the table under the lock. The
  // callback runs after the lock is released, so it may itself call dependency_progress without a
  // deadlock.
  void report(const std::function<void(DependencyProgress&)>& change) {
    change(state_);
    {
      std::lock_guard lock(tables().progress_guard);
      tables().progress[key_] = state_;
    }
    if (callback_) callback_(DependencyProgress(state_));
  }
  const DependencyProgress& state() const { return state_; }

 private:
  std::string key_;
  DependencyProgressCallback callback_;
  DependencyProgress state_;
};

ordered_json install_result(const std::string& app, const std::string& dependency, const json& entry,
                            const fs::path& release, const char* source) {
  ordered_json r;
  r["app"] = app;
  r["dependency"] = dependency;
  r["version"] = entry.at("version");
  r["directory"] = release.string();
  r["source"] = source;
  return r;
}

// Keeps the manifest's order, and JSON arrays compare element by element, so the same archives
// listed in another order count as a different install.
json archive_digests(const json& entry) {
  json digests = json::array();
  for (const auto& a : entry.at("archives")) digests.push_back(a.at("sha256"));
  return digests;
}

// Text that is not JSON gives nullopt just as a missing file does, so a damaged receipt or stored
// manifest counts as absent. Valid JSON of another kind still comes through, which is why callers
// test is_object.
std::optional<json> read_json_file(const fs::path& path) {
  auto text = base::read_text(path);
  if (!text) return std::nullopt;
  json v = json::parse(*text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The manifest to install from: the fetched one (stored for later), or the
// stored one when fetching fails or offers an older sequence.
json current_manifest(const DependencyClient& client, const std::string& url, const std::string& key,
                      const std::string& dependency, const fs::path& stored_file) {
  std::optional<json> stored;
  if (auto envelope = read_json_file(stored_file)) {
    try {
      // Verified anew with the current key at each use; a stored envelope that does not pass is
      // treated as if there were none.
      stored = _verify_envelope(*envelope, key, dependency);
    } catch (const AppDependencyError&) {
    }
  }
  try {
    json envelope;
    json fetched = fetch_manifest(client, url, key, dependency, &envelope);
    // An equal sequence is accepted: with 7 stored, 6 is refused while 7 and 8 are taken. The
    // throw lands in the handler below, which then returns the stored manifest.
    if (stored && fetched.at("sequence").get<uint64_t>() < stored->at("sequence").get<uint64_t>()) {
      throw AppDependencyError("the download server offered an older manifest than the one installed");
    }
    base::DumpOptions one_line;
    one_line.ensure_ascii = false;
    // Part of the attempt: when the file cannot be written, the handler below falls back on the
    // stored manifest or, without one, fails the install.
    base::atomic_write(stored_file, base::dumps(envelope, one_line));
    return fetched;
  } catch (const std::exception& e) {
    // Only these kinds of failure lead to the fallback. Others, such as std::bad_alloc, pass
    // through as they are.
    bool expected = dynamic_cast<const base::Error*>(&e) || dynamic_cast<const std::system_error*>(&e) ||
                    dynamic_cast<const json::exception*>(&e);
    if (!expected) throw;
    if (stored) return *stored;
    throw AppDependencyError("could not fetch " + dependency + " from the download server: " + e.what() +
                             "; check your connection and retry");
  }
}

void write_receipt(const std::string& app, const std::string& dependency, const json& entry,
                   const fs::path& staging, const fs::path& release) {
  ordered_json receipt;
  receipt["app"] = app;
  receipt["dependency"] = dependency;
  receipt["id"] = entry.at("id");
  receipt["version"] = entry.at("version");
  receipt["archives"] = archive_digests(entry);
  // dependency_install_status compares this as plain text to find the newest install, so the
  // format must sort in time order.
  receipt["installedAt"] = base::iso_utc();
  // Names the final folder while the receipt still lies in staging. Status checks accept a receipt
  // only in the folder it names, so the rename is what makes it count.
  receipt["directory"] = release.string();
  base::DumpOptions pretty;
  pretty.indent = 2;
  base::atomic_write(staging / "install.json", base::dumps(receipt, pretty) + "\n");
}

// Whether `folder` is an installed release: its receipt names the folder
// itself. A staging folder's receipt names the release it was to become.
bool is_release_folder(const fs::path& folder) {
  auto receipt = read_json_file(folder / "install.json");
  if (!receipt || !receipt->is_object()) return false;
  json directory = receipt->value("directory", json());
  std::error_code ec;
  // With the error code, a named folder that does not exist gives false instead of throwing, which
  // is the usual case for a first install that was killed before its rename.
  return directory.is_string() && fs::equivalent(directory.get<std::string>(), folder, ec);
}

// Marks this process's installs of one dependency while it may hold a
// staging folder: a shared lock on the dependency's folder, which the kernel
// drops when the process dies. Whoever finds no other holder may remove every
// staging folder there, as those were left by a killed install; installs in
// other processes keep theirs.
class StagingGuard {
 public:
  explicit StagingGuard(const fs::path& dependency_dir) {
    // Close-on-exec keeps a child process from inheriting the descriptor, and the lock with it,
    // beyond the life of this guard.
    fd_ = ::open(dependency_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;  // no lock: stale folders simply stay until the next install
    // Succeeds only when nobody else holds the folder. The lock belongs to this opening of the
    // folder, so two installs in one process, under different app names, also count as separate
    // holders.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) remove_stale(dependency_dir);
    // Turns the exclusive lock into a shared one, or waits for another holder's cleanup to end; a
    // signal only repeats the wait. The install makes its staging folder after this returns, so no
    // cleanup can meet it unprotected.
    while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  ~StagingGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;

 private:
  static void remove_stale(const fs::path& dependency_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dependency_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.filename().string().rfind(STAGING_PREFIX, 0) != 0) continue;
      std::error_code ignored;
      // The status is that of the entry itself, so a link is left alone. A release whose id
      // happens to begin with the staging prefix is spared by its receipt.
      if (!fs::is_directory(fs::symlink_status(p, ignored)) || is_release_folder(p)) continue;
      fs::remove_all(p, ignored);
    }
  }
  int fd_ = -1;
};

fs::path make_staging(const fs::path& dependency_dir) {
  for (;;) {
    fs::path staging = extended_path(dependency_dir / (STAGING_PREFIX + base::random_hex(16)));
    // False means the name already exists, so another is drawn; any other failure throws and does
    // not loop.
    if (fs::create_directory(staging)) return staging;
  }
}

ordered_json ensure_locked(const std::string& app, const std::string& dependency, const fs::path& data_root,
                           const DependencyOptions& options, Reporter& reporter) {
  _safe_name(app, "app");
  _safe_name(dependency, "dependency");
  if (!fs::is_directory(data_root)) throw AppDependencyError(data_folder_message(app, data_root));
  std::string platform = _platform_name(options.platform);
  fs::path deps = data_root / "dependencies";
  fs::path dependency_dir = deps / dependency;
  // Must come before the guard, which opens this folder to lock it.
  fs::create_directories(dependency_dir);
  fs::create_directories(deps / ".downloads");
  fs::create_directories(deps / ".manifests");
  // Lives until the function returns, so the shared lock covers the staging folder until it is
  // renamed or removed.
  StagingGuard staging_guard(dependency_dir);
  std::string origin = _download_base(options.base_url);
  DependencyClient client = options.client.value_or(DependencyClient{});
  std::string key = options.trusted_key.value_or(trusted_dependency_key());

  json manifest = current_manifest(client, manifest_url(origin, app, dependency), key, dependency,
                                   deps / ".manifests" / (dependency + ".json"));
  json entry = _select_entry(manifest, dependency, platform);
  fs::path release = extended_path(dependency_dir / entry.at("id").get<std::string>());

  if (auto receipt = read_json_file(release / "install.json")) {
    // Both must match: archives republished under an unchanged version still lead to a new
    // install.
    if (receipt->is_object() && receipt->value("version", json()) == entry.at("version") &&
        receipt->value("archives", json()) == archive_digests(entry)) {
      return install_result(app, dependency, entry, release, "existing");
    }
  }

  uint64_t installed = _installed_bytes(entry, dependency);
  uint64_t archives = _archive_bytes(entry);
  // Archives and unpacked files lie on the disk together, so both sizes count. The sum stops at
  // the maximum instead of wrapping: archives of UINT64_MAX - 10 and 20 installed bytes would
  // otherwise come to 9 and pass the check.
  uint64_t required = archives > UINT64_MAX - installed ? UINT64_MAX : archives + installed;
  if (free_bytes(data_root) < required) {
    throw AppDependencyError("not enough free space for " + dependency +
                             "; choose a larger data drive in Settings and retry");
  }

  fs::path staging = make_staging(dependency_dir);
  try {
    uint64_t done_before = 0;
    for (const auto& archive : entry.at("archives")) {
      // Only the last component is kept, so a name such as "a/b.zip" becomes "b.zip" and the file
      // stays directly in the downloads folder.
      std::string name = fs::path(archive.at("name").get<std::string>()).filename().string();
      std::string sha = archive.at("sha256").get<std::string>();
      uint64_t size = archive.at("sizeBytes").get<uint64_t>();
      // The digest in front keeps archives of the same name but different content from sharing a
      // file.
      fs::path file = deps / ".downloads" / (sha + "-" + name);
      reporter.report([&](DependencyProgress& p) {
        p.phase = "downloading";
        p.total_bytes = archives;
      });
      detail::_download_verified(
          client, _archive_url(archive.at("url").get<std::string>(), origin), file, sha, size,
          [&](uint64_t n) { reporter.report([&](DependencyProgress& p) { p.downloaded_bytes = done_before + n; }); });
      done_before += size;
      reporter.report([&](DependencyProgress& p) {
        p.phase = "unpacking";
        p.downloaded_bytes = done_before;
      });
      detail::_extract_archive(file, staging, installed);
    }
    try {
      write_receipt(app, dependency, entry, staging, release);
    } catch (const std::system_error& e) {
      // The archive itself put something in the receipt's place.
      throw AppDependencyError("dependency archive could not be unpacked: " + e.code().message() +
                               "; retry the install");
    }
    try {
      detail::_swap_release(staging, release);
    } catch (const std::system_error& e) {
      // The message names no path: the staging folder is ours alone.
      throw AppDependencyError(dependency + " could not be put in its release folder: " + e.code().message() +
                               "; retry the install");
    }
  } catch (...) {
    // A failed removal is ignored so that the caller sees the original error; what remains is left
    // to a later install's cleanup.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    throw;
  }
  return install_result(app, dependency, entry, release, "download");
}

// Windows path normalisation for extended_path_text: "\" separators, "." and
// ".." folded.
std::string fold_components(const std::string& prefix, const std::string& rest) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound includes the end, so empty text or a trailing separator yields one last empty part,
  // which is dropped below.
  while (start <= rest.size()) {
    size_t end = rest.find('\\', start);
    std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") {
      // A ".." with nothing left to remove is dropped, so the result never climbs above the
      // prefix: "a\.\b\..\..\..\c" leaves just "c".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string out = prefix;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\\" : "") + parts[i];
  return out;
}

}  // namespace

// The keys are the same in each phase; error is a JSON null unless the install has failed.
ordered_json DependencyProgress::to_json() const {
  ordered_json j;
  j["phase"] = phase;
  j["downloadedBytes"] = downloaded_bytes;
  j["totalBytes"] = total_bytes;
  j["error"] = error ? json(*error) : json(nullptr);
  return j;
}

// Judges by the receipts on disk alone, with no network access and no install lock. When none is
// valid, the four keys are still there, with installed false and directory and version null.
ordered_json dependency_install_status(const fs::path& data_root, const std::string& dependency) {
  _safe_name(dependency, "dependency");
  ordered_json status;
  status["dependency"] = dependency;
  status["installed"] = false;
  status["directory"] = nullptr;
  status["version"] = nullptr;
  fs::path dir = resolved(data_root / "dependencies" / dependency);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return status;

  // Of several valid receipts (an older release stays after an upgrade) the
  // most recent install is reported.
  struct Found {
    std::string installed_at;
    std::string directory;
    json version;
  };
  std::optional<Found> best;
  std::vector<fs::path> children;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
  // Directory order is unspecified. Sorting, with the strict comparison below, makes the first
  // path win whenever two receipts carry the same time.
  std::sort(children.begin(), children.end());
  for (const auto& child : children) {
    // Caught for each child, so one unreadable folder does not hide a valid release beside it.
    try {
      if (!fs::is_directory(fs::symlink_status(child))) continue;
      auto receipt = read_json_file(child / "install.json");
      if (!receipt || !receipt->is_object()) continue;
      fs::path folder = fs::canonical(child);
      if (folder == dir || !base::is_within(dir, folder)) continue;
      json directory = receipt->value("directory", json());
      if (!directory.is_string() || !fs::exists(directory.get<std::string>())) continue;
      // Rules out staging folders and backups, whose receipts name the release folder and not the
      // one they lie in.
      if (fs::canonical(directory.get<std::string>()) != folder) continue;
      if (receipt->value("dependency", json()) != json(dependency)) continue;
      json at = receipt->value("installedAt", json());
      // A receipt without a time gets empty text, which sorts before any other, so it is reported
      // only when no dated one is valid.
      std::string when = at.is_string() ? at.get<std::string>() : "";
      if (!best || when > best->installed_at) best = Found{when, folder.string(), receipt->value("version", json())};
    } catch (const std::exception&) {
      continue;
    }
  }
  if (best) {
    status["installed"] = true;
    status["directory"] = best->directory;
    status["version"] = best->version;
  }
  return status;
}

// Uses a freshly fetched manifest only, so it can fail offline where an install would go on with
// its stored one. It creates no folders and stores no manifest.
ordered_json plan_dependency(const std::string& app, const std::string& dependency, const fs::path& data_root,
                             const DependencyOptions& options) {
  _safe_name(app, "app");
  _safe_name(dependency, "dependency");
  std::error_code ec;
  if (!fs::is_directory(data_root, ec)) throw AppDependencyError(data_folder_message(app, data_root));
  std::string platform = _platform_name(options.platform);
  std::string origin = _download_base(options.base_url);
  DependencyClient client = options.client.value_or(DependencyClient{});
  json manifest;
  try {
    manifest = fetch_manifest(client, manifest_url(origin, app, dependency),
                              options.trusted_key.value_or(trusted_dependency_key()), dependency);
  } catch (const std::exception& e) {
    bool expected = dynamic_cast<const base::Error*>(&e) || dynamic_cast<const std::system_error*>(&e) ||
                    dynamic_cast<const json::exception*>(&e);
    if (!expected) throw;
    throw AppDependencyError("could not check " + dependency + " on the download server: " + e.what() +
                             "; check your connection and retry");
  }
  json entry = _select_entry(manifest, dependency, platform);
  uint64_t installed = _installed_bytes(entry, dependency);
  uint64_t archives = _archive_bytes(entry);
  // Capped at the maximum as in ensure_locked, so plan and install agree on the space needed.
  uint64_t required = archives > UINT64_MAX - installed ? UINT64_MAX : archives + installed;
  uint64_t free = free_bytes(data_root);
  ordered_json plan;
  plan["app"] = app;
  plan["dependency"] = dependency;
  plan["platform"] = platform;
  plan["id"] = entry.at("id");
  plan["version"] = entry.at("version");
  plan["archiveBytes"] = archives;
  plan["installedBytes"] = installed;
  plan["requiredBytes"] = required;
  plan["freeBytes"] = free;
  plan["fits"] = free >= required;
  // Joined without extended_path, so on Windows it lacks the prefix that an install's reported
  // directory carries.
  plan["targetDirectory"] = (data_root / "dependencies" / dependency / entry.at("id").get<std::string>()).string();
  plan["license"] = entry.value("license", json());
  return plan;
}

ordered_json ensure_dependency(const std::string& app, const std::string& dependency, const fs::path& data_root,
                               const DependencyOptions& options) {
  // Checked before the key is built, so a refused name leaves nothing in the process-wide tables.
  _safe_name(app, "app");
  _safe_name(dependency, "dependency");
  std::string key = progress_key(app, dependency, data_root);
  Reporter reporter(key, options.on_progress);
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard guard(tables().guard);
    auto& slot = tables().locks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    lock = slot;
  }
  // Published before waiting for the mutex, so a call queued behind another install already shows,
  // and the outcome of an earlier install is replaced.
  reporter.report([](DependencyProgress&) {});
  // A second call for the same key waits here, then normally finds the first one's receipt and
  // returns "existing" without downloading.
  std::lock_guard held(*lock);
  try {
    ordered_json result = ensure_locked(app, dependency, data_root, options, reporter);
    reporter.report([](DependencyProgress& p) {
      p.phase = "done";
      // The total is set only once a download begins, so an install found in place keeps its
      // starting count.
      if (p.total_bytes) p.downloaded_bytes = p.total_bytes;
    });
    return result;
  } catch (const std::exception& e) {
    std::string message = e.what();
    reporter.report([&](DependencyProgress& p) {
      p.phase = "failed";
      p.error = message;
    });
    // Rethrows the same exception, type included, after its text has been recorded as the error.
    throw;
  }
}

namespace detail {

fs::path _backup_path(const fs::path& release) {
  fs::path backup = release;
  // Appends to the name instead of adding a component, so the backup is a sibling of the release
  // and can be reached by a plain rename.
  backup += BACKUP_SUFFIX;
  return backup;
}

// Replaces a release in two renames, as a directory cannot be renamed over one that has content.
// Between them no release stands at its path, and the old one waits in the backup.
void _swap_release(const fs::path& staging, const fs::path& release) {
  fs::path backup = _backup_path(release);
  bool moved_aside = false;
  // Looks at the entry itself, so even a link whose target is gone is moved aside.
  if (fs::exists(fs::symlink_status(release))) {
    // A backup left by an earlier swap would block the rename. If it cannot be removed this throws
    // while the current release is still untouched.
    fs::remove_all(backup);
    fs::rename(release, backup);
    moved_aside = true;
  }
  try {
    fs::rename(staging, release);
  } catch (...) {
    std::error_code ignored;
    // Puts the old release back as far as possible; a failure here is ignored so that the first
    // error is the one reported.
    if (moved_aside) fs::rename(backup, release, ignored);
    throw;
  }
  // The new release is in place; a backup that will not go is removed by the next swap.
  std::error_code ignored;
  fs::remove_all(backup, ignored);
}

}  // namespace detail

// Returns a copy taken under the lock, or nullopt when this process has not started such an
// install.
std::optional<DependencyProgress> dependency_progress(const std::string& app, const std::string& dependency,
                                                      const fs::path& data_root) {
  std::string key = progress_key(app, dependency, data_root);
  std::lock_guard lock(tables().progress_guard);
  auto it = tables().progress.find(key);
  if (it == tables().progress.end()) return std::nullopt;
  return it->second;
}

// Works on text alone apart from reading the current folder for relative paths. "C:/a/../b"
// becomes "\\?\C:\b", and "\\srv\share\x" becomes "\\?\UNC\srv\share\x".
std::string extended_path_text(const std::string& path) {
  // Returned untouched, as Windows takes what follows this prefix literally, dots included.
  if (path.rfind("\\\\?\\", 0) == 0) return path;
  std::string text = path;
  for (auto& c : text) {
    if (c == '/') c = '\\';
  }
  if (text.rfind("\\\\", 0) == 0) return fold_components("\\\\?\\UNC\\", text.substr(2));
  bool drive_absolute = text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
                        text[2] == '\\';
  if (!drive_absolute) {
    std::string cwd = fs::current_path().string();
    for (auto& c : cwd) {
      if (c == '/') c = '\\';
    }
    text = cwd + "\\" + text;
    // The current folder may have no drive letter, as on other systems: from /tmp, "a" becomes
    // "\\?\tmp\a".
    if (text.size() < 2 || text[1] != ':') return fold_components("\\\\?\\", text);
  }
  // The drive and its separator go into the prefix, so a ".." in the rest cannot remove the drive.
  return fold_components("\\\\?\\" + text.substr(0, 2) + "\\", text.substr(3));
}

// The prefix lifts Windows' usual limit of about 260 characters, which deep dependency trees can
// exceed. On other systems the path comes back unchanged.
fs::path extended_path(const fs::path& path) {
#ifdef _WIN32
  return fs::path(extended_path_text(path.string()));
#else
  return path;
#endif
}

}  // namespace tessarine_shared
