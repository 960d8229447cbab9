/*
 * Exercises the configuration HTTP API of a live server process end to end. Each test starts a
 * ServerProcess, sends JSON requests through it, and checks status codes, exact error bodies,
 * files written under the server directory, and the command lines recorded by fake systemctl, ss
 * and journalctl tools. hysteria_body builds the baseline payload that cases adjust, HeldPort
 * occupies a real loopback port for the OS conflict check, and the ConfigApi fixture wraps
 * creation and filters the systemctl call log. The call logs accumulate across requests, so tests
 * clear them before each case whose calls they compare.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "blackbox/harness.hpp"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Returns a complete, valid hysteria config bound to the given local port, with the fields in
// extra applied on top. For example, hysteria_body(0, {{"local_port","8080"}}) yields a body whose
// local_port is the string "8080".
json hysteria_body(int port, json extra = json::object()) {
  json body = {{"name", "Office"},
               {"type", "hysteria"},
               {"local_port", port},
               {"remote_host", "10.8.0.1"},
               {"remote_port", 1194},
               {"settings",
                {{"server", "hy.example.org:443"},
                 {"auth_password", "secret-auth"},
                 {"obfs_password", "secret-obfs"}}}};
  // json::update merges shallowly, so a "settings" entry in extra replaces the whole nested
  // settings object rather than individual keys inside it.
  body.update(extra);
  return body;
}

// A TCP socket listening on 127.0.0.1, as a foreign program would hold it.
struct HeldPort {
  // Stays -1 unless socket succeeds; the destructor closes whatever value is stored here.
  int fd = -1;
  unsigned short port = 0;
  // sin_port is left at 0, so bind lets the kernel pick a free port, and getsockname then reads
  // back which port was chosen.
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname fills the port in network byte order, so ntohs converts it before it is used in
    // request bodies.
    port = ntohs(a.sin_port);
  }
  // Closing the socket releases the port when the holder leaves scope at the end of the test.
  ~HeldPort() { ::close(fd); }
};

class ConfigApi : public ::testing::Test {
 protected:
  // Every test gets a fresh server. ASSERT aborts the test if startup fails and prints the
  // server's stderr.
  void SetUp() override { ASSERT_TRUE(server_.start()) << server_.stderr_text(); }

  // Parses with exceptions off, so a malformed reply becomes a discarded value and shows up as a
  // failed check instead of a thrown exception.
  json create(const json& body, int expect = 201) {
    HttpReply r = server_.api("POST", "/api/configs", body.dump());
    EXPECT_EQ(r.status, expect) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Drops calls beginning with "show", so that only state-changing commands are left to compare
  // against the expected sequences.
  std::vector<std::string> systemctl_calls() {
    auto calls = server_.fake_calls("systemctl");
    std::vector<std::string> out;
    for (auto& c : calls)
      if (!c.starts_with("show")) out.push_back(c);
    return out;
  }
  // Deletes the fake systemctl's call log, so a later systemctl_calls sees only calls made after
  // this point.
  void clear_calls() { fs::remove(server_.fake_state() / "systemctl.calls"); }

  ServerProcess server_;
};

TEST_F(ConfigApi, CreateRefusesBadRequestsWithTheirMessages) {
  json base = hysteria_body(20001);
  json no_server = base;
  // A number where a string is expected counts as a missing server. The body still gets the
  // Hysteria-specific message, not the generic one.
  no_server["settings"]["server"] = 5;
  // The interface name is 16 characters long, one more than the 15 the message allows.
  json l3_long_iface = {{"name", "u"}, {"type", "vless_l3"}, {"interface_name", "abcdefghijklmnop"},
                        {"settings", {{"server_address", "a"}, {"user_id", "b"}}}};
  json l3_bad_mtu = l3_long_iface;
  l3_bad_mtu["interface_name"] = "tun0";
  // 575 is one below the lower MTU bound of 576.
  l3_bad_mtu["mtu"] = 575;
  json l3_bad_dns = l3_bad_mtu;
  l3_bad_dns["mtu"] = 9000;
  l3_bad_dns["dns_resolver_ip"] = "1.1.1.1:53";
  json ssh_no_key = {{"name", "s"}, {"type", "ssh_openvpn_tcp"}, {"local_port", 20002},
                     {"remote_port", 22}, {"settings", {{"ssh_host", "h"}, {"ssh_user", "u"}}}};
  // Type failures share the generic message: empty or malformed JSON, a missing name, a port sent
  // as text, or a port that is not an integer such as 80.0 or 1e2. The value 4294967297 is 2^32+1,
  // which would read as 1 if cut to 32 bits, yet it is still refused. Range failures get
  // field-specific messages.
  struct Case {
    std::string name, body, message;
  } cases[] = {
      {"empty body", "", "Неверные параметры"},
      {"malformed", "{", "Неверные параметры"},
      {"no name", json{{"type", "hysteria"}}.dump(), "Неверные параметры"},
      {"port as text", hysteria_body(0, {{"local_port", "8080"}}).dump(), "Неверные параметры"},
      {"port 80.0", R"({"name":"a","type":"hysteria","local_port":80.0})", "Неверные параметры"},
      {"port 1e2", R"({"name":"a","type":"hysteria","local_port":1e2})", "Неверные параметры"},
      {"port too big for int", hysteria_body(0, {{"local_port", 4294967297LL}}).dump(),
       "Неверные параметры"},
      {"local port 0", hysteria_body(0).dump(), "Локальный порт должен быть в диапазоне 1..65535"},
      {"local port 65536", hysteria_body(65536).dump(),
       "Локальный порт должен быть в диапазоне 1..65535"},
      {"remote port 0", hysteria_body(20001, {{"remote_port", 0}}).dump(),
       "Удаленный порт должен быть в диапазоне 1..65535"},
      {"server as number", no_server.dump(), "Для Hysteria нужно заполнить сервер подключения"},
      {"l3 interface", l3_long_iface.dump(),
       "Для L3 uplink нужно указать имя интерфейса до 15 символов"},
      {"l3 mtu", l3_bad_mtu.dump(), "MTU должен быть в диапазоне 576..9000"},
      {"l3 resolver", l3_bad_dns.dump(), "DNS resolver должен быть IP-адресом"},
      {"ssh without key or password", ssh_no_key.dump(),
       "Для SSH-туннеля нужен либо приватный ключ, либо пароль подключения"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = server_.api("POST", "/api/configs", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"error", c.message}})) << r.body;
  }
  // Rejected creates leave the store empty and issue no systemctl commands.
  EXPECT_EQ(server_.api("GET", "/api/configs").body, R"({"items":[]})");
  EXPECT_TRUE(systemctl_calls().empty());
}

TEST_F(ConfigApi, CreateWritesTheInstanceAndDrivesTheUnit) {
  struct Case {
    bool enable, start;
    // %s marks where the unit name goes. The name is only known after the server assigns the id.
    std::vector<std::string> calls;
  } cases[] = {
      {false, false, {"daemon-reload"}},
      {true, false, {"daemon-reload", "enable %s"}},
      {false, true, {"daemon-reload", "start %s"}},
      {true, true, {"daemon-reload", "enable %s", "start %s"}},
  };
  // Pre-incremented, so the four cases use ports 21001 to 21004 and never conflict with each
  // other.
  int port = 21000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.enable) + std::to_string(c.start));
    clear_calls();
    json item = create(hysteria_body(++port, {{"enable_on_start", c.enable},
                                              {"start_now", c.start}}))["item"];
    std::string id = item["id"];
    // No id is sent, so the server generates one. Only its length of 36 is pinned down.
    EXPECT_EQ(id.size(), 36u);
    std::string unit = "quarvel-" + id + ".service";
    EXPECT_EQ(item["service_name"], unit);
    // The fields checked from here on were not sent, so they show the defaults the server fills in
    // for a hysteria config.
    EXPECT_EQ(item["protocol"], "udp");
    EXPECT_EQ(item["local_host"], "127.0.0.1");
    EXPECT_EQ(item["mode"], "port_forward");
    EXPECT_EQ(item["mtu"], 1280);
    EXPECT_EQ(item["created_by"], "admin");
    EXPECT_EQ(item["enabled"], c.enable);
    std::vector<std::string> expected;
    // s is taken by value, so replacing the placeholder leaves the case table untouched. Only the
    // first %s is replaced, which is enough since each entry has at most one.
    for (auto s : c.calls) {
      auto pos = s.find("%s");
      if (pos != std::string::npos) s.replace(pos, 2, unit);
      expected.push_back(s);
    }
    EXPECT_EQ(systemctl_calls(), expected);
    EXPECT_TRUE(fs::exists(server_.dir() / "instances" / id / "hysteria.yaml"));
    EXPECT_TRUE(fs::exists(server_.dir() / "systemd" / unit));
    // settings_json is a string holding JSON. The start flag is stored inside it as __start_now,
    // not as a top-level item field.
    json settings = json::parse(item["settings_json"].get<std::string>());
    EXPECT_EQ(settings["__start_now"], c.start);
  }
}

TEST_F(ConfigApi, PortConflictsAndIdConflicts) {
  json first = create(hysteria_body(22001, {{"id", "office"}}))["item"];
  EXPECT_EQ(first["id"], "office");

  // Reusing office's port is refused with 409, and the reply names the config that owns the port.
  HttpReply in_store = server_.api("POST", "/api/configs", hysteria_body(22001).dump());
  EXPECT_EQ(in_store.status, 409);
  EXPECT_EQ(json::parse(in_store.body),
            json({{"error", "Порт уже используется в другой конфигурации"},
                  {"config_id", "office"}}));

  // The port is held for real, and the fake ss is told to report it as listening by another
  // process.
  HeldPort held;
  server_.fake_answer("ss", "LISTEN 0 1 127.0.0.1:" + std::to_string(held.port) +
                                " 0.0.0.0:* users:((\"other\",pid=1,fd=3))\n");
  HttpReply in_os = server_.api(
      "POST", "/api/configs", hysteria_body(held.port, {{"protocol", "tcp"}}).dump());
  EXPECT_EQ(in_os.status, 409);
  json os = json::parse(in_os.body);
  EXPECT_EQ(os["error"], "Локальный порт занят в ОС");
  EXPECT_NE(os["details"].get<std::string>().find(":" + std::to_string(held.port)),
            std::string::npos);

  HttpReply same_id =
      server_.api("POST", "/api/configs", hysteria_body(22002, {{"id", " office "}}).dump());
  EXPECT_EQ(same_id.status, 409);
  EXPECT_EQ(json::parse(same_id.body)["error"], "Конфигурация с таким id уже существует");

  // Dots, slashes, spaces and a 65-character id are all refused with 500. The 64-character id
  // created just after succeeds, which puts the length limit at 64.
  for (std::string bad : std::vector<std::string>{"a.b", "a/b", "a b", std::string(65, 'x')}) {
    SCOPED_TRACE(bad);
    HttpReply r = server_.api("POST", "/api/configs",
                              hysteria_body(22003, {{"id", bad}}).dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body)["error"], "invalid config id");
  }
  create(hysteria_body(22004, {{"id", std::string(64, 'x')}}));
  // An update keeping its own port passes although the port is taken on the
  // machine (by the config's own client, as far as the panel knows).
  json moved = create(hysteria_body(held.port + 0, {{"id", "own"}, {"protocol", "udp"}}), 201);
  json keep = hysteria_body(held.port, {{"protocol", "tcp"}});
  // The same port, now as tcp, is busy on the machine, but it is the config's own port, so the
  // update is accepted.
  HttpReply upd = server_.api("PUT", "/api/configs/own", keep.dump());
  EXPECT_EQ(upd.status, 200) << upd.body;
  // Moving onto a port that another config owns still conflicts, and the reply names the owner.
  HttpReply to_taken = server_.api("PUT", "/api/configs/own", hysteria_body(22001).dump());
  EXPECT_EQ(to_taken.status, 409);
  EXPECT_EQ(json::parse(to_taken.body)["config_id"], "office");
}

TEST_F(ConfigApi, UpdateMergesSettingsAndFollowsTheStartFlag) {
  // The stored start flag begins as true, and the cases below build on it.
  create(hysteria_body(23001, {{"id", "cfg"}, {"start_now", true}, {"enable_on_start", true}}));
  json body = hysteria_body(23001);
  body["settings"] = {{"server", "new.example.org:443"},
                      {"auth_password", "a2"},
                      {"obfs_password", "o2"}};
  // The cases run in order against one stored config. Case 1 sends no flags, so enabled stays true
  // and the stored start flag causes a restart. Case 2 stores false, and case 3 inherits it, so
  // neither restarts. Case 4 disables the config but still restarts because start_now is true.
  struct Case {
    std::string name;
    json extra;
    bool restart, enabled, start_flag;
  } cases[] = {
      {"flags absent: keep, restart by stored flag", json::object(), true, true, true},
      {"start_now false", {{"start_now", false}}, false, true, false},
      {"absent again: stored false", json::object(), false, true, false},
      {"disable", {{"enable_on_start", false}, {"start_now", true}}, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_calls();
    json b = body;
    b.update(c.extra);
    HttpReply r = server_.api("PUT", "/api/configs/cfg", b.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    json item = json::parse(r.body)["item"];
    EXPECT_EQ(item["enabled"], c.enabled);
    // Every update reloads the units and re-applies enable or disable to match the enabled flag.
    std::vector<std::string> expected = {"daemon-reload",
                                         std::string(c.enabled ? "enable" : "disable") +
                                             " quarvel-cfg.service"};
    if (c.restart) expected.push_back("restart quarvel-cfg.service");
    EXPECT_EQ(systemctl_calls(), expected);
    json settings = json::parse(item["settings_json"].get<std::string>());
    EXPECT_EQ(settings["__start_now"], c.start_flag);
    EXPECT_EQ(settings["server"], "new.example.org:443");
  }
  // A key the update does not send keeps its stored value.
  json partial = hysteria_body(23001);
  partial["settings"] = {{"server", "s"}, {"auth_password", "a"}, {"obfs_password", "o"},
                         {"extra_key", "kept"}};
  server_.api("PUT", "/api/configs/cfg", partial.dump());
  // The second update omits extra_key, yet the key survives, because stored settings are merged
  // key by key.
  partial["settings"].erase("extra_key");
  partial["settings"]["server"] = "t";
  json after = json::parse(server_.api("PUT", "/api/configs/cfg", partial.dump()).body)["item"];
  json settings = json::parse(after["settings_json"].get<std::string>());
  EXPECT_EQ(settings["extra_key"], "kept");
  EXPECT_EQ(settings["server"], "t");

  // A body with only a port lacks the required fields, so the update is refused with 400.
  EXPECT_EQ(server_.api("PUT", "/api/configs/cfg", R"({"local_port":23001})").status, 400);
}

TEST_F(ConfigApi, EveryIdRouteAnswers404ForAnUnknownId) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"GET", "/api/configs/nope", ""},
      {"PUT", "/api/configs/nope", ""},
      {"DELETE", "/api/configs/nope", ""},
      {"POST", "/api/configs/nope/actions", R"({"action":"start"})"},
      {"GET", "/api/configs/nope/logs", ""},
      {"GET", "/api/configs/nope/duplicate", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpReply r = server_.api(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Конфигурация не найдена"})");
  }
  // The POST form of duplicate also answers 404 for an unknown id. Only the status is checked.
  EXPECT_EQ(server_.api("POST", "/api/configs/nope/duplicate").status, 404);
}

TEST_F(ConfigApi, ReadActionsLogsDuplicateAndDelete) {
  create(hysteria_body(24001, {{"id", "one"}}));
  std::string unit = "quarvel-one.service";
  // The fake systemctl takes its show output from a file per unit under show/, and that output
  // fills the status fields.
  fs::create_directories(server_.fake_state() / "show");
  std::ofstream(server_.fake_state() / "show" / unit)
      << "ActiveState=active\nSubState=running\nUnitFileState=enabled\n"
         "ActiveEnterTimestamp=Tue 2026-12-15 05:00:00 UTC\n";

  json detail = json::parse(server_.api("GET", "/api/configs/one").body);
  EXPECT_EQ(detail["status"]["active_state"], "active");
  EXPECT_EQ(detail["status"]["since"], "Tue 2026-12-15 05:00:00 UTC");
  // The pretty form indents with two spaces and contains the stored start flag.
  EXPECT_NE(detail["settings_pretty"].get<std::string>().find("\n  \"__start_now\": false"),
            std::string::npos);

  json list = json::parse(server_.api("GET", "/api/configs").body);
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["id"], "one");
  EXPECT_EQ(list["items"][0]["status"]["sub_state"], "running");

  // Actions run in order. An empty body and an empty action both get 400. "status" answers 200 and
  // records no command, since show calls are filtered out. "enable" is refused with 500. "restart"
  // records exactly one command.
  struct Action {
    std::string body;
    int status;
    std::string error, call;
  } actions[] = {
      {"", 400, "Нужно указать действие", ""},
      {R"({"action":""})", 400, "Нужно указать действие", ""},
      {R"({"action":"status"})", 200, "", ""},
      {R"({"action":"enable"})", 500, "unsupported action", ""},
      {R"({"action":"restart"})", 200, "", "restart " + unit},
  };
  for (const auto& a : actions) {
    SCOPED_TRACE(a.body);
    clear_calls();
    HttpReply r = server_.api("POST", "/api/configs/one/actions", a.body);
    EXPECT_EQ(r.status, a.status);
    json j = json::parse(r.body);
    if (a.status == 200) {
      EXPECT_EQ(j["status"]["active_state"], "active");
    } else {
      EXPECT_EQ(j["error"], a.error);
    }
    auto calls = systemctl_calls();
    EXPECT_EQ(calls, a.call.empty() ? std::vector<std::string>{}
                                    : std::vector<std::string>{a.call});
  }

  server_.fake_answer("journalctl", "line one\nline two\n");
  struct Logs {
    std::string query, count;
  } logs[] = {{"?lines=50", "50"},   {"?lines=abc", "200"}, {"", "200"},
              {"?lines=0", "200"},   {"?lines=-3", "200"},  {"?lines=100000", "100000"}};
  for (const auto& l : logs) {
    SCOPED_TRACE(l.query);
    fs::remove(server_.fake_state() / "journalctl.calls");
    HttpReply r = server_.api("GET", "/api/configs/one/logs" + l.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["logs"], "line one\nline two\n");
    EXPECT_EQ(server_.fake_calls("journalctl"),
              std::vector<std::string>{"-u " + unit + " -n " + l.count +
                                       " --no-pager --output=short-iso"});
  }

  // Duplicate returns a draft without storing anything. It has an empty id, a suffixed name and
  // cleared flags, but the secrets are copied.
  json draft = json::parse(server_.api("GET", "/api/configs/one/duplicate").body)["draft"];
  EXPECT_EQ(draft["id"], "");
  EXPECT_EQ(draft["name"], "Office (копия)");
  EXPECT_EQ(draft["enable_on_start"], false);
  EXPECT_EQ(draft["start_now"], false);
  EXPECT_EQ(draft["dns_resolver_auto"], true);
  EXPECT_EQ(draft["settings"]["auth_password"], "secret-auth");
  EXPECT_EQ(json::parse(server_.api("GET", "/api/configs").body)["items"].size(), 1u);

  clear_calls();
  // The unit file is removed beforehand, and the delete still succeeds.
  fs::remove(server_.dir() / "systemd" / unit);  // already gone: no failure
  HttpReply del = server_.api("DELETE", "/api/configs/one");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"ok":true})");
  // Deletion stops the unit, then disables it, then reloads, and it removes the instance
  // directory.
  EXPECT_EQ(systemctl_calls(), (std::vector<std::string>{"stop " + unit, "disable " + unit,
                                                         "daemon-reload"}));
  EXPECT_FALSE(fs::exists(server_.dir() / "instances/one"));
  EXPECT_EQ(server_.api("GET", "/api/configs").body, R"({"items":[]})");
}

TEST_F(ConfigApi, UplinkListsAndPortCheck) {
  // request sends what api sends without any additions. The internal list answers it, while the
  // uplink list refuses it with 401.
  EXPECT_EQ(server_.request("GET", "/api/internal/l3-tunnels").body, R"({"items":[]})");
  EXPECT_EQ(server_.api("GET", "/api/uplink-tunnels").body, R"({"items":[]})");
  create(hysteria_body(25001, {{"id", "pf"}}));
  create(hysteria_body(25002, {{"id", "hy-l3"}, {"mode", "l3_uplink"},
                               {"interface_name", "hy0"}}));
  // The padded mode " l3_uplink " is trimmed and accepted, and this L3 create needs no local port.
  create({{"name", "tuic"}, {"id", "tuic"}, {"type", "tuic_l3"}, {"mode", " l3_uplink "},
          {"interface_name", "tun7"}, {"mtu", 1400}});
  json items = json::parse(server_.request("GET", "/api/internal/l3-tunnels").body)["items"];
  std::set<std::string> ids;
  for (auto& i : items) {
    ids.insert(i["id"]);
    EXPECT_EQ(i["mode"], "l3_uplink");
    EXPECT_EQ(i["provider"], "quarvel");
    EXPECT_EQ(i.size(), 13u);
  }
  // The port_forward config pf is left out, so only L3 uplink configs are listed.
  EXPECT_EQ(ids, (std::set<std::string>{"hy-l3", "tuic"}));
  EXPECT_EQ(server_.request("GET", "/api/uplink-tunnels").status, 401);

  struct Case {
    json body;
    int status;
    json answer;
  } cases[] = {
      {{{"local_port", 25001}, {"remote_port", 1}}, 200,
       {{"db_conflict", true}, {"config_id", "pf"}, {"os_conflict", false}, {"os_details", ""}}},
      {{{"local_port", 25001}, {"remote_port", 1}, {"exclude_id", "pf"}}, 200,
       {{"db_conflict", false}, {"config_id", ""}, {"os_conflict", false}, {"os_details", ""}}},
      {{{"local_port", 0}, {"remote_port", 1}}, 400,
       {{"error", "Локальный порт должен быть в диапазоне 1..65535"}}},
      {{{"local_port", 1}}, 400, {{"error", "Удаленный порт должен быть в диапазоне 1..65535"}}},
      {{{"local_port", "1"}}, 400, {{"error", "Неверные параметры"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    HttpReply r = server_.api("POST", "/api/ports/validate", c.body.dump());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body), c.answer);
  }
}

TEST_F(ConfigApi, ConcurrentChangesLeaveAConsistentStore) {
  create(hysteria_body(26001, {{"id", "shared"}}));
  std::vector<std::future<int>> runs;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value so each update writes a distinct name. server_ is shared by
    // reference.
    runs.push_back(std::async(std::launch::async, [&, i] {
      json b = hysteria_body(26001);
      b["name"] = "name-" + std::to_string(i);
      return server_.api("PUT", "/api/configs/shared", b.dump()).status;
    }));
    // All eight creates target port 26500, so at most one can win and the rest must conflict.
    runs.push_back(std::async(std::launch::async, [&] {
      return server_.api("POST", "/api/configs", hysteria_body(26500).dump()).status;
    }));
  }
  int creates_ok = 0, conflicts = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    int status = runs[i].get();
    // Updates and creates were pushed in turn, so even indices hold update results and odd indices
    // hold create results.
    if (i % 2 == 0) {
      EXPECT_EQ(status, 200);
    } else if (status == 201) {
      ++creates_ok;
    } else {
      EXPECT_EQ(status, 409);
      ++conflicts;
    }
  }
  EXPECT_EQ(creates_ok, 1);
  EXPECT_EQ(conflicts, 7);
  json items = json::parse(server_.api("GET", "/api/configs").body)["items"];
  // The store holds only "shared" plus the single create that won.
  EXPECT_EQ(items.size(), 2u);
  // The unit file on disk belongs to the update that the store kept last.
  json shared = json::parse(server_.api("GET", "/api/configs/shared").body)["item"];
  std::ifstream unit(server_.dir() / "systemd/quarvel-shared.service");
  std::string text((std::istreambuf_iterator<char>(unit)), {});
  EXPECT_NE(text.find(shared["name"].get<std::string>()), std::string::npos);
}

}  // namespace
}  // namespace quarvel::test
