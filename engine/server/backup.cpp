#include "server/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "base/disk_full.h"
#include "base/env.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/json_parse.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/record.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "base/time_text.h"
#include "pellowin_core/paths.h"
#include "pellowin_core/settings.h"
#include "server/db.h"
#include "server/media_references.h"
#include "server/project_copies.h"
#include "server/projects.h"
#include "server/queue_runtime.h"
#include "server/render_runtime.h"

namespace server::backup {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kDbPrefix = "config/quorvane.db";
constexpr const char* kProjectsPrefix = "projects";
constexpr size_t kChunk = 1 << 20;
// A manifest or payload larger than this is no archive of ours.
constexpr int64_t kMaxJsonMember = int64_t{256} << 20;

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Two-space indentation, non-ASCII escaped.
template <class Json>
std::string manifest_text(const Json& value) {
  base::DumpOptions options;
  options.indent = 2;
  return base::dumps(value, options);
}

// Removes a file (and SQLite's side files) when the scope ends, unless kept.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  ~TempFile() {
    std::error_code ec;
    for (const char* side : {"", "-wal", "-shm", "-journal"}) fs::remove(path_.string() + side, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------- writing

class ArchiveOut {
 public:
  explicit ArchiveOut(const fs::path& file) : file_(file), a_(archive_write_new()) {
    if (!a_) throw BackupArchiveError("cannot create an archive writer");
    check(archive_write_set_format_pax_restricted(a_));
    check(archive_write_add_filter_gzip(a_));
    check(archive_write_set_filter_option(a_, "gzip", "compression-level", "9"));
    check(archive_write_open_filename(a_, file.c_str()));
  }
  ~ArchiveOut() { archive_write_free(a_); }
  ArchiveOut(const ArchiveOut&) = delete;
  ArchiveOut& operator=(const ArchiveOut&) = delete;

  // Streams `source` in as `name` with its own size, time and mode; returns
  // the size stored.
  int64_t add_file(const std::string& name, const fs::path& source) {
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw base::errno_error("cannot read " + source.string());
    struct FdCloser {
      int fd;
      ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw base::errno_error("cannot read " + source.string());
    Entry entry(name, st.st_size, st.st_mtime, st.st_mode & 07777);
    archive_entry_set_uid(entry.get(), st.st_uid);
    archive_entry_set_gid(entry.get(), st.st_gid);
    check(archive_write_header(a_, entry.get()));
    std::string buffer(kChunk, '\0');
    int64_t left = st.st_size;
    while (left > 0) {
      ssize_t n = ::read(fd, buffer.data(), static_cast<size_t>(std::min<int64_t>(left, kChunk)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw base::errno_error("cannot read " + source.string());
      if (n == 0) break;  // shrank while read: the writer pads the entry
      write(buffer.data(), static_cast<size_t>(n));
      left -= n;
    }
    check(archive_write_finish_entry(a_));
    return st.st_size;
  }

  void add_bytes(const std::string& name, const std::string& data) {
    Entry entry(name, static_cast<int64_t>(data.size()), std::time(nullptr), 0644);
    check(archive_write_header(a_, entry.get()));
    write(data.data(), data.size());
    check(archive_write_finish_entry(a_));
  }

  void close() { check(archive_write_close(a_)); }

 private:
  struct Entry {
    Entry(const std::string& name, int64_t size, time_t mtime, mode_t perm) : e(archive_entry_new()) {
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, perm);
      archive_entry_set_size(e, size);
      archive_entry_set_mtime(e, mtime, 0);
    }
    ~Entry() { archive_entry_free(e); }
    archive_entry* get() const { return e; }
    archive_entry* e;
  };

  void write(const char* data, size_t size) {
    while (size > 0) {
      la_ssize_t n = archive_write_data(a_, data, size);
      if (n <= 0) fail();
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  void check(int rc) {
    if (rc < ARCHIVE_WARN) fail();
  }
  // A write the file system refused keeps its cause ("No space left on
  // device"), which libarchive's own text ("Write error") drops.
  [[noreturn]] void fail() const {
    const int err = archive_errno(a_);
    if (err == ENOSPC) throw base::errno_error("cannot write " + file_.string(), err);
    const char* text = archive_error_string(a_);
    throw BackupArchiveError(text ? text : "archive write failed");
  }

  fs::path file_;
  struct archive* a_;
};

struct Member {
  std::string prefix;
  std::string target;
  bool is_dir = false;
  int64_t files = 0;
  int64_t bytes = 0;
  // Entry names of links that were not followed (folder members only).
  std::vector<std::string> left_out_links;
};

bool is_excluded(const fs::path& relative) {
  for (const auto& part : relative) {
    for (const char* name : EXCLUDED_NAMES) {
      if (part == name) return true;
    }
  }
  return false;
}

// One file below an archived folder: its path relative to the folder, and
// the file its bytes are read from (a link's target, resolved).
struct FolderFile {
  fs::path relative;
  fs::path source;
  bool operator<(const FolderFile& other) const { return relative < other.relative; }
};

// The files below `folder` in sorted path order, the excluded names left
// out. Links to folders are not followed; a link to a file is followed only
// when its target lies inside the projects folder, as a direct read of it
// would be: the others are listed in `links_out`, relative to the folder.
std::vector<FolderFile> folder_files(const fs::path& folder, std::vector<fs::path>& links_out) {
  std::vector<FolderFile> files;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    if (!it->is_regular_file(ec)) continue;
    fs::path relative = it->path().lexically_relative(folder);
    if (is_excluded(relative)) continue;
    fs::path source = fs::canonical(it->path(), ec);
    if (ec || !base::is_within(PROJECTS_DIR(), source)) {
      links_out.push_back(std::move(relative));
      continue;
    }
    files.push_back({std::move(relative), std::move(source)});
  }
  std::sort(files.begin(), files.end());
  std::sort(links_out.begin(), links_out.end());
  return files;
}

Member add_folder(ArchiveOut& out, const std::string& prefix, const fs::path& folder) {
  Member member{prefix, folder.string(), true};
  std::vector<fs::path> links_out;
  for (const auto& file : folder_files(folder, links_out)) {
    member.bytes += out.add_file(prefix + "/" + file.relative.generic_string(), file.source);
    ++member.files;
  }
  for (const auto& relative : links_out) member.left_out_links.push_back(prefix + "/" + relative.generic_string());
  return member;
}

// The live database, copied through SQLite's online backup into a
// temporary file of `scratch` and archived from there: a raw copy of the
// file would miss what is still in its write-ahead log.
Member add_database(ArchiveOut& out, const fs::path& scratch) {
  TempFile copy(scratch / (".tmp-" + base::random_hex(12) + ".db"));
  {
    auto live = get_db(DB_PATH());
    base::OpenOptions options;
    options.wal = false;
    options.foreign_keys = false;
    options.reuse = false;
    auto destination = base::Connection::open(copy.path(), options);
    base::copy_database(live, destination);
  }
  Member member{kDbPrefix, fs::absolute(DB_PATH()).string(), false};
  member.bytes = out.add_file(kDbPrefix, copy.path());
  member.files = 1;
  return member;
}

// Links `temporary` to the first free name among "{stem}.tar.gz",
// "{stem}-1.tar.gz", ...; a name that exists is never replaced.
fs::path publish(const fs::path& temporary, const fs::path& folder, const std::string& stem) {
  for (int n = 0;; ++n) {
    fs::path final_path = folder / (stem + (n == 0 ? "" : "-" + std::to_string(n)) + ".tar.gz");
    if (::link(temporary.c_str(), final_path.c_str()) == 0) return final_path;
    if (errno != EEXIST || n >= 10000) throw base::errno_error("cannot create " + final_path.string());
  }
}

// The archive's bytes reach the disk before its final name does.
void sync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::errno_error("cannot open " + path.string());
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw base::errno_error("cannot sync " + path.string(), err);
}

using MemberWriter = std::function<std::vector<Member>(ArchiveOut&, const fs::path& folder)>;

// Writes an archive into `folder` named `name_prefix`, the local time stamp
// and ".tar.gz": the members of `write_members`, then the manifest. Nothing
// is left behind on failure.
BackupInfo write_archive_into(const fs::path& folder, const std::string& name_prefix, const std::string& scope,
                              const MemberWriter& write_members, const std::optional<std::string>& project_id) {
  fs::create_directories(folder);
  const auto start = base::env::now();
  const std::string created_at = base::local_iso_seconds(start);
  TempFile temporary(folder / (".tmp-" + base::random_hex(12) + ".tar.gz"));

  ArchiveOut out(temporary.path());
  std::vector<Member> members = write_members(out, folder);
  ordered_json manifest;
  manifest["version"] = MANIFEST_VERSION;
  manifest["scope"] = scope;
  manifest["created_at"] = created_at;
  manifest["members"] = ordered_json::array();
  int64_t total_files = 0, total_bytes = 0;
  for (const auto& m : members) {
    manifest["members"].push_back(
        {{"prefix", m.prefix}, {"target", m.target}, {"is_dir", m.is_dir}, {"files", m.files}, {"bytes", m.bytes}});
    // Said only when there are some, so other archives read as before.
    if (!m.left_out_links.empty()) manifest["members"].back()["left_out_links"] = m.left_out_links;
    total_files += m.files;
    total_bytes += m.bytes;
  }
  manifest["total_files"] = total_files;
  manifest["total_bytes"] = total_bytes;
  if (project_id) manifest["project_id"] = *project_id;
  out.add_bytes(MANIFEST_NAME, manifest_text(manifest));
  out.close();
  sync_file(temporary.path());

  fs::path final_path = publish(temporary.path(), folder, name_prefix + base::local_stamp(start));
  BackupInfo info;
  info.name = final_path.filename().string();
  info.scope = scope;
  info.created_at = created_at;
  info.size_bytes = static_cast<int64_t>(fs::file_size(final_path));
  info.total_files = total_files;
  info.total_bytes = total_bytes;
  info.path = final_path.string();
  return info;
}

// write_archive_into; a write that finds the disk full throws
// base::DiskFullError naming the folder.
BackupInfo write_archive(const fs::path& folder, const std::string& name_prefix, const std::string& scope,
                         const MemberWriter& write_members, const std::optional<std::string>& project_id = {}) {
  try {
    return write_archive_into(folder, name_prefix, scope, write_members, project_id);
  } catch (const base::DiskFullError&) {
    throw;
  } catch (const std::exception& e) {
    if (!base::is_disk_full(e)) throw;
    throw base::DiskFullError(base::disk_full_text(folder, "try again"));
  }
}

BackupInfo write_config_archive(const std::string& name_prefix) {
  return write_archive(BACKUPS_DIR(), name_prefix, "config", [](ArchiveOut& out, const fs::path& folder) {
    std::vector<Member> members;
    std::error_code ec;
    if (fs::is_regular_file(DB_PATH(), ec)) members.push_back(add_database(out, folder));
    if (fs::is_directory(PROJECTS_DIR(), ec)) members.push_back(add_folder(out, kProjectsPrefix, PROJECTS_DIR()));
    return members;
  });
}

// ---------------------------------------------------------------- reading

class ArchiveIn {
 public:
  explicit ArchiveIn(const fs::path& file) : a_(archive_read_new()) {
    if (!a_) throw BackupArchiveError("cannot create an archive reader");
    archive_read_support_filter_gzip(a_);
    archive_read_support_format_tar(a_);
    if (archive_read_open_filename(a_, file.c_str(), 64 * 1024) != ARCHIVE_OK) throw BackupArchiveError(error_text());
  }
  ~ArchiveIn() { archive_read_free(a_); }
  ArchiveIn(const ArchiveIn&) = delete;
  ArchiveIn& operator=(const ArchiveIn&) = delete;

  // The next entry, or nullptr at the end.
  archive_entry* next() {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a_, &entry);
    if (rc == ARCHIVE_EOF) return nullptr;
    if (rc < ARCHIVE_WARN) throw BackupArchiveError(error_text());
    return entry;
  }

  // The current entry's content in memory, refused beyond `limit` bytes.
  std::string read_all(int64_t limit) {
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a_, buffer, sizeof buffer);
      if (n < 0) throw BackupArchiveError(error_text());
      if (n == 0) return data;
      if (static_cast<int64_t>(data.size()) + n > limit) throw BackupValueError("Archive member is too large");
      data.append(buffer, static_cast<size_t>(n));
    }
  }

  // Streams the current entry into `destination` through a temporary
  // sibling renamed over it.
  void extract_to(const fs::path& destination, mode_t perm) {
    fs::create_directories(destination.parent_path());
    // A short name of its own: a long destination name leaves no room for a
    // suffix within the file system's name limit.
    TempFile temporary(destination.parent_path() / (".restore-" + base::random_hex(12) + ".tmp"));
    int fd = ::open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm ? perm : 0644);
    if (fd < 0) throw base::errno_error("cannot create " + temporary.path().string());
    struct FdCloser {
      int fd;
      ~FdCloser() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    std::string buffer(kChunk, '\0');
    for (;;) {
      la_ssize_t n = archive_read_data(a_, buffer.data(), buffer.size());
      if (n < 0) throw BackupArchiveError(error_text());
      if (n == 0) break;
      const char* p = buffer.data();
      size_t left = static_cast<size_t>(n);
      while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) write_failed(temporary.path());
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    if (::close(std::exchange(closer.fd, -1)) != 0) write_failed(temporary.path());
    if (::rename(temporary.path().c_str(), destination.c_str()) != 0) {
      throw base::errno_error("cannot replace " + destination.string());
    }
  }

 private:
  // A full disk is said in words, with the folder the entry went to.
  [[noreturn]] static void write_failed(const fs::path& file) {
    if (errno == ENOSPC) throw base::DiskFullError(base::disk_full_text(file.parent_path(), "try again"));
    throw base::errno_error("cannot write " + file.string());
  }
  std::string error_text() const {
    const char* text = archive_error_string(a_);
    return text ? text : "archive read failed";
  }
  struct archive* a_;
};

bool is_regular(archive_entry* entry) { return archive_entry_filetype(entry) == AE_IFREG; }
std::string entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name ? name : "";
}
mode_t entry_perm(archive_entry* entry) { return archive_entry_perm(entry) & 0777; }

