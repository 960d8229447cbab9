#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

// A thin owner layer over the SQLite C API. Every failure carries SQLite's
// own message (sqlite3_errmsg, or sqlite3_errstr where no connection has
// one), with status 500; callers put their own context in front.
//
// Threads: a Connection and its Statements are used by one thread at a time
// (Database hands each connection to one borrower at a time).
namespace quarvel::sqlite {

// Read-write, created when missing, serialized threading mode. SQLite's
// unix VFS opens the database, journal, WAL and shm files with O_CLOEXEC,
// so programs the panel starts inherit none of them.
inline constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

// One prepared statement; finalized on destruction. Parameter indexes
// start at 1 (as in SQLite), column indexes at 0.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}

  [[nodiscard]] Status bind_text(int index, std::string_view value);
  [[nodiscard]] Status bind_int64(int index, std::int64_t value);
  [[nodiscard]] Status bind_null(int index);

  // Binds the values to parameters 1, 2, ... in order: texts (std::string,
  // std::string_view, const char*), integers, or nullptr for NULL. Stops
  // at the first failure.
  template <class... Args>
  [[nodiscard]] Status bind_all(const Args&... args) {
    int index = 0;
    Status st;
    ((st = st ? bind_one(++index, args) : st), ...);
    return st;
  }

  // Runs the statement one step: true when a row is ready to read, false
  // when it is done.
  [[nodiscard]] Result<bool> step();
  // Runs a statement that returns no rows (or whose rows don't matter) to
  // its end.
  [[nodiscard]] Status run();
  // Makes the statement ready to run again; bindings stay.
  void reset() { sqlite3_reset(stmt_.get()); }

  // Row readers, valid after step() answered true. The checked readers fail
  // on NULL and on a value that is not of the asked kind (an integer column
  // holding "abc"); integer text such as "42" reads as 42.
  int column_count() const { return sqlite3_column_count(stmt_.get()); }
  bool is_null(int col) const;
  [[nodiscard]] Result<std::string> read_text(int col) const;
  [[nodiscard]] Result<std::int64_t> read_int64(int col) const;
  // Unchecked readers: NULL gives "" or 0.
  std::string text(int col) const;
  std::int64_t int64(int col) const;

  sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  Status bind_one(int index, std::string_view v) { return bind_text(index, v); }
  Status bind_one(int index, const std::string& v) {
    return bind_text(index, v);
  }
  Status bind_one(int index, const char* v) { return bind_text(index, v); }
  Status bind_one(int index, std::int64_t v) { return bind_int64(index, v); }
  Status bind_one(int index, int v) { return bind_int64(index, v); }
  Status bind_one(int index, std::nullptr_t) { return bind_null(index); }
  Status bind_one(int index, bool) = delete;  // encode flags explicitly

  Error column_error(int col, std::string_view what) const;

  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// One database connection; closed with sqlite3_close_v2 on destruction.
class Connection {
 public:
  // Opens `path` with `flags`. A handle SQLite hands back on failure is
  // closed here.
  [[nodiscard]] static Result<Connection> open(const std::string& path,
                                               int flags = kOpenFlags);

  // Runs one or more ';'-separated statements; result rows are discarded.
  [[nodiscard]] Status exec(const std::string& script);
  // Prepares the first statement of `sql`. Empty SQL is a failure.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

  // Sets how long a statement that meets a lock retries before failing.
  [[nodiscard]] Status set_busy_timeout(int milliseconds);

  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const { return sqlite3_changes64(db_.get()); }
  // True inside an explicit transaction (BEGIN without COMMIT/ROLLBACK).
  bool in_transaction() const { return !sqlite3_get_autocommit(db_.get()); }

  sqlite3* get() const { return db_.get(); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, CloseDb> db_;
};

// SQLite's message for the last failure on `db` with result code `rc`.
std::string error_message(sqlite3* db, int rc);

}  // namespace quarvel::sqlite
