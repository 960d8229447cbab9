/*
 * Exercises RecordStore, its Database connection pool, and the ClientConfig JSON and mode helpers
 * against real SQLite files in throwaway directories. Each test opens a store through open_store
 * or Database::open on a TempDir path and drives it through the public API. It then inspects the
 * file over a separate raw connection (exec, columns, query_one), so what lands on disk is checked
 * apart from the store's own read path. insert_raw plants rows the store would never write, which
 * pins down how reads treat odd stored values. The concurrency tests share one store across
 * threads and count failures in an atomic, so a lost or misread row shows up as a nonzero total
 * after the join.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/client_config.hpp"
#include "store/database.hpp"
#include "store/record_store.hpp"
#include "store/sqlite.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
 public:
  // mkdtemp rewrites the six trailing X characters in place with a unique suffix, so it needs a
  // writable buffer; tmpl.data() gives one in C++17 and later.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quarvel-store-XXXXXX");
    // Aborting ends the whole test binary, because no test in this file can run without its
    // directory.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  // The error_code overload of remove_all keeps the destructor from throwing; a directory that
  // cannot be removed is left behind without notice.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // The name is joined under the directory without creating anything, so a name with slashes such
  // as "a/b/panel.db" points at directories that do not exist yet.
  std::string file(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// POSIX has no call that only reads the umask. Setting it to 0 returns the old value, and the
// second call restores it, so the process umask is 0 only between the two calls.
mode_t current_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// The result is unwrapped with value(), so every literal passed here is meant to be valid RFC
// 3339; tests that need an unset time write Timestamp{} instead.
Timestamp at(const char* text) { return parse_rfc3339(text).value(); }

// The id is woven into name, service_name and both paths, so distinct ids give distinct service
// names, which the store rejects when they repeat. For example, sample("a", 1000) yields
// service_name "quarvel-a.service" on local_port 1000. Tests that create several records also pass
// distinct ports.
ClientConfig sample(const std::string& id, int port = 8080) {
  ClientConfig c;
  c.id = id;
  c.name = "config " + id;
  c.type = "hysteria";
  c.service_name = "quarvel-" + id + ".service";
  c.config_path = "/var/lib/quarvel/instances/" + id + "/hysteria.yaml";
  c.unit_path = "/etc/systemd/system/quarvel-" + id + ".service";
  c.local_host = "127.0.0.1";
  c.local_port = port;
  c.remote_host = "vpn.example.com";
  c.remote_port = 443;
  c.protocol = "udp";
  c.enabled = true;
  c.mode = "port_forward";
  c.dns_resolver_auto = true;
  // The JSON tests below expect settings_json to appear in output as an escaped string, not as a
  // nested object.
  c.settings_json = R"({"password":"secret"})";
  c.created_by = "admin";
  // Both times are equal and in UTC here; tests that care about zones or ordering overwrite them.
  c.created_at = at("2024-05-01T12:00:00Z");
  c.updated_at = at("2024-05-01T12:00:00Z");
  return c;
}

// A helper that returns a value cannot use gtest's ASSERT macros, so a failed open is reported
// with ADD_FAILURE and turned into nullptr. The caller's ASSERT_TRUE(store) then stops the test.
std::unique_ptr<RecordStore> open_store(const std::string& path) {
  Result<std::unique_ptr<RecordStore>> store = RecordStore::open(path);
  if (!store) ADD_FAILURE() << store.error().message;
  return store ? std::move(*store) : nullptr;
}

// A side connection for raw SQL, as an older release or a broken writer
// would leave the file.
sqlite::Connection raw(const std::string& path) {
  // Like TempDir, this aborts because it returns a value and cannot use a fatal assertion.
  Result<sqlite::Connection> c = sqlite::Connection::open(path);
  if (!c) std::abort();
  return std::move(*c);
}

// A fresh connection is opened for each call and closed when c leaves scope. A fatal assertion
// here returns only from exec, so the calling test goes on after recording the failure.
void exec(const std::string& path, const std::string& sql) {
  sqlite::Connection c = raw(path);
  Status st = c.exec(sql);
  ASSERT_TRUE(st) << st.error().message;
}

// Column names of client_configs, in table order.
std::vector<std::string> columns(const std::string& path) {
  sqlite::Connection c = raw(path);
  Result<sqlite::Statement> st = c.prepare("PRAGMA table_info(client_configs)");
  std::vector<std::string> out;
  while (st && st->step().value_or(false)) out.push_back(st->text(1));
  return out;
}

// The one text (or integer as text) a query answers.
std::string query_one(const std::string& path, const std::string& sql) {
  sqlite::Connection c = raw(path);
  Result<sqlite::Statement> st = c.prepare(sql);
  // Problems come back as descriptive strings instead of assertions, so an EXPECT_EQ mismatch
  // prints what went wrong. Only the first row and first column are read.
  if (!st) return "prepare failed: " + st.error().message;
  Result<bool> row = st->step();
  if (!row || !*row) return "no row";
  // A NULL column gives the literal "NULL", which keeps it apart from an empty text value.
  return st->is_null(0) ? "NULL" : st->text(0);
}

// A row with every column given as SQL text, for values the store would
// never write itself.
std::string insert_raw(const std::string& id, const std::string& mode,
                       const std::string& enabled, const std::string& dns_auto,
                       const std::string& created_at,
                       const std::string& local_port = "8080") {
  // Each argument is pasted verbatim as a SQL literal. Text needs its own quotes, as in mode
  // "'port_forward'", while numbers such as enabled "1" go bare. The local_port default lets a
  // test store text like "'abc'" in the INTEGER column. updated_at is always written with a +03:00
  // offset, which ReadRules uses to check that zones survive a read.
  return "INSERT INTO client_configs (id, name, type, service_name, "
         "config_path, script_path, unit_path, local_host, local_port, "
         "remote_host, remote_port, protocol, enabled, mode, interface_name, "
         "mtu, dns_resolver_ip, dns_resolver_auto, probe_targets, "
         "settings_json, created_by, created_at, updated_at) VALUES ('" +
         id + "', 'n', 'hysteria', 'quarvel-" + id +
         ".service', '/c', '', '/u', '127.0.0.1', " + local_port +
         ", 'r', 443, 'udp', " + enabled + ", " + mode + ", '', 0, '', " +
         dns_auto + ", '', '{}', 'admin', " + created_at +
         ", '2024-05-01T15:30:00+03:00')";
}

// This is the column order of a freshly created table, compared against columns() after a new
// open. A migrated table orders its later columns differently.
const std::vector<std::string> kColumns = {"id",
                                           "name",
                                           "type",
                                           "service_name",
                                           "config_path",
                                           "script_path",
                                           "unit_path",
                                           "local_host",
                                           "local_port",
                                           "remote_host",
                                           "remote_port",
                                           "protocol",
                                           "enabled",
                                           "mode",
                                           "interface_name",
                                           "mtu",
                                           "dns_resolver_ip",
                                           "dns_resolver_auto",
                                           "probe_targets",
                                           "settings_json",
                                           "created_by",
                                           "created_at",
                                           "updated_at"};

// ---- Open and migrate ----

TEST(RecordStoreOpen, CreatesDirectoryWithParentsAndDatabase) {
  TempDir tmp;
  std::string path = tmp.file("a/b/panel.db");
  auto store = open_store(path);
  ASSERT_TRUE(store);

  // The store's requested directory mode is expected to be 0750 filtered by the process umask.
  // With umask 022 that gives 0750 & ~0022 = 0750; with umask 077 it gives 0700.
  mode_t want = 0750 & ~current_umask();
  // Both the parent and the nested directory are created, and each must get the same mode.
  for (const char* dir : {"a", "a/b"}) {
    SCOPED_TRACE(dir);
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file(dir).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits that S_ISDIR tested.
    EXPECT_EQ(st.st_mode & 07777, want);
  }
  EXPECT_TRUE(fs::is_regular_file(path));
  // WAL mode is stored in the database file, so a separate raw connection reads it back as "wal".
  EXPECT_EQ(query_one(path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(columns(path), kColumns);
  // Sorting the names and joining them gives one comparable string. In LIKE, '_' matches any
  // single character. SQLite's own automatic indexes are named sqlite_autoindex_*, so they never
  // match and only the store's named indexes count.
  EXPECT_EQ(query_one(path,
                      "SELECT group_concat(name, ',') FROM (SELECT name FROM "
                      "sqlite_master WHERE type = 'index' AND name LIKE "
                      "'idx_%' ORDER BY name)"),
            "idx_client_configs_local_port,idx_client_configs_remote_port,"
            "idx_client_configs_type");
}

// A directory that already exists keeps its 0700 mode; the 0750 mode is expected only on
// directories the store creates itself.
TEST(RecordStoreOpen, LeavesExistingDirectoryModeAlone) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.file("d").c_str(), 0700), 0);
  auto store = open_store(tmp.file("d/panel.db"));
  ASSERT_TRUE(store);
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(RecordStoreOpen, Failures) {
  TempDir tmp;
  { std::ofstream(tmp.file("plain")) << "x"; }
  { std::ofstream(tmp.file("junk.db")) << std::string(4096, 'x'); }
  // A directory named like a database file makes SQLite's open fail instead of the directory step.
  ASSERT_EQ(::mkdir(tmp.file("dir.db").c_str(), 0750), 0);
  struct Case {
    std::string path;
    std::string message;
  };
  // Each case fails at a different step, and the message prefix names that step. "plain" is a
  // regular file, so mkdir of plain/sub reports ENOTDIR for the "plain" component. "dir.db" is a
  // directory that SQLite cannot open. "junk.db" holds 4096 bytes of 'x' and fails its header
  // check at the first statement, which switches to WAL.
  const Case cases[] = {
      {tmp.file("plain/sub/panel.db"),
       "create db directory: mkdir " + tmp.file("plain") + ": Not a directory"},
      {tmp.file("dir.db"), "open sqlite: unable to open database file"},
      {tmp.file("junk.db"), "set wal mode: file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::unique_ptr<RecordStore>> store = RecordStore::open(c.path);
    ASSERT_FALSE(store);
    // Every open failure carries the same status value, so only the message tells the cases apart.
    EXPECT_EQ(store.error().status, 500);
    EXPECT_EQ(store.error().message, c.message);
  }
}

// The table here is the schema without the six later columns, plus one row. The store is expected
// to add those columns with defaults, append them after updated_at, and leave the table alone on a
// second open.
TEST(RecordStoreOpen, MigratesOldTableAddingLaterColumnsOnce) {
  TempDir tmp;
  std::string path = tmp.file("panel.db");
  exec(path,
       "CREATE TABLE client_configs (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
       "type TEXT NOT NULL, service_name TEXT NOT NULL UNIQUE, config_path "
       "TEXT NOT NULL, script_path TEXT NOT NULL DEFAULT '', unit_path TEXT "
       "NOT NULL, local_host TEXT NOT NULL, local_port INTEGER NOT NULL, "
       "remote_host TEXT NOT NULL, remote_port INTEGER NOT NULL, protocol "
       "TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, settings_json TEXT "
       "NOT NULL, created_by TEXT NOT NULL, created_at TEXT NOT NULL, "
       "updated_at TEXT NOT NULL);"
       "INSERT INTO client_configs VALUES ('old', 'Old', 'stunnel', "
       "'quarvel-old.service', '/c', '', '/u', '0.0.0.0', 1194, 'r', 443, "
       "'tcp', 1, '{}', 'admin', '2023-01-02T03:04:05Z', "
       "'2023-01-02T03:04:05Z');");

  // ALTER TABLE ADD COLUMN appends, so the six later columns come last here, unlike in kColumns.
  const std::vector<std::string> migrated = {"id",
                                             "name",
                                             "type",
                                             "service_name",
                                             "config_path",
                                             "script_path",
                                             "unit_path",
                                             "local_host",
                                             "local_port",
                                             "remote_host",
                                             "remote_port",
                                             "protocol",
                                             "enabled",
                                             "settings_json",
                                             "created_by",
                                             "created_at",
                                             "updated_at",
                                             "mode",
                                             "interface_name",
                                             "mtu",
                                             "dns_resolver_ip",
                                             "dns_resolver_auto",
                                             "probe_targets"};
  // SQLite keeps the CREATE TABLE text in sqlite_master and splices each added column's definition
  // into it. Matching that text checks the exact types and defaults the migration used.
  auto schema = [&] {
    return query_one(path,
                     "SELECT sql FROM sqlite_master WHERE name = "
                     "'client_configs'");
  };

  std::string schema_after_first;
  // Opening twice checks that the migration is idempotent: the first open adds the columns and the
  // second must find nothing to add.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("open #" + std::to_string(run));
    auto store = open_store(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(columns(path), migrated);
    if (run == 1) {
      schema_after_first = schema();
      EXPECT_NE(schema_after_first.find(
                    "mode TEXT NOT NULL DEFAULT 'port_forward', "
                    "interface_name TEXT NOT NULL DEFAULT '', mtu INTEGER "
                    "NOT NULL DEFAULT 0, dns_resolver_ip TEXT NOT NULL "
                    "DEFAULT '', dns_resolver_auto INTEGER NOT NULL DEFAULT "
                    "1, probe_targets TEXT NOT NULL DEFAULT ''"),
                std::string::npos)
          << schema_after_first;
    } else {
      // Identical schema text after the second open shows that no column was added twice and
      // nothing was rebuilt.
      EXPECT_EQ(schema(), schema_after_first);
    }

    // The old row reads back with every later column at its declared default, and its original
    // created_at is intact.
    Result<ClientConfig> c = store->get("old");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->name, "Old");
    EXPECT_EQ(c->local_port, 1194);
    EXPECT_EQ(c->mode, "port_forward");
    EXPECT_EQ(c->interface_name, "");
    EXPECT_EQ(c->mtu, 0);
    EXPECT_EQ(c->dns_resolver_ip, "");
    EXPECT_TRUE(c->dns_resolver_auto);
    EXPECT_EQ(c->probe_targets, "");
    EXPECT_EQ(c->created_at, at("2023-01-02T03:04:05Z"));
  }
}

// ---- Encoding ----

TEST(RecordStoreEncoding, ReadRulesForStoredValues) {
  TempDir tmp;
  std::string path = tmp.file("panel.db");
  auto store = open_store(path);
  ASSERT_TRUE(store);
  struct Case {
    const char* name;
    std::string mode, enabled, dns_auto, created_at;  // SQL literals
    std::string want_mode;
    bool want_enabled, want_dns_auto;
    Timestamp want_created_at;
  };
  // Mode is trimmed of surrounding whitespace and accepted only as exact lowercase "l3_uplink";
  // anything else reads as "port_forward". enabled reads true only for exactly 1.
  // dns_resolver_auto reads false only for exactly 0. created_at that does not parse, including
  // empty text, reads as Timestamp{}. Fractional seconds are dropped.
  const Case cases[] = {
      {"plain", "'port_forward'", "1", "1", "'2024-05-01T12:00:00Z'",
       "port_forward", true, true, at("2024-05-01T12:00:00Z")},
      {"l3 with spaces", "'  l3_uplink\t'", "0", "0", "'2024-05-01T12:00:00Z'",
       "l3_uplink", false, false, at("2024-05-01T12:00:00Z")},
      {"l3 in capitals", "'L3_UPLINK'", "1", "1", "'2024-05-01T12:00:00Z'",
       "port_forward", true, true, at("2024-05-01T12:00:00Z")},
      {"empty mode", "''", "1", "1", "'2024-05-01T12:00:00Z'", "port_forward",
       true, true, at("2024-05-01T12:00:00Z")},
      {"unknown mode", "'tun'", "1", "1", "'2024-05-01T12:00:00Z'",
       "port_forward", true, true, at("2024-05-01T12:00:00Z")},
      {"enabled 2", "'port_forward'", "2", "1", "'2024-05-01T12:00:00Z'",
       "port_forward", false, true, at("2024-05-01T12:00:00Z")},
      {"enabled -1", "'port_forward'", "-1", "1", "'2024-05-01T12:00:00Z'",
       "port_forward", false, true, at("2024-05-01T12:00:00Z")},
      {"dns auto 2", "'port_forward'", "1", "2", "'2024-05-01T12:00:00Z'",
       "port_forward", true, true, at("2024-05-01T12:00:00Z")},
      {"enabled 2^32+1", "'port_forward'", "4294967297", "4294967296",
       "'2024-05-01T12:00:00Z'", "port_forward", false, true,
       at("2024-05-01T12:00:00Z")},
      {"dns auto -1", "'port_forward'", "1", "-1", "'2024-05-01T12:00:00Z'",
       "port_forward", true, true, at("2024-05-01T12:00:00Z")},
      {"bad created_at", "'port_forward'", "1", "1", "'yesterday'",
       "port_forward", true, true, Timestamp{}},
      {"empty created_at", "'port_forward'", "1", "1", "''", "port_forward",
       true, true, Timestamp{}},
      {"fractional created_at", "'port_forward'", "1", "1",
       "'2024-05-01T12:00:00.123Z'", "port_forward", true, true,
       at("2024-05-01T12:00:00Z")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own id, such as row0 and row1. Every row keeps local_port 8080, and the
    // raw inserts succeeding shows the table puts no uniqueness on that column.
    std::string id = "row" + std::to_string(n++);
    exec(path, insert_raw(id, c.mode, c.enabled, c.dns_auto, c.created_at));
    Result<ClientConfig> got = store->get(id);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->mode, c.want_mode);
    EXPECT_EQ(got->enabled, c.want_enabled);
    EXPECT_EQ(got->dns_resolver_auto, c.want_dns_auto);
    // A created_at that fails to parse does not fail get(); only a column that cannot be read as
    // its type does, as the next test shows.
    EXPECT_EQ(got->created_at, c.want_created_at);
    // The other time keeps the zone it was written in.
    EXPECT_EQ(format_rfc3339(got->updated_at), "2024-05-01T15:30:00+03:00");
  }
}

TEST(RecordStoreEncoding, WriteRules) {
  TempDir tmp;
  std::string path = tmp.file("panel.db");
  auto store = open_store(path);
  ASSERT_TRUE(store);
  // The write path applies the read rules before storing. " l3_uplink\n" is stored trimmed.
  // Booleans are stored as 0 and 1. created_at 12:00:00.999Z is truncated, not rounded, to
  // 12:00:00Z. updated_at keeps its +03:30 offset.
  ClientConfig c = sample("w1");
  c.mode = " l3_uplink\n";
  c.enabled = false;
  c.dns_resolver_auto = false;
  c.created_at = at("2024-05-01T12:00:00.999Z");
  c.updated_at = at("2024-05-01T15:30:00+03:30");
  ASSERT_TRUE(store->create(c));
  EXPECT_EQ(query_one(path,
                      "SELECT mode || '|' || enabled || '|' || "
                      "dns_resolver_auto || '|' || created_at || '|' || "
                      "updated_at FROM client_configs WHERE id = 'w1'"),
            "l3_uplink|0|0|2024-05-01T12:00:00Z|2024-05-01T15:30:00+03:30");

  // Update normalizes the same way as create, so upper-case "L3_UPLINK" is stored as
  // "port_forward" rather than as written.
  c.mode = "L3_UPLINK";
  c.enabled = true;
  c.dns_resolver_auto = true;
  ASSERT_TRUE(store->update(c));
  EXPECT_EQ(query_one(path,
                      "SELECT mode || '|' || enabled || '|' || "
                      "dns_resolver_auto FROM client_configs WHERE id = 'w1'"),
            "port_forward|1|1");
}

TEST(RecordStoreEncoding, UnreadableRowFailsGetAndList) {
  TempDir tmp;
  std::string path = tmp.file("panel.db");
  auto store = open_store(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->create(sample("good", 1)));
  // The last argument stores the text 'abc' in local_port, which the store cannot read as an
  // integer.
  exec(path, insert_raw("bad", "'port_forward'", "1", "1",
                        "'2024-05-01T12:00:00Z'", "'abc'"));

  Result<ClientConfig> got = store->get("bad");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 500);
  // Column 8 is the zero-based position of local_port in kColumns (id is 0 and local_host is 7),
  // and the message quotes the stored text.
  EXPECT_EQ(got.error().message,
            "scan config: column 8 (local_port): \"abc\" is not an integer");

  // One unreadable row makes the whole list fail with the same message instead of being skipped.
  // The good row can still be fetched on its own.
  Result<std::vector<ClientConfig>> all = store->list();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, got.error().message);
  EXPECT_TRUE(store->get("good"));
}

// ---- Operations ----

TEST(RecordStore, CreateThenGetRoundTrips) {
  TempDir tmp;
  auto store = open_store(tmp.file("panel.db"));
  ASSERT_TRUE(store);
  // Every field is set away from its default, so the comparison covers all of them. settings_json
  // holds non-ASCII UTF-8 and escaped quotes, and updated_at carries a negative offset.
  ClientConfig c = sample("full");
  c.type = "vless_l3";
  c.script_path = "/s.sh";
  c.mode = "l3_uplink";
  c.interface_name = "tun7";
  c.mtu = 1400;
  c.dns_resolver_ip = "1.1.1.1";
  c.dns_resolver_auto = false;
  c.probe_targets = "8.8.8.8, example.com";
  c.settings_json = R"({"uuid":"кириллица \"q\""})";
  c.updated_at = at("2024-05-02T00:00:00-07:00");
  ASSERT_TRUE(store->create(c));
  Result<ClientConfig> got = store->get("full");
  ASSERT_TRUE(got) << got.error().message;
  // This equality compares the whole config, so any field lost or altered on the way through the
  // file fails the test.
  EXPECT_EQ(*got, c);
}

TEST(RecordStore, GetUnknownIdFails) {
  TempDir tmp;
  auto store = open_store(tmp.file("panel.db"));
  ASSERT_TRUE(store);
  // An unknown id is reported as a failure with the same status as other errors; only the message
  // tells it apart.
  Result<ClientConfig> got = store->get("missing");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 500);
  EXPECT_EQ(got.error().message, "scan config: no rows in result set");
}

TEST(RecordStore, DuplicateKeysFailAndKeepTheFirstRecord) {
  TempDir tmp;
  auto store = open_store(tmp.file("panel.db"));
  ASSERT_TRUE(store);
  ClientConfig first = sample("a", 1000);
  ASSERT_TRUE(store->create(first));

  // same_id changes the port and service_name so that only id collides. same_service changes id
  // and port so that only service_name collides. Each message names the column that failed.
  ClientConfig same_id = sample("a", 2000);
  same_id.name = "other";
  same_id.service_name = "quarvel-other.service";
  ClientConfig same_service = sample("b", 3000);
  same_service.service_name = first.service_name;
  struct Case {
    const char* name;
    ClientConfig c;
    const char* message;
  };
  const Case cases[] = {
      {"same id", same_id,
       "insert config: UNIQUE constraint failed: client_configs.id"},
      {"same service name", same_service,
       "insert config: UNIQUE constraint failed: client_configs.service_name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = store->create(c.c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().status, 500);
    EXPECT_EQ(st.error().message, c.message);
  }
  // After both rejected inserts, the list still holds exactly the first record, unchanged.
  Result<std::vector<ClientConfig>> all = store->list();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front(), first);
}

TEST(RecordStore, UpdateRewritesOnlyChangeableColumns) {
  TempDir tmp;
  auto store = open_store(tmp.file("panel.db"));
  ASSERT_TRUE(store);
  ClientConfig before = sample("u");
  ASSERT_TRUE(store->create(before));

  // Every field is changed, split into those update is expected to write and those it must ignore.
  // id stays "u" because it selects the row.
  ClientConfig change = before;
  // Changeable.
  change.name = "renamed";
  change.local_host = "0.0.0.0";
  change.local_port = 9090;
  change.remote_host = "other.example.com";
  change.remote_port = 8443;
  change.protocol = "tcp";
  change.enabled = false;
  change.mode = "l3_uplink";
  change.interface_name = "tun1";
  change.mtu = 1280;
  change.dns_resolver_ip = "9.9.9.9";
  change.dns_resolver_auto = false;
  change.probe_targets = "1.1.1.1";
  change.settings_json = "{}";
  change.updated_at = at("2024-06-01T00:00:00Z");
  // Fixed after creation.
  change.type = "stunnel";
  change.service_name = "quarvel-x.service";
  change.config_path = "/x";
  change.script_path = "/x.sh";
  change.unit_path = "/x.service";
  change.created_by = "someone";
  change.created_at = at("2030-01-01T00:00:00Z");
  ASSERT_TRUE(store->update(change));

  // The expected record is the changed one with each fixed field restored from before, so a fixed
  // field that leaked through, or a changeable one that was dropped, breaks the equality.
  ClientConfig want = change;
  want.type = before.type;
  want.service_name = before.service_name;
  want.config_path = before.config_path;
  want.script_path = before.script_path;
  want.unit_path = before.unit_path;
  want.created_by = before.created_by;
  want.created_at = before.created_at;
  Result<ClientConfig> got = store->get("u");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
}

TEST(RecordStore, UpdateAndDeleteOfUnknownIdSucceedAndChangeNothing) {
  TempDir tmp;
  auto store = open_store(tmp.file("panel.db"));
  ASSERT_TRUE(store);
  ClientConfig kept = sample("kept");
  ASSERT_TRUE(store->create(kept));

  ClientConfig ghost = sample("ghost");
  ghost.name = "changed";
  // Neither call checks how many rows it touched, so an id with no row succeeds, and the kept
  // record is unchanged.
  EXPECT_TRUE(store->update(ghost));
  EXPECT_TRUE(store->remove("ghost"));

  Result<std::vector<ClientConfig>> all = store->list();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front(), kept);
}

TEST(RecordStore, DeleteRemovesTheRow) {
  TempDir tmp;
  auto store = open_store(tmp.file("panel.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->create(sample("a", 1)));
  ASSERT_TRUE(store->create(sample("b", 2)));
  ASSERT_TRUE(store->remove("a"));
  // After remove, get fails for the deleted id while the other row stays readable.
  EXPECT_FALSE(store->get("a"));
  EXPECT_TRUE(store->get("b"));
}

TEST(RecordStore, ListEmptyIsEmpty) {
  TempDir tmp;
  auto store = open_store(tmp.file("panel.db"));
  ASSERT_TRUE(store);
  // An empty table gives a successful empty vector, not an error.
  Result<std::vector<ClientConfig>> all = store->list();
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_TRUE(all->empty());
}

TEST(RecordStore, ListIsNewestFirstByCreationText) {
  TempDir tmp;
  auto store = open_store(tmp.file("panel.db"));
  ASSERT_TRUE(store);
  // Ordering compares the stored created_at text in descending order. All four values share the
  // same UTC "Z" format and width, so text order matches time order: "2024-05-02..." comes before
  // "2024-05-01...", which comes before "2023-12-31...". The year-0001 row comes last. Ports 1 to
  // 4 keep the rows distinct.
  const std::pair<const char*, const char*> rows[] = {
      {"mid", "2024-05-01T12:00:00Z"},
      {"old", "2023-12-31T23:59:59Z"},
      {"new", "2024-05-02T00:00:00Z"},
      {"zero", "0001-01-01T00:00:00Z"},
  };
  int port = 1;
  for (auto [id, created] : rows) {
    ClientConfig c = sample(id, port++);
    c.created_at = at(created);
    ASSERT_TRUE(store->create(c));
  }
  Result<std::vector<ClientConfig>> all = store->list();
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const ClientConfig& c : *all) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old", "zero"}));
}

TEST(RecordStore, ExistsLocalPort) {
  TempDir tmp;
  auto store = open_store(tmp.file("panel.db"));
  ASSERT_TRUE(store);
  ClientConfig a = sample("a", 8080);
  ClientConfig b = sample("b", 9090);
  b.local_host = "0.0.0.0";
  b.protocol = "tcp";
  ASSERT_TRUE(store->create(a));
  ASSERT_TRUE(store->create(b));

  // exists_local_port answers with the id of a config on the port other than the excluded one, or
  // nullopt when there is none. The b case shows that only the port is matched, not host or
  // protocol.
  struct Case {
    int port;
    const char* exclude;
    std::optional<std::string> holder;
  };
  const Case cases[] = {
      {8080, "", "a"},            // found, no exclusion
      {8080, "a", std::nullopt},  // the config itself is excluded
      {8080, "b", "a"},           // excluding another config
      {9090, "", "b"},            // host and protocol play no part
      {7070, "", std::nullopt},  {7070, "a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + " excluding '" + c.exclude + "'");
    Result<std::optional<std::string>> found =
        store->exists_local_port(c.port, c.exclude);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, c.holder);
  }

  // Two holders: excluding one still finds the other.
  ASSERT_TRUE(store->create(sample("c", 8080)));
  Result<std::optional<std::string>> found =
      store->exists_local_port(8080, "a");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "c");
}

TEST(RecordStore, OperationsAfterCloseFail) {
  TempDir tmp;
  auto store = open_store(tmp.file("panel.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->create(sample("a")));
  ASSERT_TRUE(store->close());
  // The second close also succeeds, so closing is idempotent.
  EXPECT_TRUE(store->close());  // twice is harmless

  // After close, each operation fails with its own prefix followed by "database is closed". The
  // prefixes are the same ones its other errors use.
  Status st = store->create(sample("b", 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "insert config: database is closed");
  EXPECT_EQ(store->get("a").error().message, "scan config: database is closed");
  EXPECT_EQ(store->list().error().message, "list configs: database is closed");
  EXPECT_EQ(store->exists_local_port(1, "").error().message,
            "check duplicated local port: database is closed");
  EXPECT_EQ(store->update(sample("a")).error().message,
            "update config: database is closed");
  EXPECT_EQ(store->remove("a").error().message,
            "delete config: database is closed");
}

TEST(RecordStore, ConcurrentCreatesAndReadsLoseNothing) {
  TempDir tmp;
  auto store = open_store(tmp.file("panel.db"));
  ASSERT_TRUE(store);
  // 8 threads times 50 gives 400 records, each on its own port, so every port lookup must return
  // the writer's own id.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Failures are counted in the atomic and checked once after the join, instead of being
    // asserted inside the workers.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Ports run from 10000 to 10399 with no overlap; for example, t=3 and i=7 give 10000 + 150
        // + 7 = 10157.
        int port = 10000 + t * kPerThread + i;
        if (!store->create(sample(id, port))) ++failures;
        Result<ClientConfig> got = store->get(id);
        if (!got || got->local_port != port) ++failures;
        Result<std::optional<std::string>> holder =
            store->exists_local_port(port, "");
        if (!holder || *holder != id) ++failures;
        // list runs on iterations 0, 10, 20, 30 and 40, so each thread lists five times while the
        // others are writing.
        if (i % 10 == 0 && !store->list()) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  Result<std::vector<ClientConfig>> all = store->list();
  ASSERT_TRUE(all);
  // Both the count and the set of distinct ids must reach 400, which rules out lost rows and
  // duplicated rows.
  EXPECT_EQ(all->size(), std::size_t{kThreads * kPerThread});
  std::set<std::string> ids;
  for (const ClientConfig& c : *all) ids.insert(c.id);
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kPerThread});
}

// ---- Database handle ----

TEST(Database, OtherModulesRunTheirOwnStatements) {
  TempDir tmp;
  auto store = open_store(tmp.file("panel.db"));
  ASSERT_TRUE(store);
  // Other code can reach the same file through the store's Database. with_connection runs the
  // callback on a leased connection and returns whatever result type the callback returns, here a
  // Status and then a Result of int64.
  Database& db = store->database();
  Status st = db.with_connection([](sqlite::Connection& conn) -> Status {
    if (Status s = conn.exec(
            "CREATE TABLE IF NOT EXISTS sync_state (k TEXT PRIMARY KEY, v "
            "INTEGER NOT NULL)");
        !s) {
      return s;
    }
    // The upsert uses ON CONFLICT on the key, so running it again overwrites v instead of failing.
    // bind_all binds its arguments to the ? placeholders in order.
    Result<sqlite::Statement> ins = conn.prepare(
        "INSERT INTO sync_state (k, v) VALUES (?, ?) ON CONFLICT(k) DO "
        "UPDATE SET v = excluded.v");
    // The prepare error is rewrapped with std::unexpected to fit the callback's Status return
    // type.
    if (!ins) return std::unexpected(ins.error());
    if (Status s = ins->bind_all("x", 7); !s) return s;
    return ins->run();
  });
  ASSERT_TRUE(st) << st.error().message;

  // The second call may get any pooled connection; it still sees 7 because the first write ran
  // outside an explicit transaction and was already committed.
  Result<std::int64_t> v =
      db.with_connection([](sqlite::Connection& conn) -> Result<std::int64_t> {
        Result<sqlite::Statement> q =
            conn.prepare("SELECT v FROM sync_state WHERE k = ?");
        if (!q) return std::unexpected(q.error());
        if (Status s = q->bind_all(std::string("x")); !s) {
          return std::unexpected(s.error());
        }
        Result<bool> row = q->step();
        if (!row) return std::unexpected(row.error());
        // A statement with no row is turned into an error with fail, so an empty result cannot
        // pass as a value.
        if (!*row) return fail("no row");
        return q->read_int64(0);
      });
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, 7);
}

TEST(Database, ConnectionsHaveForeignKeysAndBusyTimeout) {
  TempDir tmp;
  Result<std::unique_ptr<Database>> db =
      Database::open(tmp.file("fk.db"), /*max_connections=*/2);
  ASSERT_TRUE(db) << db.error().message;
  // Hold one lease so the second is a connection opened on demand.
  Result<Database::Lease> first = (*db)->acquire();
  ASSERT_TRUE(first);
  Result<Database::Lease> second = (*db)->acquire();
  ASSERT_TRUE(second);
  for (Database::Lease* lease : {&*first, &*second}) {
    Result<sqlite::Statement> q = (*lease)->prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->step().value_or(false));
    EXPECT_EQ(q->int64(0), 1);
    // sqlite3_busy_timeout has no getter before 3.44's PRAGMA; the pragma
    // reads it back.
    Result<sqlite::Statement> b = (*lease)->prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->step().value_or(false));
    EXPECT_EQ(b->int64(0), Database::kBusyTimeoutMs);
  }
  // SQLite's foreign_keys setting applies per connection. The tables are created on the first
  // connection and the violating insert runs on the second, so the second must have enforcement
  // turned on as well; no parent row has id 42.
  Status st = (*first)->exec(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (p INTEGER REFERENCES parent(id));");
  ASSERT_TRUE(st);
  st = (*second)->exec("INSERT INTO child VALUES (42)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "FOREIGN KEY constraint failed");
}

TEST(Database, BorrowerWaitsWhenAllConnectionsAreLent) {
  TempDir tmp;
  Result<std::unique_ptr<Database>> db =
      Database::open(tmp.file("pool.db"), /*max_connections=*/1);
  ASSERT_TRUE(db);
  // The lease sits in an optional so that reset() can end it, returning the connection mid-test.
  // &***held goes from optional to Result to Lease to Connection.
  std::optional<Result<Database::Lease>> held((*db)->acquire());
  ASSERT_TRUE(*held);
  sqlite::Connection* conn = &***held;

  std::future<sqlite::Connection*> waiter =
      std::async(std::launch::async, [&]() -> sqlite::Connection* {
        Result<Database::Lease> l = (*db)->acquire();
        return l ? &**l : nullptr;
      });
  // With one connection allowed and it lent out, the second acquire must still be blocked after
  // 100 ms.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)),
            std::future_status::timeout);
  held.reset();
  // Once the lease is released, the waiter must finish within 10 seconds and get the very
  // connection that was held, not a new one.
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  EXPECT_EQ(waiter.get(), conn);  // the same connection, reused
}