// Archives come from outside: the reader bounds nesting and numbers.
ordered_json parse_json_member(const std::string& text) {
  try {
    return base::parse_outside_ordered_json(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw BackupValueError(e.what());
  }
}

// One regular file of an archive, as its header gives it.
struct ArchivedFile {
  std::string name;
  int64_t size = 0;
};

// The manifest of `archive`: the last file member of that name. With
// `files`, every regular file's name and size too, in archive order.
ordered_json read_manifest(const fs::path& archive, std::vector<ArchivedFile>* files = nullptr) {
  ArchiveIn in(archive);
  std::optional<std::string> text;
  while (auto* entry = in.next()) {
    if (!is_regular(entry)) continue;
    if (files) files->push_back({entry_name(entry), archive_entry_size(entry)});
    if (entry_name(entry) == MANIFEST_NAME) text = in.read_all(kMaxJsonMember);
  }
  if (!text) {
    throw BackupValueError(std::string("Backup is missing ") + MANIFEST_NAME + ": " + archive.filename().string());
  }
  ordered_json manifest = parse_json_member(*text);
  if (!manifest.is_object()) throw BackupValueError("Backup manifest is not a JSON object: " + archive.filename().string());
  return manifest;
}

std::string text_of(const ordered_json& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}
int64_t number_of(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<int64_t>() : 0;
}

fs::path checked_backup(const std::string& name) {
  if (name.find_first_of("/\\") != std::string::npos || !ends_with(name, ".tar.gz")) {
    throw BackupValueError("Invalid backup name: '" + name + "'");
  }
  fs::path path = BACKUPS_DIR() / name;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw BackupNotFoundError("Backup not found: " + name);
  return path;
}

// The archived database, extracted beside the live one and checked whole
// before the live one is touched: SQLite must find every page sound and the
// engine's own tables in it. A damaged file would otherwise be copied in and
// every later request fail on it.
class StagedDatabase {
 public:
  StagedDatabase(ArchiveIn& in, const std::string& backup_name)
      : copy_(DB_PATH().parent_path() / (".restore-" + base::random_hex(12) + ".db")) {
    fs::create_directories(copy_.path().parent_path());
    in.extract_to(copy_.path(), 0600);
    check(backup_name);
  }

  // Copies the checked database over the live one through the online backup,
  // so connections the engine and its render children hold open see the old
  // content or the new, never a half-written file; then brings it to today's
  // schema.
  void apply() {
    auto source = open_copy();
    auto live = get_db(DB_PATH());
    base::copy_database(source, live);
    init_db(live);
  }

  // The ids of the projects the archived database holds.
  std::set<std::string> project_ids() const {
    std::set<std::string> ids;
    auto db = open_copy();
    for (const auto& row : db.query("SELECT id FROM projects")) ids.insert(row.text("id").value_or(""));
    return ids;
  }

 private:
  base::Connection open_copy() const {
    base::OpenOptions options;
    options.wal = false;
    options.foreign_keys = false;
    options.reuse = false;
    return base::Connection::open(copy_.path(), options);
  }

  void check(const std::string& backup_name) const {
    const std::string refused = "Backup '" + backup_name + "' cannot be restored: its database ";
    std::vector<base::Row> problems;
    try {
      auto db = open_copy();
      problems = db.query("PRAGMA quick_check");
      if (problems.size() == 1 && problems[0].text("quick_check") == "ok") {
        if (!db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'projects'"))
          throw BackupDatabaseError(refused +
                                    "is not a Quorvane database (it has no projects table). Nothing was restored.");
        check_schema(db, refused);
        return;
      }
    } catch (const base::SqliteError& e) {
      throw BackupDatabaseError(refused + "is damaged or is no database (" + e.what() + "). Nothing was restored.");
    }
    std::string first = problems.empty() ? "no answer" : problems[0].text("quick_check").value_or("");
    throw BackupDatabaseError(refused + "is damaged (" + first + "). Nothing was restored.");
  }

  // The copy is brought to today's schema as the live file would be after
  // the restore, then must hold every table and column of a database the
  // engine makes afresh: an older engine's file passes, one that only looks
  // like ours would fail every later request that reads a missing column. A
  // column the engine does not know that every new row must fill (NOT NULL
  // without a default) comes from a newer engine and would fail every insert.
  void check_schema(base::Connection& db, const std::string& refused) const {
    try {
      init_db(db);
    } catch (const base::SqliteError& e) {
      throw BackupDatabaseError(refused + "is not a complete Quorvane database (" + e.what() +
                                "). Nothing was restored.");
    }
    const auto candidate = table_columns(db);
    for (const auto& [table, wanted] : engine_tables()) {
      auto found = candidate.find(table);
      if (found == candidate.end()) {
        throw BackupDatabaseError(refused + "is not a complete Quorvane database (it lacks the table " + table +
                                  "). Nothing was restored.");
      }
      std::string missing;
      for (const auto& [column, unused] : wanted)
        if (!found->second.count(column)) missing += (missing.empty() ? "" : ", ") + column;
      if (!missing.empty()) {
        throw BackupDatabaseError(refused + "is not a complete Quorvane database (its table " + table +
                                  " lacks the columns " + missing + "). Nothing was restored.");
      }
      for (const auto& [column, must_fill] : found->second) {
        if (must_fill && !wanted.count(column)) {
          throw BackupDatabaseError(refused + "comes from a newer Quorvane: its table " + table + " has the column " +
                                    column +
                                    ", which every new row must fill and this engine does not know. Nothing was "
                                    "restored.");
        }
      }
    }
  }

  // Table -> column -> whether a new row must give it a value.
  using TableColumns = std::map<std::string, std::map<std::string, bool>>;

  static TableColumns table_columns(base::Connection& db) {
    TableColumns tables;
    for (const auto& row : db.query(
             "SELECT m.name AS table_name, p.name AS column_name, p.\"notnull\" AS not_null, "
             "p.dflt_value IS NULL AS no_default, p.pk AS pk "
             "FROM sqlite_master AS m JOIN pragma_table_info(m.name) AS p "
             "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")) {
      const bool must_fill = row.integer("not_null").value_or(0) != 0 && row.integer("no_default").value_or(0) != 0 &&
                             row.integer("pk").value_or(0) == 0;
      tables[*row.text("table_name")][*row.text("column_name")] = must_fill;
    }
    return tables;
  }

  // The tables of a database made by this engine's schema script.
  static const TableColumns& engine_tables() {
    static const TableColumns tables = [] {
      base::OpenOptions options;
      options.wal = false;
      options.reuse = false;
      auto db = base::Connection::open(":memory:", options);
      init_db(db);
      return table_columns(db);
    }();
    return tables;
  }

  TempFile copy_;
};

// The member that owns entry `name`: the longest prefix equal to it or
// followed in it by "/".
std::optional<std::string> owner_of(const std::string& name, const std::vector<std::string>& prefixes) {
  std::optional<std::string> best;
  for (const auto& prefix : prefixes) {
    bool owns = name == prefix || (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                                   name[prefix.size()] == '/');
    if (owns && (!best || prefix.size() > best->size())) best = prefix;
  }
  return best;
}

// `root` joined with `relative` when it is a plain relative path that stays
// inside `root` (links included).
std::optional<fs::path> contained(const fs::path& root, const std::string& relative) {
  auto destination = base::safe_member_path(root, relative);
  if (!destination || !base::is_within(root, *destination)) return std::nullopt;
  // A name longer than the file system allows cannot be written anywhere.
  for (const auto& part : fs::path(relative))
    if (part.native().size() > NAME_MAX) return std::nullopt;
  return destination;
}

bool project_id_taken(const std::string& id) {
  std::error_code ec;
  // Any entry takes the name, a link to nowhere too: the import would write
  // through it.
  if (fs::symlink_status(PROJECTS_DIR() / id, ec).type() != fs::file_type::not_found) return true;
  return projects::project_exists(id);
}

// The tables holding a project's own rows, each with the column that names
// the project: the project's row first (the others refer to it), its derived
// assets, view settings, latest render state, archived renders and takes,
// what its renders recorded, its music links and its copy-review revisions.
constexpr std::pair<const char*, const char*> kProjectRowTables[] = {
    {"projects", "id"},
    {"media_assets", "owner_project_id"},
    {"project_timeline_prefs", "project_id"},
    {"render_state", "project_id"},
    {"render_history", "project_id"},
    {"scene_render_history", "project_id"},
    {"effect_render_history", "project_id"},
    {"pip_render_history", "project_id"},
    {"audio_render_history", "project_id"},
    {"capture_markers", "project_id"},
    {"timeline_revisions", "project_id"},
    {"generated_audio_provenance", "project_id"},
    {"render_artifact_provenance", "project_id"},
    {"timing_residuals", "project_id"},
    {"music_track_projects", "project_id"},
    {"copy_naturalization_revisions", "project_id"},
};

// A project made since the backup: its rows in the live database, table by
// table, read before the restore replaces that database.
struct KeptProject {
  std::string id;
  std::vector<std::pair<std::string, std::vector<base::Row>>> rows;
};

std::string kept_warning(const std::string& id, const std::string& why) {
  return "Project " + id + " could not be kept in the list (" + why +
         "); its folder and the pre-restore backup still hold it.";
}

// An id as a warning shows it: control characters escaped, a long one cut.
std::string shown_id(const std::string& id) {
  constexpr std::size_t kShown = 60;
  const bool cut = id.size() > kShown;
  std::string text = base::dumps(nlohmann::json(base::utf8_replace_invalid(cut ? id.substr(0, kShown) : id)));
  if (cut) text.insert(text.size() - 1, "\u2026");
  return text;
}

// The projects the live database holds and `restored` does not, with their
// rows. One that cannot be read, or whose id can name no project folder (a
// row planted in the database), is named in `warnings` and left out.
std::vector<KeptProject> projects_made_since(const std::set<std::string>& restored,
                                             std::vector<std::string>& warnings) {
  std::vector<KeptProject> out;
  auto db = _get_conn();
  for (const auto& row : db.query("SELECT id FROM projects ORDER BY id")) {
    KeptProject kept{row.text("id").value_or(""), {}};
    if (restored.count(kept.id)) continue;
    if (!projects::is_usable_project_id(kept.id) || kept.id.size() > base::kMaxStoredNameBytes) {
      warnings.push_back("Project row " + shown_id(kept.id) +
                         " was left out of the restored list: its id cannot name a project folder.");
      continue;
    }
    try {
      for (const auto& [table, column] : kProjectRowTables) {
        // Names come from the fixed list above, never from outside.
        kept.rows.emplace_back(table, db.query(std::string("SELECT * FROM ") + table + " WHERE \"" + column +
                                                   "\" = ?",
                                               {kept.id}));
      }
      out.push_back(std::move(kept));
    } catch (const std::exception& e) {
      warnings.push_back(kept_warning(kept.id, e.what()));
    }
  }
  return out;
}

base::SqlParam sql_param(const base::SqlValue& value) {
  return std::visit(
      [](const auto& v) -> base::SqlParam {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return nullptr;
        } else {
          return v;
        }
      },
      value);
}

// Writes the rows of `made_since` back into the restored database, each
// project in one transaction, as they were: the project keeps its id,
// render status, takes and archived renders, whose files the restore left in
// place. Only columns the restored tables know are written.
void keep_projects(const std::vector<KeptProject>& made_since, std::vector<std::string>& warnings) {
  auto db = _get_conn();
  std::map<std::string, std::set<std::string>> known;
  for (const auto& [table, unused] : kProjectRowTables) {
    for (const auto& row : db.query("SELECT name FROM pragma_table_info(?)", {std::string(table)}))
      known[table].insert(row.text("name").value_or(""));
  }
  for (const auto& kept : made_since) {
    // Still there when the projects live in a database other than the one restored.
    if (db.query_one("SELECT 1 FROM projects WHERE id = ?", {kept.id})) continue;
    try {
      base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
        for (const auto& [table, rows] : kept.rows) {
          for (const auto& row : rows) {
            std::string columns, marks;
            base::SqlParams params;
            for (std::size_t i = 0; i < row.size(); ++i) {
              const std::string& column = row.columns()[i];
              if (!known[table].count(column)) continue;
              columns += (columns.empty() ? "\"" : ", \"") + column + "\"";
              marks += marks.empty() ? "?" : ", ?";
              params.push_back(sql_param(row.at(i)));
            }
            c.execute("INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")", params);
          }
        }
      });
    } catch (const std::exception& e) {
      warnings.push_back(kept_warning(kept.id, e.what()));
    }
  }
}

