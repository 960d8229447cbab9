/*
 * Implements the owner classes over the SQLite C API: binding parameters, stepping, checked column
 * reads, and opening, executing and preparing on a connection. Each failing call turns its result
 * code into an Error through error_message, which prefers the connection's recorded message to the
 * code's generic text. Statement and Connection take ownership of a raw handle right after SQLite
 * returns it, so every early return releases it.
 */
#include "store/sqlite.hpp"

#include <charconv>

namespace quarvel::sqlite {

std::string error_message(sqlite3* db, int rc) {
  // A connection keeps the message of its last failure; where there is no
  // connection, or it recorded none, the code's generic text stands in.
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) {
    return sqlite3_errmsg(db);
  }
  return sqlite3_errstr(rc);
}

namespace {

// Returns an unexpected value that converts to any Status or Result, so callers can return it
// directly.
std::unexpected<Error> failure(sqlite3* db, int rc) {
  return fail(error_message(db, rc));
}

}  // namespace

// ---- Statement ----

Status Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT: SQLite copies the text, so the caller's buffer need
  // not outlive the statement.
  int rc = sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
  // The connection is taken from the statement itself, so the message is the one recorded by the
  // connection the statement was prepared on.
  if (rc != SQLITE_OK) return failure(sqlite3_db_handle(stmt_.get()), rc);
  return {};
}

Status Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) return failure(sqlite3_db_handle(stmt_.get()), rc);
  return {};
}

Status Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_.get(), index);
  if (rc != SQLITE_OK) return failure(sqlite3_db_handle(stmt_.get()), rc);
  return {};
}

// Any code other than ROW or DONE is a failure, including SQLITE_BUSY once the busy timeout has
// run out.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return failure(sqlite3_db_handle(stmt_.get()), rc);
}

// Rows produced along the way are stepped over unread.
Status Statement::run() {
  for (;;) {
    Result<bool> row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

bool Statement::is_null(int col) const {
  return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL;
}

// The name can be null, and then only the index appears, e.g. "column 3: NULL where text is
// expected".
Error Statement::column_error(int col, std::string_view what) const {
  const char* name = sqlite3_column_name(stmt_.get(), col);
  std::string msg = "column " + std::to_string(col);
  if (name != nullptr) {
    msg += " (";
    msg += name;
    msg += ")";
  }
  msg += ": ";
  msg += what;
  return Error{500, std::move(msg)};
}

// The index is checked first, then NULL is refused; any other stored type is handed back in
// SQLite's text form.
Result<std::string> Statement::read_text(int col) const {
  if (col < 0 || col >= column_count()) {
    return std::unexpected(column_error(col, "no such column"));
  }
  if (is_null(col)) {
    return std::unexpected(column_error(col, "NULL where text is expected"));
  }
  return text(col);
}

Result<std::int64_t> Statement::read_int64(int col) const {
  if (col < 0 || col >= column_count()) {
    return std::unexpected(column_error(col, "no such column"));
  }
  // Only a stored INTEGER is returned directly; NULL is refused and every other type falls through
  // to text parsing.
  switch (sqlite3_column_type(stmt_.get(), col)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt_.get(), col);
    case SQLITE_NULL:
      return std::unexpected(
          column_error(col, "NULL where an integer is expected"));
    default: {
      // Text (or a real) that is an integer as written still reads.
      std::string s = text(col);
      std::int64_t v = 0;
      // from_chars takes an optional minus sign but no leading space or plus sign, and reports out
      // of range beyond int64; "42" gives 42, while "42abc" stops at the "a", fails the end check
      // and yields "\"42abc\" is not an integer".
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec != std::errc{} || end != s.data() + s.size()) {
        return std::unexpected(
            column_error(col, "\"" + s + "\" is not an integer"));
      }
      return v;
    }
  }
}

// sqlite3_column_text is called before sqlite3_column_bytes so the count is that of the text form;
// using the length keeps text with embedded NUL bytes whole.
std::string Statement::text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_.get(), col);
  if (p == nullptr) return {};
  int n = sqlite3_column_bytes(stmt_.get(), col);
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(n));
}

// No type check: NULL gives 0 and SQLite converts other types itself.
std::int64_t Statement::int64(int col) const {
  return sqlite3_column_int64(stmt_.get(), col);
}

// ---- Connection ----

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite may hand back a handle even on failure; it must be closed too.
  Connection conn(raw);
  // failure() reads the message from raw before conn is destroyed on return, which closes the
  // handle.
  if (rc != SQLITE_OK) return failure(raw, rc);
  // An OK code with no handle is reported with the out-of-memory text.
  if (raw == nullptr) return failure(nullptr, SQLITE_NOMEM);
  return conn;
}

Status Connection::exec(const std::string& script) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_.get(), script.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  // sqlite3_exec's own message is preferred; it is copied before sqlite3_free releases it, and
  // freeing a null pointer does nothing.
  std::string msg = err != nullptr ? err : error_message(db_.get(), rc);
  sqlite3_free(err);
  return fail(std::move(msg));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // Only the first statement is compiled; no tail pointer is asked for, so anything after it is
  // ignored.
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(),
                              static_cast<int>(sql.size()), &raw, nullptr);
  // Owned at once so a statement is finalized on every return below.
  Statement stmt(raw);
  if (rc != SQLITE_OK) return failure(db_.get(), rc);
  // Empty or comment-only SQL prepares with SQLITE_OK but yields no statement.
  if (raw == nullptr) return fail("empty SQL statement");
  return stmt;
}

// Applies to every statement run later on this connection.
Status Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_.get(), milliseconds);
  if (rc != SQLITE_OK) return failure(db_.get(), rc);
  return {};
}

}  // namespace quarvel::sqlite
