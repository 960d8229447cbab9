#include "store/database.hpp"

namespace quarvel {

Result<std::unique_ptr<Database>> Database::open(std::string path,
                                                 std::size_t max_connections) {
  std::unique_ptr<Database> db(new Database(
      std::move(path), max_connections == 0 ? 1 : max_connections));
  Result<std::unique_ptr<sqlite::Connection>> first = db->connect();
  if (!first) return std::unexpected(first.error());
  db->idle_.push_back(std::move(*first));
  db->open_count_ = 1;
  return db;
}

Database::~Database() { (void)close(); }

Result<std::unique_ptr<sqlite::Connection>> Database::connect() const {
  Result<sqlite::Connection> conn = sqlite::Connection::open(path_);
  if (!conn) return std::unexpected(conn.error());
  if (Status st = conn->set_busy_timeout(kBusyTimeoutMs); !st) {
    return std::unexpected(st.error());
  }
  if (Status st = conn->exec("PRAGMA foreign_keys=ON"); !st) {
    return std::unexpected(st.error());
  }
  return std::make_unique<sqlite::Connection>(std::move(*conn));
}

Result<Database::Lease> Database::acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return fail("database is closed");
    if (!idle_.empty()) {
      std::unique_ptr<sqlite::Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    if (open_count_ < max_) break;
    returned_.wait(lock);
  }
  // Open outside the lock: it touches the file and may take a while. The
  // slot is counted first so no other borrower overshoots the limit.
  ++open_count_;
  lock.unlock();
  Result<std::unique_ptr<sqlite::Connection>> conn = connect();
  if (!conn) {
    lock.lock();
    --open_count_;
    returned_.notify_one();  // the slot is free again
    return std::unexpected(conn.error());
  }
  return Lease(this, std::move(*conn));
}

Database::Lease::~Lease() {
  if (db_ != nullptr && conn_) db_->give_back(std::move(conn_));
}

void Database::give_back(std::unique_ptr<sqlite::Connection> conn) {
  // A borrower that failed between BEGIN and COMMIT must not hand its open
  // transaction to the next one.
  if (conn->in_transaction() && !conn->exec("ROLLBACK")) conn.reset();
  std::lock_guard lock(mu_);
  if (closed_ || !conn) {
    --open_count_;
    conn.reset();  // sqlite3_close_v2
  } else {
    idle_.push_back(std::move(conn));
  }
  returned_.notify_one();
}

Status Database::close() {
  std::vector<std::unique_ptr<sqlite::Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_count_ -= idle.size();
  }
  returned_.notify_all();  // waiting borrowers now fail
  // sqlite3_close_v2 never fails for a valid handle: statements still
  // unfinalized only delay the release until they are finalized.
  idle.clear();
  return {};
}

}  // namespace quarvel