// What the engine holds in memory of the tables a restore replaced is read
// again: otherwise the next save of the batch queue would write the old list
// over the restored one, and old render states would hide the restored rows.
void reload_restored_state(queue_runtime::QueueRuntime& queue, render_runtime::Runtime& renders) {
  queue.reload();
  renders.reload_from_tables();
}

}  // namespace

fs::path BACKUPS_DIR() { return pellowin_core::APP_DATA_DIR() / "backups"; }

BackupInfo create_backup(const std::string& scope) {
  if (std::find(SCOPES.begin(), SCOPES.end(), scope) == SCOPES.end()) {
    throw BackupValueError("Unknown backup scope: '" + scope + "'");
  }
  return write_config_archive(scope + "-");
}

std::vector<BackupInfo> list_backups() {
  std::vector<BackupInfo> backups;
  std::error_code ec;
  if (!fs::is_directory(BACKUPS_DIR(), ec)) return backups;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(BACKUPS_DIR(), ec)) {
    std::string name = entry.path().filename().string();
    // A name starting with "." is an archive still being written.
    if (name.empty() || name[0] == '.' || !ends_with(name, ".tar.gz")) continue;
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    ordered_json manifest;
    try {
      manifest = read_manifest(file);
    } catch (const std::exception&) {
      continue;
    }
    BackupInfo info;
    info.name = file.filename().string();
    info.scope = text_of(manifest, "scope", "unknown");
    info.created_at = text_of(manifest, "created_at", "");
    info.size_bytes = static_cast<int64_t>(fs::file_size(file, ec));
    info.total_files = number_of(manifest, "total_files");
    info.total_bytes = number_of(manifest, "total_bytes");
    backups.push_back(std::move(info));
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const BackupInfo& a, const BackupInfo& b) { return a.created_at > b.created_at; });
  return backups;
}

