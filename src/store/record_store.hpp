#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/client_config.hpp"
#include "store/database.hpp"

namespace quarvel {

// The keeper of client config records: the table client_configs in the
// panel's SQLite database. A thin layer: one SQL statement per operation,
// values always bound as parameters, no caching, no transactions and no
// checks beyond the table's constraints (callers decide what is valid).
//
// Encoding: enabled and dns_resolver_auto are stored as 1/0; read back,
// enabled is true only for exactly 1 and dns_resolver_auto for anything but
// 0. The mode is normalised (normalize_mode) on every write and read. Times
// are RFC 3339 text without fractional seconds in the value's own zone; text
// that does not parse reads as the zero time, without an error.
//
// Errors carry status 500 and a lower-case context in front of SQLite's (or
// the OS's) message, e.g. "insert config: UNIQUE constraint failed: ...".
// A failed operation changes nothing.
//
// Threads: every operation may be called concurrently from any thread; each
// borrows its own connection from the Database. Pairs of calls (e.g.
// exists_local_port then create) are not atomic: the table's unique
// constraints on id and service_name are the only guard against races.
class RecordStore {
 public:
  // Creates the directory of `path` with parents (mode 0750 for what is
  // created), opens the database (created when missing), sets WAL mode and
  // migrates the table. Errors: "create db directory: ...", "open sqlite:
  // ...", "set wal mode: ...", "run migrations: ...", "pragma
  // table_info(client_configs): ...", "scan table_info(client_configs):
  // ...", "add client_configs.<column>: ...".
  [[nodiscard]] static Result<std::unique_ptr<RecordStore>> open(
      const std::string& path);

  // Inserts all columns of `c`. A duplicate id or service name fails
  // through the table's constraints. Error: "insert config: ...".
  [[nodiscard]] Status create(const ClientConfig& c);

  // create(), but only while no stored config has c.local_port: the check
  // and the insert are one statement. false: the port was taken, nothing
  // was written. Error: "insert config: ...".
  [[nodiscard]] Result<bool> create_if_port_free(const ClientConfig& c);

  // Rewrites the changeable columns of the row with c.id: name, local_host,
  // local_port, remote_host, remote_port, protocol, enabled, mode,
  // interface_name, mtu, dns_resolver_ip, dns_resolver_auto, probe_targets,
  // settings_json, updated_at. Type, service name, paths, creator and
  // creation time never change. An unknown id changes nothing and succeeds.
  // Error: "update config: ...".
  [[nodiscard]] Status update(const ClientConfig& c);

  // Deletes the row with `id`; an unknown id succeeds. Error: "delete
  // config: ...".
  [[nodiscard]] Status remove(std::string_view id);

  // The record with `id`. A missing row fails with "scan config: no rows in
  // result set"; every other failure is "scan config: ..." too.
  [[nodiscard]] Result<ClientConfig> get(std::string_view id);

  // Every record, newest first by the text of created_at (ties in the
  // database's order). Errors: "list configs: ..." (query), "iterate rows:
  // ..." (stepping), "scan config: ..." (a row that cannot be read; no
  // partial list is returned).
  [[nodiscard]] Result<std::vector<ClientConfig>> list();

  // The id of some config other than `exclude_id` (empty excludes nothing)
  // whose local port is `port`, or nullopt when there is none. Host and
  // protocol play no part. Error: "check duplicated local port: ...".
  [[nodiscard]] Result<std::optional<std::string>> exists_local_port(
      int port, std::string_view exclude_id);

  // Closes the database handle; later operations fail with "... database
  // is closed". Meant for the end of the process.
  Status close();

  // The shared handle, for modules that keep their own tables in the same
  // database (the cluster sync engine). Lives as long as this store.
  Database& database() { return *db_; }

 private:
  explicit RecordStore(std::unique_ptr<Database> db) : db_(std::move(db)) {}
  [[nodiscard]] Status migrate();
  [[nodiscard]] Result<bool> column_exists(std::string_view table,
                                           std::string_view column);

  std::unique_ptr<Database> db_;
};

}  // namespace quarvel
