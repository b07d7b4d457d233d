#include "base/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "base/json_text.h"

namespace base {
namespace {

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view context = {}) {
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!context.empty()) message = std::string(context) + ": " + message;
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  throw SqliteError(rc & 0xff, extended, message);
}

// A prepared statement, finalized on scope exit.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
    if (rc != SQLITE_OK) fail(db, rc);
    if (!stmt_) throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, "empty statement");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(const SqlParams& params) {
    int expected = sqlite3_bind_parameter_count(stmt_);
    if (expected != static_cast<int>(params.size()))
      throw SqliteError(SQLITE_RANGE, SQLITE_RANGE,
                        "statement takes " + std::to_string(expected) + " parameters, " +
                            std::to_string(params.size()) + " given");
    for (int i = 0; i < expected; ++i) bind_one(i + 1, params[i].value());
  }

  // True while a row is ready.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc);
  }

  std::shared_ptr<const std::vector<std::string>> column_names() const {
    auto names = std::make_shared<std::vector<std::string>>();
    int n = sqlite3_column_count(stmt_);
    names->reserve(n);
    for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(stmt_, i));
    return names;
  }

  std::vector<SqlValue> values() const {
    int n = sqlite3_column_count(stmt_);
    std::vector<SqlValue> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) out.push_back(column(i));
    return out;
  }

 private:
  void bind_one(int index, const SqlValue& v) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt_, index);
    } else if (auto* i = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, index, *i);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt_, index, *d);
    } else {
      const auto& s = std::get<std::string>(v);
      rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) fail(db_, rc);
  }

  SqlValue column(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER: return int64_t{sqlite3_column_int64(stmt_, i)};
      case SQLITE_FLOAT: return sqlite3_column_double(stmt_, i);
      case SQLITE_NULL: return std::monostate{};
      default: {
        const void* p = sqlite3_column_blob(stmt_, i);
        int size = sqlite3_column_bytes(stmt_, i);
        return std::string(static_cast<const char*>(p), p ? static_cast<size_t>(size) : 0);
      }
    }
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Idle connections of this process. A connection parses the whole schema
// before its first statement; reusing one spares that on every operation.
// Only connections outside any transaction are parked, each used by one
// caller at a time.
struct IdleConnection {
  std::string key;
  sqlite3* db;
  uint64_t dev, ino;
};

constexpr size_t kMaxIdle = 16;

std::mutex& pool_mutex() {
  static std::mutex m;
  return m;
}
// Never destroyed, so a connection closed during static destruction still
// finds it; the idle ones are closed at exit, which checkpoints their WAL.
std::deque<IdleConnection>& pool() {
  static auto* p = [] {
    std::atexit(close_idle_connections);
    return new std::deque<IdleConnection>();  // most recently parked first
  }();
  return *p;
}

std::optional<std::pair<uint64_t, uint64_t>> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

std::string pool_key(const std::filesystem::path& path, const OpenOptions& options) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string() + (options.wal ? "|wal" : "|") +
         (options.foreign_keys ? "|fk" : "|");
}

std::optional<IdleConnection> take_idle(const std::string& key) {
  std::lock_guard lock(pool_mutex());
  auto& p = pool();
  for (auto it = p.begin(); it != p.end(); ++it) {
    if (it->key != key) continue;
    IdleConnection found = *it;
    p.erase(it);
    return found;
  }
  return std::nullopt;
}

// A stored number as `T`: integers and reals convert into each other (a real
// truncates towards zero), NULL is nullopt and text is refused.
template <typename T>
std::optional<T> number_of(const SqlValue& v, std::string_view name) {
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<T>(*i);
  if (auto* d = std::get_if<double>(&v)) return static_cast<T>(*d);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  throw SqliteError(SQLITE_MISMATCH, SQLITE_MISMATCH, "column '" + std::string(name) + "' holds text, not a number");
}

