/*
 * Runs the SQLite wrapper against a real database file: opening, binding and reading values, error
 * kinds, transactions, locking and the reuse of handles. The fixture creates the file and its
 * table before each test, and each test then opens its own connections to that path. What those
 * connections share is the file and the pool that a closed connection's handle returns to. Several
 * tests therefore end a scope on purpose, since destruction is what rolls back an uncommitted Tx
 * or hands a connection back.
 */
#include "base/sqlite.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <stdexcept>
#include "support.h"

namespace fs = std::filesystem;
using base::Connection;
using base::SqliteError;
using base::Tx;
using base::TxMode;

namespace {

using e2e::TempDir;

// GoogleTest builds a new fixture object for each test, so each one gets its own folder and an
// empty table. Connections are locals of the test bodies and are gone before the folder member is
// destroyed.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path = dir.path() / "test.db";
    auto db = Connection::open(db_path);
    db.exec_script("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL, doc TEXT)");
  }
  // COUNT(*) gives one row with a non-null integer even for an empty table, so both dereferences
  // hold.
  int64_t count(Connection& db) { return *db.query_one("SELECT COUNT(*) AS n FROM t")->integer("n"); }

  TempDir dir;
  fs::path db_path;
};

TEST_F(SqliteTest, OpenAppliesWalForeignKeysAndLockWait) {
  auto db = Connection::open(db_path);
  // WAL mode is stored in the database file, but foreign key enforcement and the busy timeout
  // belong to a connection and have to be set on each open. The timeout is in milliseconds.
  EXPECT_EQ(db.query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
  EXPECT_EQ(db.query_one("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
  EXPECT_EQ(db.query_one("PRAGMA busy_timeout")->at(0), base::SqlValue(int64_t{5000}));
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(SqliteTest, OpenFailsForAMissingFolder) {
  // SQLite can create a missing file but not a missing folder.
  EXPECT_THROW(Connection::open(dir.path() / "absent" / "x.db"), SqliteError);
}

TEST_F(SqliteTest, BoundValuesRoundTripAndAreNeverSql) {
  auto db = Connection::open(db_path);
  // Spliced into the SQL, the quote and bracket would end the INSERT and start a second statement.
  // Bound as a value it stays text: the lookup by name finds it, and the final count of 3 shows
  // the table is still there.
  const std::string hostile = "x'); DROP TABLE t; --";
  // An empty optional is bound as NULL, like nullptr and std::nullopt in the inserts below.
  std::optional<double> no_score;
  EXPECT_EQ(db.execute("INSERT INTO t (id, name, score, doc) VALUES (?, ?, ?, ?)",
                       {1, hostile, no_score, R"({"a": [1, 2.5, "é"]})"}),
            1);
  db.execute("INSERT INTO t (id, name, score, doc) VALUES (?, ?, ?, ?)", {int64_t{2}, "b", 2.5, nullptr});
  db.execute("INSERT INTO t (id, name, score, doc) VALUES (?, ?, ?, ?)", {3, std::string_view("c"), true, std::nullopt});

  auto row = db.query_one("SELECT * FROM t WHERE name = ?", {hostile});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->integer("id"), 1);
  EXPECT_EQ(row->text("name"), hostile);
  EXPECT_TRUE(row->is_null("score"));
  EXPECT_EQ(row->real("score"), std::nullopt);
  EXPECT_EQ((*row->json("doc"))["a"][2], "é");

  auto rows = db.query("SELECT id, score, doc FROM t WHERE id >= ? ORDER BY id", {2});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].real("score"), 2.5);
  // The getters convert between numbers and text: the stored 2.5 reads as "2.5" and, cut to an
  // integer, as 2. The bool stored in the next row's REAL column reads back as true.
  EXPECT_EQ(rows[0].text("score"), "2.5");
  EXPECT_EQ(rows[0].integer("score"), 2);
  EXPECT_EQ(rows[1].boolean("score"), true);
  EXPECT_EQ(rows[1].json("doc"), std::nullopt);
  EXPECT_EQ(rows[0].to_json(), (nlohmann::json{{"id", 2}, {"score", 2.5}, {"doc", nullptr}}));
  EXPECT_EQ(rows[0].columns(), (std::vector<std::string>{"id", "score", "doc"}));
  EXPECT_EQ(count(db), 3);
}

TEST_F(SqliteTest, ReadingMistakesAreErrors) {
  auto db = Connection::open(db_path);
  db.execute("INSERT INTO t (id, name, doc) VALUES (1, 'a', 'not json')");
  auto row = *db.query_one("SELECT * FROM t");
  // Three kinds of mistake stay apart: a column the row lacks, a value that cannot be read as the
  // wanted type, and text that is not JSON.
  EXPECT_THROW(row.value("missing"), std::out_of_range);
  EXPECT_THROW(row.integer("name"), SqliteError);
  EXPECT_THROW(row.json("doc"), nlohmann::json::parse_error);
  // Finding no row is an empty result, not an error.
  EXPECT_FALSE(db.query_one("SELECT * FROM t WHERE id = ?", {42}));
  EXPECT_THROW(db.execute("INSERT INTO t (id, name) VALUES (?, ?)", {1}), SqliteError);
  EXPECT_THROW(db.execute("SELEKT 1"), SqliteError);
}

TEST_F(SqliteTest, ConstraintFailuresAreIntegrityErrors) {
  auto db = Connection::open(db_path);
  try {
    db.execute("INSERT INTO t (id, name) VALUES (1, NULL)");
    FAIL() << "NOT NULL was not enforced";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.is_constraint());
    EXPECT_STREQ(e.type_name(), "IntegrityError");
  }
}