namespace {

// What an archive that libarchive cannot read answers, `what` being "Backup
// 'x'" or "Import archive 'x'".
BackupValueError unreadable_archive(const std::string& what) {
  return BackupValueError(what + " cannot be read: it is damaged, truncated or not a .tar.gz archive.");
}

// Where a restore writes an archive entry of the projects member.
struct OverlayTarget {
  std::optional<fs::path> destination;  // nullopt: the entry is not written
  std::optional<fs::path> link;         // the link below the projects folder that kept it out
};

// The first entry of `destination` below `root` (the destination itself
// included) that is a symbolic link: a restore never writes through one,
// whether it leads out of the data folder or into another project.
std::optional<fs::path> link_below(const fs::path& root, const fs::path& destination) {
  fs::path at = root;
  for (const auto& part : destination.lexically_relative(root)) {
    at /= part;
    std::error_code ec;
    const auto status = fs::symlink_status(at, ec);
    if (ec || status.type() == fs::file_type::not_found) return std::nullopt;
    if (status.type() == fs::file_type::symlink) return at;
  }
  return std::nullopt;
}

OverlayTarget overlay_target(const std::string& entry, const std::vector<std::string>& prefixes) {
  if (entry == MANIFEST_NAME) return {};
  auto owner = owner_of(entry, prefixes);
  if (!owner || *owner == kDbPrefix || entry.size() <= owner->size()) return {};
  const std::string relative = entry.substr(owner->size() + 1);
  const fs::path root = PROJECTS_DIR();
  if (auto plain = base::safe_member_path(root, relative)) {
    if (auto link = link_below(root, *plain)) return {std::nullopt, link};
  }
  return {contained(root, relative), std::nullopt};
}

// The files a restore left out because a link stood in their way, one
// warning per link.
class LinksLeftOut {
 public:
  void add(const fs::path& link) {
    for (auto& [at, count] : links_)
      if (at == link) return void(++count);
    links_.emplace_back(link, 1);
  }
  void say(std::vector<std::string>& warnings) const {
    for (const auto& [at, count] : links_) {
      warnings.push_back("Not restored: " + std::to_string(count) + (count == 1 ? " file" : " files") + " under " +
                         at.lexically_relative(PROJECTS_DIR()).generic_string() +
                         " in the projects folder, which is a link; a restore never writes through a link.");
    }
  }