size_t index_of(const std::vector<std::string>& names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  throw std::out_of_range("row has no column '" + std::string(name) + "'");
}

}  // namespace

// ---- SqliteError ----------------------------------------------------------

SqliteError::SqliteError(int code, int extended_code, const std::string& message)
    : Error(message), code_(code), extended_code_(extended_code) {}

bool SqliteError::is_busy() const noexcept { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }
bool SqliteError::is_constraint() const noexcept { return code_ == SQLITE_CONSTRAINT; }
const char* SqliteError::type_name() const noexcept {
  return is_constraint() ? "IntegrityError" : "OperationalError";
}

// ---- Row ------------------------------------------------------------------

Row::Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
    : names_(std::move(names)), values_(std::move(values)) {}

const SqlValue& Row::value(std::string_view name) const { return values_[index_of(*names_, name)]; }

const SqlValue& Row::at(size_t index) const { return values_.at(index); }

bool Row::has(std::string_view name) const {
  for (const auto& n : *names_)
    if (n == name) return true;
  return false;
}

bool Row::is_null(std::string_view name) const {
  return std::holds_alternative<std::monostate>(value(name));
}

std::optional<std::string> Row::text(std::string_view name) const {
  const SqlValue& v = value(name);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return float_repr(*d);
  return std::nullopt;
}

std::optional<int64_t> Row::integer(std::string_view name) const { return number_of<int64_t>(value(name), name); }

std::optional<double> Row::real(std::string_view name) const { return number_of<double>(value(name), name); }

std::optional<bool> Row::boolean(std::string_view name) const {
  auto i = integer(name);
  if (!i) return std::nullopt;
  return *i != 0;
}

std::optional<nlohmann::json> Row::json(std::string_view name) const {
  auto t = text(name);
  if (!t) return std::nullopt;
  return nlohmann::json::parse(*t);
}

nlohmann::json Row::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  for (size_t i = 0; i < values_.size(); ++i) {
    const SqlValue& v = values_[i];
    nlohmann::json& slot = out[(*names_)[i]];
    if (auto* n = std::get_if<int64_t>(&v)) slot = *n;
    else if (auto* d = std::get_if<double>(&v)) slot = *d;
    else if (auto* s = std::get_if<std::string>(&v)) slot = *s;
    else slot = nullptr;
  }
  return out;
}

// ---- Connection -----------------------------------------------------------

Connection Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  std::string key = options.reuse ? pool_key(path, options) : std::string();
  if (!key.empty()) {
    auto identity = file_identity(path);
    while (auto idle = take_idle(key)) {
      // The file may have been deleted or replaced since the connection was
      // parked; it would then write to a file nobody reads.
      if (!identity || identity->first != idle->dev || identity->second != idle->ino) {
        sqlite3_close_v2(idle->db);
        continue;
      }
      Connection conn(idle->db, path);
      conn.apply(options);  // a failure here closes it rather than parking it again
      conn.pool_key_ = key;
      conn.file_dev_ = idle->dev;
      conn.file_ino_ = idle->ino;
      return conn;
    }
  }
  // SQLite counts every allocation of every connection under one process-wide
  // mutex. A burst of requests opens many connections at once, each parsing
  // the whole schema, and they then take turns on that mutex: 400 auth checks
  // kept /health waiting two seconds. Nothing here reads those counts. The
  // setting only takes before SQLite initialises, hence the first open.
  static const bool uncounted = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
  (void)uncounted;
  sqlite3* raw = nullptr;
  // NOMUTEX: a connection is used by one thread at a time, so SQLite's own
  // per-connection mutex is pure cost.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection conn(raw, path);  // closes `raw` on every exit below
  if (rc != SQLITE_OK) fail(raw, rc, "cannot open database " + path.string());
  sqlite3_extended_result_codes(raw, 1);
  conn.apply(options);
  if (!key.empty()) {
    if (auto identity = file_identity(path)) {
      conn.pool_key_ = key;
      conn.file_dev_ = identity->first;
      conn.file_ino_ = identity->second;
    }
  }
  return conn;
}

