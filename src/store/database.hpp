#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace quarvel {

// The panel's database handle: a small pool of connections to one SQLite
// file, safe for concurrent use from any number of threads. Each operation
// borrows a connection, so readers run beside a writer (in WAL mode) and a
// writer that meets a lock waits up to the busy timeout.
//
// Every connection is opened with the sqlite::kOpenFlags, foreign keys on
// ("PRAGMA foreign_keys=ON") and a busy timeout of kBusyTimeoutMs. One
// connection is opened by open(); more are opened on demand up to
// max_connections and kept for reuse. When all are lent out, a borrower
// waits for one to come back.
//
// Other modules (the config table, the sync engine's table) share one
// Database and run their own statements on borrowed connections.
class Database {
 public:
  static constexpr int kBusyTimeoutMs = 5000;
  static constexpr std::size_t kDefaultMaxConnections = 8;

  // A borrowed connection; returns it to the pool when destroyed. Move-only.
  // The Database must outlive every Lease, and statements prepared on the
  // connection must be destroyed before the Lease. A connection left inside an
  // explicit transaction is rolled back on return; one that cannot be rolled
  // back is closed instead of being reused.
  class Lease {
   public:
    Lease(Lease&& o) noexcept
        : db_(std::exchange(o.db_, nullptr)), conn_(std::move(o.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    sqlite::Connection& operator*() const { return *conn_; }
    sqlite::Connection* operator->() const { return conn_.get(); }

   private:
    friend class Database;
    Lease(Database* db, std::unique_ptr<sqlite::Connection> conn)
        : db_(db), conn_(std::move(conn)) {}
    Database* db_;
    std::unique_ptr<sqlite::Connection> conn_;
  };

  // Opens the first connection to `path` (the file is created when
  // missing; its directory must exist). Failure: SQLite's message.
  [[nodiscard]] static Result<std::unique_ptr<Database>> open(
      std::string path, std::size_t max_connections = kDefaultMaxConnections);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Borrows a connection, waiting while all are lent out. Fails when a new
  // connection cannot be opened (SQLite's message) or after close()
  // ("database is closed").
  [[nodiscard]] Result<Lease> acquire();

  // Runs fn(sqlite::Connection&) on a borrowed connection and returns what
  // it returns. fn must return a Status or Result<T>; a failure to borrow
  // is returned in that type.
  template <class F>
  auto with_connection(F&& fn)
      -> std::invoke_result_t<F&, sqlite::Connection&> {
    Result<Lease> lease = acquire();
    if (!lease) return std::unexpected(lease.error());
    return std::forward<F>(fn)(**lease);
  }

  // Closes the idle connections and refuses further borrowing; connections
  // still lent out are closed when they come back. Safe to call twice.
  Status close();

  const std::string& path() const { return path_; }

 private:
  Database(std::string path, std::size_t max_connections)
      : path_(std::move(path)), max_(max_connections) {}
  [[nodiscard]] Result<std::unique_ptr<sqlite::Connection>> connect() const;
  void give_back(std::unique_ptr<sqlite::Connection> conn);

  const std::string path_;
  const std::size_t max_;

  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<sqlite::Connection>> idle_;  // guarded by mu_
  std::size_t open_count_ = 0;  // idle + lent out + being opened; mu_
  bool closed_ = false;         // guarded by mu_
};

}  // namespace quarvel