 private:
  std::vector<std::pair<fs::path, int64_t>> links_;
};

constexpr uintmax_t kMiB = 1024 * 1024;

// Bytes rounded up to whole 4 KiB blocks, as a file takes them on disk.
uintmax_t on_disk(uintmax_t bytes) { return (bytes + 4095) / 4096 * 4096; }

uintmax_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return 0;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The nearest existing folder at or above `folder`: one on the same disk.
fs::path existing_at_or_above(fs::path folder) {
  std::error_code ec;
  while (!folder.empty() && !fs::exists(folder, ec) && folder != folder.root_path()) folder = folder.parent_path();
  return folder;
}

// Space a restore will take in one folder, at its peak.
struct SpaceNeed {
  fs::path folder;
  uintmax_t bytes = 0;
};

// The snapshot before a restore: the live database copied into the backups
// folder, then an archive of it and the projects folder. gzip cannot be
// counted on to shrink media, so the archive is reckoned at the files' own
// sizes with their tar headers and padding.
SpaceNeed snapshot_need() {
  constexpr uintmax_t kPerFile = 3 * 512;
  uintmax_t database = 0, archived = 64 * 1024;
  std::error_code ec;
  if (fs::is_regular_file(DB_PATH(), ec)) {
    database = file_size_or_zero(DB_PATH()) + file_size_or_zero(DB_PATH().string() + "-wal");
    archived += database + kPerFile;
  }
  if (fs::is_directory(PROJECTS_DIR(), ec)) {
    std::vector<fs::path> links_out;
    for (const auto& file : folder_files(PROJECTS_DIR(), links_out)) archived += file_size_or_zero(file.source) + kPerFile;
  }
  // gzip's stored blocks add a few bytes in every 64 KiB.
  archived += archived / 1000;
  return {BACKUPS_DIR(), on_disk(database) + on_disk(archived)};
}

// The archived database: its checked copy beside the live one, then the
// online backup into the live file, whose log takes every page once more
// before the file grows to the restored size.
SpaceNeed database_need(int64_t archived_size) {
  const uintmax_t restored = on_disk(static_cast<uintmax_t>(std::max<int64_t>(archived_size, 0)));
  const uintmax_t live = on_disk(file_size_or_zero(DB_PATH()));
  return {DB_PATH().parent_path(), 2 * restored + (restored > live ? restored - live : 0)};
}

// The projects member: each file written beside the one it replaces, then
// renamed over it. The peak is every file's growth, plus the largest file
// while the one it replaces is still there.
SpaceNeed overlay_need(const std::vector<ArchivedFile>& files, const std::vector<std::string>& prefixes) {
  uintmax_t growth = 0, beside = 0;
  for (const auto& file : files) {
    const auto target = overlay_target(file.name, prefixes);
    if (!target.destination) continue;
    const uintmax_t written = on_disk(static_cast<uintmax_t>(std::max<int64_t>(file.size, 0)));
    const uintmax_t replaced = on_disk(file_size_or_zero(*target.destination));
    if (written > replaced) growth += written - replaced;
    if (replaced > 0) beside = std::max(beside, std::min(written, replaced));
  }
  return {PROJECTS_DIR(), growth + beside};
}

// Refuses a restore of `name` that would run out of space part-way, before
// anything is written: needs on one disk are added up. Throws
// base::DiskFullError naming the folder, the space needed and the space left.
void check_restore_space(const std::string& name, const std::vector<SpaceNeed>& needs) {
  struct Disk {
    fs::path folder, probe;
    uintmax_t bytes = 0;
  };
  std::map<dev_t, Disk> disks;
  for (const auto& need : needs) {
    const fs::path probe = existing_at_or_above(need.folder);
    struct stat st {};
    if (need.bytes == 0 || ::stat(probe.c_str(), &st) != 0) continue;
    auto [it, added] = disks.try_emplace(st.st_dev, Disk{need.folder, probe, 0});
    it->second.bytes += need.bytes;
  }
  for (const auto& [device, disk] : disks) {
    std::error_code ec;
    const auto space = fs::space(disk.probe, ec);
    if (ec || space.available >= disk.bytes) continue;
    throw base::DiskFullError("Not enough disk space to restore " + name + ": it needs about " +
                              std::to_string((disk.bytes + kMiB - 1) / kMiB) + " MB in " + disk.folder.string() +
                              " and " + std::to_string(space.available / kMiB) +
                              " MB are free there. Nothing was restored. Free some disk space there and try again.");
  }
}

// A restore that ran out of space after its snapshot: what it wrote stays,
// and the snapshot is the way back.
base::DiskFullError partly_restored(const std::string& name, const fs::path& folder,
                                    const models::RestoreResult& done, bool database_left) {
  const std::string snapshot = " The state before it is kept as " + done.pre_restore_snapshot.value_or("") +
                               "; restore that backup to go back.";
  const std::string full = base::disk_full_text(folder, "restore " + name + " again");
  if (done.restored_files == 0 && database_left) return base::DiskFullError(full + " Nothing was restored." + snapshot);
  return base::DiskFullError(full + " The restore was partly applied: " + std::to_string(done.restored_files) +
                             (done.restored_files == 1 ? " file was" : " files were") + " restored" +
                             (database_left ? " and the database was not." : ".") + snapshot);
}

models::RestoreResult restore_from_archive(const std::string& name, const fs::path& archive,
                                           queue_runtime::QueueRuntime& queue, render_runtime::Runtime& renders) {
  std::vector<ArchivedFile> files;
  const ordered_json manifest = read_manifest(archive, &files);
  const std::string scope = text_of(manifest, "scope", "unknown");
  if (scope == "project") throw BackupValueError("Backup '" + name + "' is a project export; import it instead.");
  // Only a configuration backup has a snapshot to go back to: any other
  // scope, or none, is refused before anything is touched.
  if (scope != "config") {
    const bool named = manifest.contains("scope") && manifest["scope"].is_string();
    throw BackupValueError("Backup '" + name + "' " +
                           (named ? "has the scope '" + scope + "'" : std::string("names no scope")) +
                           "; only configuration backups (scope \"config\") can be restored.");
  }

  // Only today's live targets are written; the manifest says which of them
  // the archive holds, never where they are.
  std::vector<std::string> prefixes;
  if (auto it = manifest.find("members"); it != manifest.end() && it->is_array()) {
    for (const auto& member : *it) {
      std::string prefix = member.is_object() ? text_of(member, "prefix", "") : "";
      if ((prefix == kDbPrefix || prefix == kProjectsPrefix) &&
          std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) {
        prefixes.push_back(prefix);
      }
    }
  }
  const auto database_file = std::find_if(files.begin(), files.end(),
                                          [](const ArchivedFile& f) { return f.name == kDbPrefix; });
  const bool with_database =
      std::find(prefixes.begin(), prefixes.end(), kDbPrefix) != prefixes.end() && database_file != files.end();
  if (renders.is_render_active())
    throw BackupBusyError("A render or the batch queue is running; stop it before restoring a backup.");

  std::vector<SpaceNeed> needs = {snapshot_need(), overlay_need(files, prefixes)};
  if (with_database) needs.push_back(database_need(database_file->size));
  check_restore_space(name, needs);

  // The first database member is extracted and checked before anything is
  // written; our archives put it first, so this reads little of the archive.
  std::optional<StagedDatabase> database;
  if (with_database) {
    ArchiveIn in(archive);
    while (auto* entry = in.next()) {
      if (is_regular(entry) && entry_name(entry) == kDbPrefix) {
        database.emplace(in, name);
        break;
      }
    }
  }

  models::RestoreResult result;
  result.name = name;
  result.scope = scope;
  result.pre_restore_snapshot = write_config_archive("pre-restore-config-").name;

  LinksLeftOut links;
  ArchiveIn in(archive);
  while (auto* entry = in.next()) {
    if (!is_regular(entry)) continue;
    const auto target = overlay_target(entry_name(entry), prefixes);
    if (target.link) links.add(*target.link);
    if (!target.destination) continue;
    try {
      in.extract_to(*target.destination, entry_perm(entry));
    } catch (const std::exception& e) {
      if (!base::is_disk_full(e)) throw;
      throw partly_restored(name, target.destination->parent_path(), result, database.has_value());
    }
    ++result.restored_files;
  }
  std::vector<std::string> kept_warnings;
  std::vector<KeptProject> made_since;
  if (database) {
    made_since = projects_made_since(database->project_ids(), kept_warnings);
    try {
      database->apply();
    } catch (const std::exception& e) {
      if (!base::is_disk_full(e)) throw;
      throw partly_restored(name, DB_PATH().parent_path(), result, true);
    }
    ++result.restored_files;
    // Before the engine reads the restored tables again, so their render
    // states come back with them.
    keep_projects(made_since, kept_warnings);
  }
  reload_restored_state(queue, renders);

  auto db = get_db();
  result.warnings = pellowin_core::settings_doctor(pellowin_core::load_settings(db), PROJECTS_DIR());
  links.say(result.warnings);
  result.warnings.insert(result.warnings.end(), kept_warnings.begin(), kept_warnings.end());
  return result;
}

}  // namespace