TEST_F(SqliteTest, TxCommitsOnlyWhenTold) {
  auto db = Connection::open(db_path);
  {
    Tx tx(db);
    db.execute("INSERT INTO t (id, name) VALUES (1, 'kept')");
    EXPECT_TRUE(db.in_transaction());
    tx.commit();
  }
  {
    // Leaves the scope without a commit, so the destructor rolls row 2 back.
    Tx tx(db, TxMode::immediate);
    db.execute("INSERT INTO t (id, name) VALUES (2, 'early return')");
  }
  // The callback's exception undoes row 3 and still reaches the caller with its own type.
  EXPECT_THROW(base::with_tx(db, TxMode::deferred,
                             [](Connection& c) {
                               c.execute("INSERT INTO t (id, name) VALUES (3, 'thrown')");
                               throw std::runtime_error("boom");
                             }),
               std::runtime_error);
  EXPECT_EQ(base::with_tx(db, TxMode::immediate,
                          [](Connection& c) { return c.execute("INSERT INTO t (id, name) VALUES (4, 'ok')"); }),
            1);
  EXPECT_FALSE(db.in_transaction());
  // A second connection sees only committed data, so rows 1 and 4 are what really reached the
  // database.
  auto other = Connection::open(db_path);
  auto ids = other.query("SELECT id FROM t ORDER BY id");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].integer("id"), 1);
  EXPECT_EQ(ids[1].integer("id"), 4);
}

TEST_F(SqliteTest, ImmediateTxHoldsTheWriteLockAndWaitsRunOut) {
  auto holder = Connection::open(db_path);
  // An immediate transaction takes the write lock at its start, before any statement writes.
  Tx held(holder, TxMode::immediate);

  auto db = Connection::open(db_path);
  // Shortened from the 5000 ms set on open, because the two blocked attempts below each wait the
  // timeout out.
  db.set_busy_timeout(std::chrono::milliseconds(50));
  // Readers go on under WAL while the writer holds its lock.
  EXPECT_EQ(count(db), 0);
  try {
    db.execute("INSERT INTO t (id, name) VALUES (1, 'blocked')");
    FAIL() << "the write lock was not held";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.is_busy());
    EXPECT_STREQ(e.type_name(), "OperationalError");
    EXPECT_NE(std::string(e.what()).find("database is locked"), std::string::npos);
  }
  // The lock is asked for in the constructor, so the failure comes from there and no Tx object
  // exists afterwards.
  EXPECT_THROW(Tx waiting(db, TxMode::immediate), SqliteError);
  held.commit();
  Tx now(db, TxMode::immediate);
  db.execute("INSERT INTO t (id, name) VALUES (1, 'after')");
  now.commit();
  EXPECT_EQ(count(db), 1);
}

// Reused connections must look exactly like fresh ones to their next user.
TEST_F(SqliteTest, ReusedConnectionCarriesNothingOver) {
  // Outlives its connection and is used only to compare addresses.
  sqlite3* handle = nullptr;
  {
    auto db = Connection::open(db_path);
    handle = db.handle();
    db.execute("INSERT INTO t (id, name) VALUES (1, 'a')");
    db.exec_script("PRAGMA foreign_keys=OFF");
    db.set_busy_timeout(std::chrono::milliseconds(1));
    db.exec_script("BEGIN");
    db.execute("INSERT INTO t (id, name) VALUES (2, 'left open')");
  }
  auto db = Connection::open(db_path);
  EXPECT_EQ(db.handle(), handle);  // the pool did hand it back
  EXPECT_FALSE(db.in_transaction());
  // SQLite counts changes over the whole life of a handle, so a reused one must be reported from a
  // new starting point.
  EXPECT_EQ(db.total_changes(), 0);
  EXPECT_EQ(db.query_one("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
  EXPECT_EQ(db.query_one("PRAGMA busy_timeout")->at(0), base::SqlValue(int64_t{5000}));
  EXPECT_EQ(count(db), 1);  // the unfinished insert was rolled back
}

TEST_F(SqliteTest, ReplacedFileIsNeverServedByAnOldConnection) {
  { auto db = Connection::open(db_path); }
  // On POSIX systems a handle left open on a deleted file still reads the old content, so a pooled
  // one would go on showing table t. The -wal and -shm files go too, so that the new database does
  // not meet the old log.
  fs::remove(db_path);
  fs::remove(fs::path(db_path.string() + "-wal"));
  fs::remove(fs::path(db_path.string() + "-shm"));
  auto db = Connection::open(db_path);
  db.exec_script("CREATE TABLE fresh (x)");
  auto again = Connection::open(db_path);
  EXPECT_TRUE(again.query_one("SELECT 1 FROM sqlite_master WHERE name = 'fresh'"));
  EXPECT_FALSE(again.query_one("SELECT 1 FROM sqlite_master WHERE name = 't'"));
}

TEST_F(SqliteTest, MovedConnectionStaysUsable) {
  auto first = Connection::open(db_path);
  Connection second = std::move(first);
  second.execute("INSERT INTO t (id, name) VALUES (1, 'a')");
  EXPECT_EQ(second.total_changes(), 1);
  EXPECT_EQ(second.last_insert_rowid(), 1);
  EXPECT_EQ(second.path(), db_path);
}

}  // namespace