void Connection::apply(const OpenOptions& options) {
  // The wait must be in place before the first pragma: switching a new file
  // to WAL needs a lock another process may hold.
  set_busy_timeout(options.busy_timeout);
  if (options.wal) query("PRAGMA journal_mode=WAL");
  if (options.foreign_keys) exec_script("PRAGMA foreign_keys=ON");
  changes_base_ = sqlite3_total_changes64(db_);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      pool_key_(std::move(other.pool_key_)),
      file_dev_(other.file_dev_),
      file_ino_(other.file_ino_),
      changes_base_(other.changes_base_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    pool_key_ = std::move(other.pool_key_);
    file_dev_ = other.file_dev_;
    file_ino_ = other.file_ino_;
    changes_base_ = other.changes_base_;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  sqlite3* db = std::exchange(db_, nullptr);
  if (!db) return;
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  bool reusable = !pool_key_.empty() && sqlite3_get_autocommit(db) != 0 && !sqlite3_next_stmt(db, nullptr);
  if (reusable) {
    std::optional<IdleConnection> evicted;
    {
      std::lock_guard lock(pool_mutex());
      auto& p = pool();
      p.push_front({pool_key_, db, file_dev_, file_ino_});
      if (p.size() > kMaxIdle) {
        evicted = p.back();
        p.pop_back();
      }
    }
    if (evicted) sqlite3_close_v2(evicted->db);
    return;
  }
  sqlite3_close_v2(db);
}

void copy_database(Connection& source, Connection& destination, std::chrono::milliseconds wait) {
  sqlite3_backup* backup = sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
  if (!backup) fail(destination.handle(), sqlite3_errcode(destination.handle()), "backup");
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int rc;
  for (;;) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_DONE) break;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    break;
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    // The step's code is the reason; the finish call only repeats it.
    throw SqliteError(rc, rc, std::string("backup: ") + sqlite3_errstr(rc));
  }
}

void close_idle_connections() {
  std::deque<IdleConnection> idle;
  {
    std::lock_guard lock(pool_mutex());
    idle.swap(pool());
  }
  for (auto& c : idle) sqlite3_close_v2(c.db);
}

void Connection::exec_script(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return;
  std::string message = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  throw SqliteError(rc & 0xff, sqlite3_extended_errcode(db_), message);
}

int Connection::execute(std::string_view sql, const SqlParams& params) {
  Statement stmt(db_, sql);
  stmt.bind(params);
  while (stmt.step()) {
  }
  return sqlite3_changes(db_);
}

std::vector<Row> Connection::query(std::string_view sql, const SqlParams& params) {
  Statement stmt(db_, sql);
  stmt.bind(params);
  std::vector<Row> rows;
  std::shared_ptr<const std::vector<std::string>> names;
  while (stmt.step()) {
    if (!names) names = stmt.column_names();
    rows.emplace_back(names, stmt.values());
  }
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, const SqlParams& params) {
  Statement stmt(db_, sql);
  stmt.bind(params);
  if (!stmt.step()) return std::nullopt;
  return Row(stmt.column_names(), stmt.values());
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_) - changes_base_; }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

// ---- Tx -------------------------------------------------------------------

Tx::Tx(Connection& db, TxMode mode) : db_(db) {
  db_.exec_script(mode == TxMode::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

void Tx::commit() {
  done_ = true;
  try {
    db_.exec_script("COMMIT");
  } catch (...) {
    // A failed COMMIT can leave the transaction open; never leave it so.
    if (db_.in_transaction()) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

Tx::~Tx() {
  // SQLite may already have rolled back on its own (for example after a full
  // disk); ROLLBACK then has nothing to do.
  if (!done_ && db_.in_transaction()) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace base