models::RestoreResult restore_backup(const std::string& name, queue_runtime::QueueRuntime& queue,
                                     render_runtime::Runtime& renders) {
  const fs::path archive = checked_backup(name);
  try {
    return restore_from_archive(name, archive, queue, renders);
  } catch (const BackupArchiveError&) {
    // The manifest is the last member: reading up to it meets the damage
    // before anything is written.
    throw unreadable_archive("Backup '" + name + "'");
  }
}

void delete_backup(const std::string& name) {
  const fs::path archive = checked_backup(name);
  fs::remove(archive);
}

fs::path export_dir() {
  try {
    auto db = get_db();
    init_db(db);
    const auto settings = pellowin_core::load_settings(db);
    const auto& value = pellowin_core::get_setting(settings, "backup.export_dir");
    if (value.is_string() && !value.get<std::string>().empty()) {
      fs::path folder = base::env::expand_user(value.get<std::string>());
      std::error_code ec;
      if (fs::is_directory(folder, ec)) return folder;
    }
  } catch (const std::exception&) {
    // Settings that cannot be read count as unset.
  }
  return BACKUPS_DIR();
}

BackupInfo export_project(const std::string& project_id) {
  projects::load_project(project_id);
  std::error_code ec;
  auto folder = base::safe_join(PROJECTS_DIR(), project_id);
  if (!folder || !fs::is_directory(*folder, ec)) throw BackupNotFoundError("Project not found: " + project_id);
  const std::string payload = manifest_text(projects::export_project_payload(project_id));
  const std::string base_name = "project/" + project_id;
  return write_archive(
      export_dir(), "project-" + project_id + "-", "project",
      [&](ArchiveOut& out, const fs::path&) {
        std::vector<Member> members;
        std::error_code ignored;
        if (fs::is_directory(*folder / "assets", ignored)) {
          members.push_back(add_folder(out, base_name + "/assets", *folder / "assets"));
        }
        const std::string payload_name = base_name + "/" + PROJECT_EXPORT_NAME;
        out.add_bytes(payload_name, payload);
        members.push_back({payload_name, "sqlite:projects/" + project_id, false, 1, static_cast<int64_t>(payload.size())});
        return members;
      },
      project_id);
}

fs::path resolve_import_source(const std::string& source) {
  if (base::trim(source).empty())
    throw BackupValueError("Choose a project export archive to import: the source is empty.");
  fs::path path = base::env::expand_user(source);
  std::error_code ec;
  if (path.is_relative()) {
    fs::path found;
    for (const fs::path& folder : {export_dir(), BACKUPS_DIR()}) {
      if (fs::exists(folder / path, ec)) {
        found = folder / path;
        break;
      }
    }
    path = found.empty() ? fs::absolute(path, ec) : found;
  }
  if (!fs::exists(path, ec)) throw BackupNotFoundError("Import archive not found: " + source);
  if (fs::is_directory(path, ec))
    throw BackupValueError("Import source '" + source + "' is a folder; choose a project export archive (.tar.gz).");
  return path;
}

namespace {

// Whether `relative` (a path below the exported project) is an asset file an
// export writes: under "assets", with none of the names a render recreates.
// Anything else (render outputs, "work" and "renders" folders, take
// histories) would be served or reused as if this engine had made it.
bool is_exported_asset(const std::string& relative) {
  constexpr std::string_view kAssets = "assets/";
  return relative.size() > kAssets.size() && relative.compare(0, kAssets.size(), kAssets) == 0 &&
         !is_excluded(fs::path(relative));
}

// The members an import left out, grouped by what they are: a folder by its
// first name ("work/"), a file by its path; then the second copies of a
// name. Said in the answer and the log.
class MembersLeftOut {
 public:
  void add(const std::string& relative) {
    const auto slash = relative.find('/');
    const bool asset = relative.compare(0, 7, "assets/") == 0;
    const std::string group = slash == std::string::npos || asset ? relative : relative.substr(0, slash + 1);
    for (auto& [name, count] : groups_)
      if (name == group) return void(++count);
    groups_.emplace_back(group, 1);
  }

  void add_second_copy(const std::string& relative) { second_copies_.push_back(relative); }

  void say(const std::string& project_id, std::vector<std::string>& warnings) const {
    constexpr std::size_t kNamed = 20;
    int64_t unnamed = 0;
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      const auto& [name, count] = groups_[i];
      if (i >= kNamed) {
        unnamed += count;
        continue;
      }
      const std::string counted =
          name.back() == '/' ? " (" + std::to_string(count) + (count == 1 ? " file)" : " files)") : "";
      add_warning(project_id, "Not imported: '" + name + "'" + counted + kWhy, warnings);
    }
    if (unnamed > 0)
      add_warning(project_id, "Not imported: " + std::to_string(unnamed) + " more files" + kWhy, warnings);
    for (const auto& name : second_copies_)
      add_warning(project_id, "Not imported: a second copy of '" + name + "'; the archive's first copy was kept.",
                  warnings);
  }

 private:
  static constexpr const char* kWhy =
      "; an import takes only project_data.json and the asset files that a project export holds.";

  static void add_warning(const std::string& project_id, std::string text, std::vector<std::string>& warnings) {
    base::log::get("server.backup")->warn("Import of project {}: {}", project_id, text);
    warnings.push_back(std::move(text));
  }

  std::vector<std::pair<std::string, int64_t>> groups_;
  std::vector<std::string> second_copies_;
};

// What an import does with each archive member, decided alike when the
// archive is checked and when it is written.
class ImportMembers {
 public:
  enum class Kind { skip, payload, write, left_out, second_copy };
  struct Decision {
    Kind kind = Kind::skip;
    std::string relative;  // below the project folder, cleaned
    fs::path destination;  // for Kind::write
  };

  ImportMembers(const std::string& exported_id, fs::path project_folder)
      : prefix_("project/" + exported_id + "/"), folder_(std::move(project_folder)) {}

  Decision decide(const std::string& name) {
    if (name == MANIFEST_NAME) return {};
    if (name.compare(0, prefix_.size(), prefix_) != 0) return {Kind::left_out, base::clean_path_parts(name), {}};
    const std::string raw = name.substr(prefix_.size());
    if (raw == PROJECT_EXPORT_NAME) return {Kind::payload, raw, {}};
    const std::string relative = base::clean_path_parts(raw);
    auto destination = is_exported_asset(relative) ? contained(folder_, relative) : std::nullopt;
    if (!destination) return {Kind::left_out, relative, {}};
    if (!written_.insert(relative).second) return {Kind::second_copy, relative, {}};
    return {Kind::write, relative, *destination};
  }

  // Refuses, before anything is written, an archive that holds one name both
  // as a file and as a folder of files: one would have to replace the other.
  void require_no_file_folder_clash() const {
    for (const auto& relative : written_) {
      for (auto slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        const std::string folder = relative.substr(0, slash);
        if (written_.count(folder))
          throw BackupValueError("Project export holds '" + folder + "' both as a file and as the folder of '" +
                                 relative + "'; nothing was imported.");
      }
    }
  }

 private:
  std::string prefix_;
  fs::path folder_;
  std::set<std::string> written_;
};

// The folder of a new project, made here and removed with everything in it
// unless the import that made it succeeds.
class NewProjectFolder {
 public:
  explicit NewProjectFolder(fs::path path) : path_(std::move(path)) {}
  ~NewProjectFolder() {
    if (kept_) return;
    try {
      base::remove_tree(path_);
    } catch (const std::exception& e) {
      base::log::get("server.backup")->warn("Could not remove the folder of a failed import: {}", e.what());
    }
  }
  NewProjectFolder(const NewProjectFolder&) = delete;
  NewProjectFolder& operator=(const NewProjectFolder&) = delete;
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// A new project id for `exported_id`, its folder made: the exported id when
// that is free, else one with "-imp" and four random hex digits. The folder
// is made exclusively, so two imports at once never share one.
std::string claim_project_folder(const std::string& exported_id) {
  fs::create_directories(PROJECTS_DIR());
  std::string id = exported_id;
  while (project_id_taken(id) || !fs::create_directory(PROJECTS_DIR() / id))
    id = exported_id + "-imp" + base::random_hex(4);
  return id;
}

models::ImportProjectResult import_from_archive(const fs::path& archive) {
  std::vector<ArchivedFile> files;
  const ordered_json manifest = read_manifest(archive, &files);
  if (text_of(manifest, "scope", "") != "project") throw BackupValueError("Not a project export archive");
  const std::string exported_id = text_of(manifest, "project_id", "");
  if (exported_id.empty()) throw BackupValueError("Project export is missing project_id");
  if (!projects::is_usable_project_id(exported_id)) {
    throw BackupValueError("Project export has an invalid project_id: '" + exported_id + "'");
  }
  if (exported_id.size() > base::kMaxStoredNameBytes) {
    throw BackupValueError("Project export has an invalid project_id: longer than " +
                           std::to_string(base::kMaxStoredNameBytes) + " bytes");
  }

  const std::string target_id = claim_project_folder(exported_id);
  const fs::path project_folder = PROJECTS_DIR() / target_id;
  NewProjectFolder made(project_folder);
  {
    ImportMembers checked(exported_id, project_folder);
    for (const auto& file : files) checked.decide(file.name);
    checked.require_no_file_folder_clash();
  }

  models::ImportProjectResult result;
  result.project_id = target_id;
  if (target_id != exported_id) result.renamed_from = exported_id;

  std::optional<nlohmann::json> payload;
  MembersLeftOut left_out;
  ImportMembers members(exported_id, project_folder);
  ArchiveIn in(archive);
  while (auto* entry = in.next()) {
    if (!is_regular(entry)) continue;
    const auto decision = members.decide(entry_name(entry));
    switch (decision.kind) {
      case ImportMembers::Kind::skip:
        break;
      case ImportMembers::Kind::payload:
        payload = nlohmann::json(parse_json_member(in.read_all(kMaxJsonMember)));
        break;
      case ImportMembers::Kind::left_out:
        left_out.add(decision.relative);
        break;
      case ImportMembers::Kind::second_copy:
        left_out.add_second_copy(decision.relative);
        break;
      case ImportMembers::Kind::write:
        in.extract_to(decision.destination, entry_perm(entry));
        ++result.restored_files;
        break;
    }
  }
  if (!payload) throw BackupValueError(std::string("Project export is missing ") + PROJECT_EXPORT_NAME);
  left_out.say(target_id, result.warnings);
  if (payload->is_object()) {
    auto meta = payload->find("meta");
    if (meta != payload->end() && meta->is_object()) (*meta)["id"] = target_id;
  }
  // Scripts that arrive in an archive are never taken over, media is read
  // only from the project's own assets, and no capture opens a local file;
  // the answer says what was not kept.
  const auto script_warnings = projects::import_script_warnings(*payload);
  result.warnings.insert(result.warnings.end(), script_warnings.begin(), script_warnings.end());
  const auto media_warnings = media_references::keep_own_media(*payload, project_folder / "assets");
  result.warnings.insert(result.warnings.end(), media_warnings.begin(), media_warnings.end());
  const auto capture_warnings = media_references::clear_local_captures(*payload);
  result.warnings.insert(result.warnings.end(), capture_warnings.begin(), capture_warnings.end());
  projects::import_project_payload(*payload, target_id);
  made.keep();
  return result;
}

}  // namespace

models::ImportProjectResult import_project(const std::string& source) {
  const fs::path archive = resolve_import_source(source);
  try {
    return import_from_archive(archive);
  } catch (const BackupArchiveError&) {
    // As for a restore: the damage is met before anything is written.
    throw unreadable_archive("Import archive '" + source + "'");
  }
}

nlohmann::json info_to_dict(const BackupInfo& info) { return base::dump(info); }

}  // namespace server::backup