TEST(Database, OpenTransactionIsRolledBackOnReturn) {
  TempDir tmp;
  Result<std::unique_ptr<Database>> db =
      Database::open(tmp.file("tx.db"), /*max_connections=*/1);
  ASSERT_TRUE(db);
  // The BEGIN leaves a transaction open with one uninserted row when the callback returns.
  ASSERT_TRUE((*db)->with_connection([](sqlite::Connection& c) {
    return c.exec(
        "CREATE TABLE t (v INTEGER); BEGIN; INSERT INTO t VALUES (1)");
  }));
  // With only one connection, this callback surely gets the same one back. Seeing no transaction
  // and a count of 0 shows the pool rolled back the open transaction when the lease came home.
  Result<std::int64_t> count =
      (*db)->with_connection([](sqlite::Connection& c) -> Result<std::int64_t> {
        if (c.in_transaction()) return fail("still in a transaction");
        Result<sqlite::Statement> q = c.prepare("SELECT count(*) FROM t");
        if (!q) return std::unexpected(q.error());
        if (!q->step().value_or(false)) return fail("no row");
        return q->int64(0);
      });
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 0);
}

TEST(Database, WaitingBorrowerFailsWhenClosed) {
  TempDir tmp;
  Result<std::unique_ptr<Database>> db =
      Database::open(tmp.file("close.db"), /*max_connections=*/1);
  ASSERT_TRUE(db);
  std::optional<Result<Database::Lease>> held((*db)->acquire());
  ASSERT_TRUE(*held);
  // The waiter blocks because the only connection is held by this thread.
  std::future<std::string> waiter = std::async(std::launch::async, [&] {
    Result<Database::Lease> l = (*db)->acquire();
    return l ? std::string("borrowed") : l.error().message;
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)),
            std::future_status::timeout);
  // close succeeds while a lease is still out, and it wakes the blocked acquire with "database is
  // closed" instead of leaving it waiting.
  ASSERT_TRUE((*db)->close());
  EXPECT_EQ(waiter.get(), "database is closed");
  held.reset();  // a connection returned after close is closed
}

