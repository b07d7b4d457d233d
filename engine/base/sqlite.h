#pragma once
// SQLite connections. One connection per operation, owned by one thread at a
// time; every value reaches SQL as a bound parameter, never as pasted text.
// Rows are copied out of the statement and read by column name.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"

struct sqlite3;

namespace base {

// A failed SQLite call. `code` is SQLite's primary result code (SQLITE_BUSY,
// SQLITE_CONSTRAINT, ...); the type name follows the family's database errors:
// "IntegrityError" for constraint failures, "OperationalError" otherwise.
class SqliteError : public Error {
 public:
  SqliteError(int code, int extended_code, const std::string& message);
  int code() const noexcept { return code_; }
  int extended_code() const noexcept { return extended_code_; }
  bool is_busy() const noexcept;        // the lock wait ran out ("database is locked")
  bool is_constraint() const noexcept;  // a key, NOT NULL, CHECK or foreign-key refusal
  const char* type_name() const noexcept override;

 private:
  int code_;
  int extended_code_;
};

// One stored value: NULL, INTEGER, REAL or TEXT (a BLOB reads as its bytes).
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;

// A value to bind. Converts implicitly from the usual C++ types; an empty
// std::optional or nullptr binds NULL, bool binds 0 or 1.
class SqlParam {
 public:
  SqlParam(std::nullptr_t) {}
  SqlParam(std::nullopt_t) {}
  SqlParam(bool v) : value_(int64_t{v ? 1 : 0}) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  SqlParam(T v) : value_(static_cast<int64_t>(v)) {}
  SqlParam(double v) : value_(v) {}
  SqlParam(const char* v) : value_(std::string(v)) {}
  SqlParam(std::string v) : value_(std::move(v)) {}
  SqlParam(std::string_view v) : value_(std::string(v)) {}
  template <typename T>
  SqlParam(const std::optional<T>& v) {
    if (v) value_ = SqlParam(*v).value_;
  }
  const SqlValue& value() const { return value_; }

 private:
  SqlValue value_;
};

using SqlParams = std::vector<SqlParam>;

// One result row, detached from its statement.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values);

  // The value of column `name` (or at `index`). Throws std::out_of_range when
  // the row has no such column.
  const SqlValue& value(std::string_view name) const;
  const SqlValue& at(size_t index) const;
  bool has(std::string_view name) const;
  bool is_null(std::string_view name) const;

  // Typed reads: nullopt for NULL. Integers and reals convert into each other
  // (a real truncates towards zero); text() gives a number's decimal form.
  // Reading text as a number throws SqliteError.
  std::optional<std::string> text(std::string_view name) const;
  std::optional<int64_t> integer(std::string_view name) const;
  std::optional<double> real(std::string_view name) const;
  std::optional<bool> boolean(std::string_view name) const;
  // A TEXT column holding a JSON document, parsed; nullopt for NULL. Throws
  // nlohmann::json::parse_error when the text is not JSON.
  std::optional<nlohmann::json> json(std::string_view name) const;

  // The row as an object {column: null | int | float | text}.
  nlohmann::json to_json() const;

  const std::vector<std::string>& columns() const { return *names_; }
  size_t size() const { return values_.size(); }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<SqlValue> values_;
};

struct OpenOptions {
  // How long a statement waits for a lock held by another connection.
  std::chrono::milliseconds busy_timeout{5000};
  bool wal = true;           // "PRAGMA journal_mode=WAL"
  bool foreign_keys = true;  // "PRAGMA foreign_keys=ON"
  // Take an idle connection to the same file from this process's pool when
  // there is one, instead of opening (and parsing the schema) again.
  bool reuse = true;
};

// An open connection in autocommit mode: every statement commits on its own
// unless a transaction (Tx) is open. The destructor rolls back a transaction
// left open and closes the connection, or, for a reusable one, parks it idle
// in the process's pool; nothing of one user's work carries over to the next.
class Connection {
 public:
  // Opens `path`, creating the file when absent (not its folder), and applies
  // `options` (the pragmas run on a reused connection too). A pooled
  // connection is reused only while `path` still names the same file.
  // Throws SqliteError when the file cannot be opened or set up.
  static Connection open(const std::filesystem::path& path, const OpenOptions& options = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without parameters. Only for SQL that is
  // entirely our own text (the schema script, pragmas, DDL built from our
  // constants). Throws SqliteError.
  void exec_script(const std::string& sql);

  // Runs one statement with `params` bound to its "?" placeholders in order;
  // result rows are dropped. Returns the number of rows changed. Throws
  // SqliteError (SQLITE_BUSY once the lock wait has run out).
  int execute(std::string_view sql, const SqlParams& params = {});
  // Runs one statement and returns all its rows.
  std::vector<Row> query(std::string_view sql, const SqlParams& params = {});
  // The first row, or nullopt when there is none.
  std::optional<Row> query_one(std::string_view sql, const SqlParams& params = {});

  int64_t last_insert_rowid() const;
  // Rows changed by every statement run through this object since open().
  int64_t total_changes() const;
  // Whether a transaction is open (the connection is out of autocommit).
  bool in_transaction() const;
  void set_busy_timeout(std::chrono::milliseconds timeout);

  const std::filesystem::path& path() const { return path_; }
  sqlite3* handle() const { return db_; }

 private:
  Connection(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
  void apply(const OpenOptions& options);
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  std::string pool_key_;  // empty: never pooled
  uint64_t file_dev_ = 0, file_ino_ = 0;
  int64_t changes_base_ = 0;
};

// Closes every idle pooled connection (tests, shutdown).
void close_idle_connections();

// Copies the whole database of `source` over that of `destination` through
// SQLite's online backup, as one write: readers of `destination` see the old
// content or the new, and a source in WAL mode gives every committed change.
// Retries while either side is busy, for up to `wait`. Throws SqliteError.
void copy_database(Connection& source, Connection& destination,
                   std::chrono::milliseconds wait = std::chrono::seconds(60));

enum class TxMode {
  deferred,   // "BEGIN": the write lock is taken by the first write
  immediate,  // "BEGIN IMMEDIATE": the write lock is taken now (read-then-write work)
};

// An explicit transaction. The constructor runs BEGIN (or BEGIN IMMEDIATE);
// commit() runs COMMIT; leaving the scope without commit() (an exception or an
// early return) runs ROLLBACK.
class Tx {
 public:
  // Throws SqliteError when the transaction cannot start (busy after the wait,
  // or one already open on `db`). Never a discarded temporary: "Tx{db};"
  // would roll back at once and leave the writes after it uncommitted and
  // unguarded, so the compiler warns about it.
  [[nodiscard]] explicit Tx(Connection& db, TxMode mode = TxMode::deferred);
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  // Commits. On failure rolls back and throws SqliteError: a failed commit is
  // never silent.
  void commit();

 private:
  Connection& db_;
  bool done_ = false;
};

// Runs `work(db)` inside a transaction and commits when it returns; an
// exception rolls back and propagates. Returns what `work` returns.
template <typename Work>
auto with_tx(Connection& db, TxMode mode, Work&& work) {
  Tx tx(db, mode);
  if constexpr (std::is_void_v<decltype(work(db))>) {
    work(db);
    tx.commit();
  } else {
    auto result = work(db);
    tx.commit();
    return result;
  }
}

}  // namespace base
