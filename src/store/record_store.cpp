/*
 * Keeps client config records in one SQLite table. open() prepares the directory, opens the shared
 * Database, switches it to WAL and runs migrate(), which creates the table and adds the columns
 * older tables lack; only then are the other operations used. Writes bind a ClientConfig's fields
 * through insert_row or run_statement on a borrowed connection, and every read decodes rows with
 * scan_config. The column list macro, the schema, the bind order in insert_row and the read order
 * in scan_config all follow one table order, so a new column must go into each of them at the same
 * place.
 */
#include "store/record_store.hpp"

#include <filesystem>
#include <limits>

#include "base/directories.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kTable = "client_configs";

// Runs on every open; IF NOT EXISTS makes it do nothing to an existing table, so a column added
// here must also appear in kLateColumns to reach older databases.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS client_configs (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  service_name TEXT NOT NULL UNIQUE,
  config_path TEXT NOT NULL,
  script_path TEXT NOT NULL DEFAULT '',
  unit_path TEXT NOT NULL,
  local_host TEXT NOT NULL,
  local_port INTEGER NOT NULL,
  remote_host TEXT NOT NULL,
  remote_port INTEGER NOT NULL,
  protocol TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  mode TEXT NOT NULL DEFAULT 'port_forward',
  interface_name TEXT NOT NULL DEFAULT '',
  mtu INTEGER NOT NULL DEFAULT 0,
  dns_resolver_ip TEXT NOT NULL DEFAULT '',
  dns_resolver_auto INTEGER NOT NULL DEFAULT 1,
  probe_targets TEXT NOT NULL DEFAULT '',
  settings_json TEXT NOT NULL,
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_client_configs_local_port ON client_configs(local_port);
CREATE INDEX IF NOT EXISTS idx_client_configs_remote_port ON client_configs(remote_port);
CREATE INDEX IF NOT EXISTS idx_client_configs_type ON client_configs(type);
)sql";

// Columns a table made by an older release lacks, in the order they are
// added, with the statement that adds each.
struct LateColumn {
  const char* name;
  const char* add;
};
// Every NOT NULL column here carries a DEFAULT, which SQLite requires when adding such a column to
// a table that may already hold rows; existing rows take that default.
constexpr LateColumn kLateColumns[] = {
    {"mode",
     "ALTER TABLE client_configs ADD COLUMN mode TEXT NOT NULL DEFAULT "
     "'port_forward'"},
    {"interface_name",
     "ALTER TABLE client_configs ADD COLUMN interface_name TEXT NOT NULL "
     "DEFAULT ''"},
    {"mtu",
     "ALTER TABLE client_configs ADD COLUMN mtu INTEGER NOT NULL DEFAULT 0"},
    {"dns_resolver_ip",
     "ALTER TABLE client_configs ADD COLUMN dns_resolver_ip TEXT NOT NULL "
     "DEFAULT ''"},
    {"dns_resolver_auto",
     "ALTER TABLE client_configs ADD COLUMN dns_resolver_auto INTEGER NOT "
     "NULL DEFAULT 1"},
    {"probe_targets",
     "ALTER TABLE client_configs ADD COLUMN probe_targets TEXT NOT NULL "
     "DEFAULT ''"},
};

// The 23 column names in table order, shared by the insert and select statements so the bind
// positions in insert_row and the read positions in scan_config line up; it is undefined below so
// it stays local to this file.
#define QUARVEL_CONFIG_COLUMNS                                            \
  "id, name, type, service_name, config_path, script_path, unit_path, "   \
  "local_host, local_port, remote_host, remote_port, protocol, enabled, " \
  "mode, interface_name, mtu, dns_resolver_ip, dns_resolver_auto, "       \
  "probe_targets, settings_json, created_by, created_at, updated_at"

// 23 placeholders, one per name in QUARVEL_CONFIG_COLUMNS, bound in that order.
constexpr std::string_view kInsert =
    "INSERT INTO client_configs (" QUARVEL_CONFIG_COLUMNS
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?)";
// The port check and the insert in one statement: SQLite runs it under its
// write lock, so two creates for one port cannot both pass the check.
constexpr std::string_view kInsertIfPortFree =
    "INSERT INTO client_configs (" QUARVEL_CONFIG_COLUMNS
    ") SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM client_configs WHERE local_port = ?)";
// Takes 16 values: the 15 changeable columns in SET order, then the id last for the WHERE clause.
constexpr std::string_view kUpdate =
    "UPDATE client_configs SET name = ?, local_host = ?, local_port = ?, "
    "remote_host = ?, remote_port = ?, protocol = ?, enabled = ?, mode = ?, "
    "interface_name = ?, mtu = ?, dns_resolver_ip = ?, dns_resolver_auto = ?, "
    "probe_targets = ?, settings_json = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kDelete = "DELETE FROM client_configs WHERE id = ?";
constexpr std::string_view kGet =
    "SELECT " QUARVEL_CONFIG_COLUMNS " FROM client_configs WHERE id = ?";
// Sorts on created_at as stored text, the output of format_rfc3339, not on parsed times.
constexpr std::string_view kList = "SELECT " QUARVEL_CONFIG_COLUMNS
                                   " FROM client_configs ORDER BY created_at "
                                   "DESC";

#undef QUARVEL_CONFIG_COLUMNS

// Statement::bind_one deletes its bool overload, so flags become 1/0 here before binding.
int flag(bool b) { return b ? 1 : 0; }

// Goes through read_int64, so integer text is accepted too, then narrows only when the value fits
// an int; e.g. 3000000000 in local_port exceeds 2147483647 and fails as "column 8 (local_port):
// 3000000000 is out of range" instead of wrapping.
Result<int> read_int(const sqlite::Statement& row, int col) {
  Result<std::int64_t> v = row.read_int64(col);
  if (!v) return std::unexpected(v.error());
  if (*v < std::numeric_limits<int>::min() ||
      *v > std::numeric_limits<int>::max()) {
    return fail("column " + std::to_string(col) + " (" +
                sqlite3_column_name(row.get(), col) +
                "): " + std::to_string(*v) + " is out of range");
  }
  return static_cast<int>(*v);
}

// The one decoder of a row of the 23 columns in table order. A value that
// cannot be read fails the whole row (the caller adds "scan config: ").
Result<ClientConfig> scan_config(const sqlite::Statement& row) {
  ClientConfig c;
  int col = 0;
  // Holds the first failure; each reader lambda returns at once when it is set, so later columns
  // are skipped and the first bad column's error is the one reported.
  std::optional<Error> error;
  auto text = [&](std::string& out) {
    if (error) return;
    Result<std::string> v = row.read_text(col++);
    if (v)
      out = std::move(*v);
    else
      error = v.error();
  };
  auto integer = [&](int& out) {
    if (error) return;
    Result<int> v = read_int(row, col++);
    if (v)
      out = *v;
    else
      error = v.error();
  };
  // The flags are compared as stored, so any integer (not only 0/1) reads.
  auto flag_value = [&](std::int64_t& out) {
    if (error) return;
    Result<std::int64_t> v = row.read_int64(col++);
    if (v)
      out = *v;
    else
      error = v.error();
  };
  // A time that does not parse gives the zero Timestamp; only a failure to read the text itself
  // fails the row.
  auto time = [&](Timestamp& out) {
    std::string s;
    text(s);
    out = parse_rfc3339(s).value_or(Timestamp{});
  };
  // The flags go into 64-bit temporaries and become bools only after every column has read
  // cleanly.
  std::int64_t enabled = 0;
  std::int64_t dns_resolver_auto = 0;
  text(c.id);
  text(c.name);
  text(c.type);
  text(c.service_name);
  text(c.config_path);
  text(c.script_path);
  text(c.unit_path);
  text(c.local_host);
  integer(c.local_port);
  text(c.remote_host);
  integer(c.remote_port);
  text(c.protocol);
  flag_value(enabled);
  text(c.mode);
  text(c.interface_name);
  integer(c.mtu);
  text(c.dns_resolver_ip);
  flag_value(dns_resolver_auto);
  text(c.probe_targets);
  text(c.settings_json);
  text(c.created_by);
  time(c.created_at);
  time(c.updated_at);
  if (error) return std::unexpected(*error);
  // The two flags decode differently: a stored 2 gives enabled false (not exactly 1) but
  // dns_resolver_auto true (not 0).
  c.enabled = enabled == 1;
  c.dns_resolver_auto = dns_resolver_auto != 0;
  c.mode = normalize_mode(c.mode);
  return c;
}

// Prepares `sql`, binds `args` in order and runs it to its end.
template <class... Args>
Status run_statement(sqlite::Connection& conn, std::string_view sql,
                     const Args&... args) {
  Result<sqlite::Statement> stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (Status st = stmt->bind_all(args...); !st) return st;
  return stmt->run();
}

// Binds all columns of `c` in table order, then `extra`; true when a row
// went in. Error: "insert config: ...".
template <class... Extra>
Result<bool> insert_row(Database& db, std::string_view sql, const ClientConfig& c,
                        const Extra&... extra) {
  // The derived strings are made before borrowing a connection and outlive the lambda that binds
  // them.
  const std::string mode = normalize_mode(c.mode);
  const std::string created_at = format_rfc3339(c.created_at);
  const std::string updated_at = format_rfc3339(c.updated_at);
  // One connection serves both the insert and changes(), because changes() counts only the last
  // statement run on that same connection.
  Result<bool> inserted = db.with_connection([&](sqlite::Connection& conn) -> Result<bool> {
    Status st = run_statement(
        conn, sql, c.id, c.name, c.type, c.service_name, c.config_path, c.script_path,
        c.unit_path, c.local_host, c.local_port, c.remote_host, c.remote_port, c.protocol,
        flag(c.enabled), mode, c.interface_name, c.mtu, c.dns_resolver_ip,
        flag(c.dns_resolver_auto), c.probe_targets, c.settings_json, c.created_by,
        created_at, updated_at, extra...);
    if (!st) return std::unexpected(st.error());
    // A plain INSERT that succeeds changes one row; with kInsertIfPortFree the SELECT yields no
    // row when the port is taken, so changes() is 0 and the answer is false. The `extra` values
    // fill the placeholders after the 23 columns.
    return conn.changes() == 1;
  });
  // Failures to borrow and statement failures both get this context.
  if (!inserted) return wrap("insert config", inserted.error());
  return *inserted;
}

}  // namespace

Result<std::unique_ptr<RecordStore>> RecordStore::open(
    const std::string& path) {
  // A bare file name such as "panel.db" has an empty parent, so no directory is made and the
  // relative path is opened as given.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    if (Status st = make_directories(dir, 0750); !st) {
      return wrap("create db directory", st.error());
    }
  }

  Result<std::unique_ptr<Database>> db = Database::open(path);
  if (!db) return wrap("open sqlite", db.error());
  // The constructor is private, so plain `new` is used rather than std::make_unique.
  std::unique_ptr<RecordStore> store(new RecordStore(std::move(*db)));

  // WAL mode persists in the database file, so setting it through one borrowed connection also
  // holds for the connections the pool opens later.
  Status wal = store->db_->with_connection([](sqlite::Connection& conn) {
    return conn.exec("PRAGMA journal_mode=WAL;");
  });
  if (!wal) return wrap("set wal mode", wal.error());

  // migrate() puts its own context on every error, so it is passed on unchanged.
  if (Status st = store->migrate(); !st) return std::unexpected(st.error());
  return store;
}

Status RecordStore::migrate() {
  // Each step borrows and returns a connection by itself with no enclosing transaction; columns
  // added before a failure stay added and are skipped by the next run's check.
  Status created = db_->with_connection(
      [](sqlite::Connection& conn) { return conn.exec(std::string(kSchema)); });
  if (!created) return wrap("run migrations", created.error());

  // Each column is checked before its ALTER, so migrating an up-to-date table adds nothing and
  // reopening does not hit a duplicate-column error.
  for (const LateColumn& column : kLateColumns) {
    Result<bool> exists = column_exists(kTable, column.name);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) continue;
    Status added = db_->with_connection(
        [&](sqlite::Connection& conn) { return conn.exec(column.add); });
    if (!added) {
      return wrap("add client_configs." + std::string(column.name),
                  added.error());
    }
  }
  return {};
}

// The lease is held until return; the statement is declared after it, so it is destroyed first, as
// a Lease requires.
Result<bool> RecordStore::column_exists(std::string_view table,
                                        std::string_view column) {
  // PRAGMA arguments cannot be bound as parameters; the table name is one
  // of this file's constants, never outside text.
  const std::string context = "table_info(" + std::string(table) + ")";
  Result<Database::Lease> conn = db_->acquire();
  if (!conn) return wrap("pragma " + context, conn.error());
  Result<sqlite::Statement> stmt = (*conn)->prepare("PRAGMA " + context);
  if (!stmt) return wrap("pragma " + context, stmt.error());
  // Walks table_info one row per column; reaching the end without a match answers false.
  for (;;) {
    Result<bool> row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    // Row: cid, name, type, notnull, dflt_value, pk; only the name matters.
    Result<std::string> name = stmt->read_text(1);
    if (!name) return wrap("scan " + context, name.error());
    if (*name == column) return true;
  }
}

// The inserted flag is dropped: a plain INSERT either adds its row or fails.
Status RecordStore::create(const ClientConfig& c) {
  Result<bool> inserted = insert_row(*db_, kInsert, c);
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

Result<bool> RecordStore::create_if_port_free(const ClientConfig& c) {
  // The extra port fills the `local_port = ?` placeholder in the NOT EXISTS subquery, the 24th
  // parameter.
  return insert_row(*db_, kInsertIfPortFree, c, c.local_port);
}

// An unknown id matches no row; run() still reaches its end, so that counts as success.
Status RecordStore::update(const ClientConfig& c) {
  const std::string mode = normalize_mode(c.mode);
  const std::string updated_at = format_rfc3339(c.updated_at);
  Status st = db_->with_connection([&](sqlite::Connection& conn) {
    return run_statement(conn, kUpdate, c.name, c.local_host, c.local_port,
                         c.remote_host, c.remote_port, c.protocol,
                         flag(c.enabled), mode, c.interface_name, c.mtu,
                         c.dns_resolver_ip, flag(c.dns_resolver_auto),
                         c.probe_targets, c.settings_json, updated_at, c.id);
  });
  if (!st) return wrap("update config", st.error());
  return {};
}

// No row count is checked, so deleting a missing id succeeds.
Status RecordStore::remove(std::string_view id) {
  Status st = db_->with_connection([&](sqlite::Connection& conn) {
    return run_statement(conn, kDelete, id);
  });
  if (!st) return wrap("delete config", st.error());
  return {};
}

// Prepare, bind and step failures come back through the same Result, so they are reported under
// "scan config" too.
Result<ClientConfig> RecordStore::get(std::string_view id) {
  Result<ClientConfig> c = db_->with_connection(
      [&](sqlite::Connection& conn) -> Result<ClientConfig> {
        Result<sqlite::Statement> stmt = conn.prepare(kGet);
        if (!stmt) return std::unexpected(stmt.error());
        if (Status st = stmt->bind_all(id); !st)
          return std::unexpected(st.error());
        Result<bool> row = stmt->step();
        if (!row) return std::unexpected(row.error());
        // step() answering false here means the id matched nothing.
        if (!*row) return fail("no rows in result set");
        return scan_config(*stmt);
      });
  if (!c) return wrap("scan config", c.error());
  return c;
}

// An explicit lease is used so the statement, declared after it, is finalized before the
// connection goes back; that one connection is held for the whole scan.
Result<std::vector<ClientConfig>> RecordStore::list() {
  Result<Database::Lease> conn = db_->acquire();
  if (!conn) return wrap("list configs", conn.error());
  Result<sqlite::Statement> stmt = (*conn)->prepare(kList);
  if (!stmt) return wrap("list configs", stmt.error());
  std::vector<ClientConfig> out;
  for (;;) {
    Result<bool> row = stmt->step();
    if (!row) return wrap("iterate rows", row.error());
    // The end of the rows returns what was collected; an empty table gives an empty vector.
    if (!*row) return out;
    Result<ClientConfig> c = scan_config(*stmt);
    // One bad row discards every row already collected.
    if (!c) return wrap("scan config", c.error());
    out.push_back(std::move(*c));
  }
}

Result<std::optional<std::string>> RecordStore::exists_local_port(
    int port, std::string_view exclude_id) {
  // The SQL depends on exclude_id, and so does the bind count: port 8080 with exclude "abc" builds
  // "... WHERE local_port = ? AND id <> ? LIMIT 1" and binds both, while an empty exclude binds
  // only the port.
  std::string sql = "SELECT id FROM client_configs WHERE local_port = ?";
  if (!exclude_id.empty()) sql += " AND id <> ?";
  sql += " LIMIT 1";
  Result<std::optional<std::string>> found = db_->with_connection(
      [&](sqlite::Connection& conn) -> Result<std::optional<std::string>> {
        Result<sqlite::Statement> stmt = conn.prepare(sql);
        if (!stmt) return std::unexpected(stmt.error());
        Status bound = exclude_id.empty() ? stmt->bind_all(port)
                                          : stmt->bind_all(port, exclude_id);
        if (!bound) return std::unexpected(bound.error());
        Result<bool> row = stmt->step();
        if (!row) return std::unexpected(row.error());
        // No matching row is a success carrying nullopt, not an error.
        if (!*row) return std::nullopt;
        Result<std::string> id = stmt->read_text(0);
        if (!id) return std::unexpected(id.error());
        return std::optional<std::string>(std::move(*id));
      });
  if (!found) return wrap("check duplicated local port", found.error());
  return found;
}

// Afterwards acquire() refuses new leases, so every other method fails.
Status RecordStore::close() { return db_->close(); }

}  // namespace quarvel