// SQLite must open its files close-on-exec, so the programs the panel runs
// inherit none of them.
TEST(Database, FilesAreOpenedCloseOnExec) {
  TempDir tmp;
  auto store = open_store(tmp.file("panel.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->create(sample("a")));  // brings up -wal and -shm
  // Holding a lease keeps a connection checked out while the descriptors are scanned.
  Result<Database::Lease> lease = store->database().acquire();
  ASSERT_TRUE(lease);

  int checked = 0;
  // /proc/self/fd lists this process's open descriptors as symlinks to what they refer to. rfind
  // at position 0 is a prefix test, so only files under the temp directory are checked. That skips
  // the iterator's own descriptor and any other open files.
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (ec || target.string().rfind(tmp.path().string(), 0) != 0) continue;
    int fd = std::stoi(e.path().filename().string());
    SCOPED_TRACE(target.string());
    int flags = ::fcntl(fd, F_GETFD);
    ASSERT_NE(flags, -1);
    // F_GETFD returns the descriptor flags, and FD_CLOEXEC set there means the descriptor is
    // closed when an exec runs.
    EXPECT_TRUE(flags & FD_CLOEXEC);
    ++checked;
  }
  EXPECT_GE(checked, 3);  // the database, its -wal and its -shm
}

// ---- JSON ----

TEST(ClientConfigJson, OmitsEmptyOptionalKeys) {
  ClientConfig c = sample("j");
  c.created_at = Timestamp{};
  // The config converts to JSON with no explicit call; nlohmann::json compares objects by key and
  // value, so key order does not matter.
  nlohmann::json j = c;
  // The keys missing here (script_path, interface_name, mtu, dns_resolver_ip, probe_targets) are
  // the ones whose values are empty or zero. A zero Timestamp is still written, as
  // "0001-01-01T00:00:00Z", so created_at is never omitted.
  EXPECT_EQ(j, nlohmann::json::parse(R"({
    "id": "j", "name": "config j", "type": "hysteria",
    "service_name": "quarvel-j.service",
    "config_path": "/var/lib/quarvel/instances/j/hysteria.yaml",
    "unit_path": "/etc/systemd/system/quarvel-j.service",
    "local_host": "127.0.0.1", "local_port": 8080,
    "remote_host": "vpn.example.com", "remote_port": 443,
    "protocol": "udp", "enabled": true, "mode": "port_forward",
    "dns_resolver_auto": true,
    "settings_json": "{\"password\":\"secret\"}",
    "created_by": "admin",
    "created_at": "0001-01-01T00:00:00Z",
    "updated_at": "2024-05-01T12:00:00Z"
  })"));
}

TEST(ClientConfigJson, ListItemCarriesOptionalKeysAndStatus) {
  ConfigListItem item;
  item.config = sample("l");
  item.config.script_path = "/s.sh";
  item.config.interface_name = "tun0";
  item.config.mtu = 1420;
  item.config.dns_resolver_ip = "1.1.1.1";
  item.config.probe_targets = "8.8.8.8";
  item.config.updated_at = at("2024-05-01T15:30:00+03:30");
  // The four positional values fill active_state, sub_state, unit_file and since, in the order the
  // expected JSON below lists them.
  item.status = {"active", "running", "enabled", "Wed 2024-05-01 12:00:00 UTC"};
  nlohmann::json j = item;
  // The expected value is the config's own JSON with a status object added, so a list item must
  // match the plain config output key for key apart from status.
  nlohmann::json want = item.config;
  EXPECT_EQ(want["script_path"], "/s.sh");
  EXPECT_EQ(want["interface_name"], "tun0");
  EXPECT_EQ(want["mtu"], 1420);
  EXPECT_EQ(want["dns_resolver_ip"], "1.1.1.1");
  EXPECT_EQ(want["probe_targets"], "8.8.8.8");
  // The optional keys appear once they are set, and updated_at keeps its +03:30 offset in the
  // JSON.
  EXPECT_EQ(want["updated_at"], "2024-05-01T15:30:00+03:30");
  want["status"] = {{"active_state", "active"},
                    {"sub_state", "running"},
                    {"unit_file", "enabled"},
                    {"since", "Wed 2024-05-01 12:00:00 UTC"}};
  EXPECT_EQ(j, want);
}

TEST(ClientConfig, NormalizeMode) {
  // Only surrounding whitespace is trimmed and the match is case-sensitive and exact. "l3_uplink
  // x" keeps its inner space and falls back to "port_forward", as do "L3_UPLINK", "l3" and the
  // empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"l3_uplink", "l3_uplink"},       {" l3_uplink\t\n", "l3_uplink"},
      {"L3_UPLINK", "port_forward"},    {"", "port_forward"},
      {"port_forward", "port_forward"}, {"l3", "port_forward"},
      {"l3_uplink x", "port_forward"},
  };
  for (auto [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_mode(in), out);
  }
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// create_if_port_free gives an error for a failed insert, true when the record was stored, and
// false when the port was already taken. Sixteen writers race for two ports, so the check and the
// insert must act as one step; otherwise two writers could both see a port free.
TEST(RecordStoreGuard, CreateIfPortFreeRefusesATakenPortAtomically) {
  // The template is a char array, so mkdtemp can rewrite its X characters in place.
  char tmpl[] = "/tmp/quarvel-guard-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto store = RecordStore::open((dir / "q.db").string());
  ASSERT_TRUE(store);
  // Only the fields shown are set; the rest keep their defaults, and each id gives a distinct
  // service_name so that only the port decides who wins.
  auto record = [](std::string id, int port) {
    ClientConfig c;
    c.id = id;
    c.name = id;
    c.type = "hysteria";
    c.service_name = "quarvel-" + id + ".service";
    c.local_port = port;
    c.settings_json = "{}";
    return c;
  };
  // Many writers race for two ports: exactly one wins each.
  std::vector<std::thread> threads;
  std::atomic<int> won{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      // Ports alternate on i % 2. For example, i=5 gives id "c5" on port 7001 and i=4 gives "c4"
      // on 7000.
      auto r = (*store)->create_if_port_free(record("c" + std::to_string(i), 7000 + i % 2));
      ASSERT_TRUE(r) << r.error().message;
      // A false result, meaning the port was taken, is not an error, so the losers pass the
      // assertion above and simply don't count.
      if (*r) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 2);
  auto all = (*store)->list();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // The id constraint still applies on a free port.
  auto dup = (*store)->create_if_port_free(record((*all)[0].id, 7005));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message.starts_with("insert config: UNIQUE constraint failed"));
  // The directory is removed only at the end, so an assertion that stops the test earlier leaves
  // it in /tmp.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarvel
