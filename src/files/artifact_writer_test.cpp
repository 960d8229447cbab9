/*
 * Tests write_artifacts end to end on a scratch tree. Each test builds a Machine, whose temporary
 * directory holds the instance directory and the unit, log and tool roots. It then builds a record
 * with record, fills its settings through with_defaults via defaulted, and checks the resulting
 * files, their modes, the paths and mode set on the config, and single lines of the client file
 * and unit. Table-driven tests make a fresh Machine for every case, so files from one case never
 * affect another. Refusal tests use all_files to show that nothing at all was written.
 */
#include "files/artifact_writer.hpp"

#include <gtest/gtest.h>

#include "files/testing.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests expect the first host as the default hysteria server and the third as the placeholder
// server for hysteria_l3 and trojan_port_forward.
const BuiltinHosts kHosts{"tun.example.net", "gw.example.net",
                          "ph.example.invalid"};

// A scratch machine: instance directory, unit directory, log directory and
// an empty tool tree.
class Machine {
 public:
  // Creating the instance directory meets write_artifacts' precondition that it exists; the tool
  // root starts empty, so hysteria resolves to a bare "hysteria" until a test places binaries
  // there.
  Machine() {
    fs::create_directories(instance());
    fs::create_directories(roots_.systemd_root);
    fs::create_directories(roots_.log_root);
    fs::create_directories(roots_.tool_root);
  }
  // "abc" matches the id set by record, from which the log names such as "abc-xray-access.log" are
  // derived.
  fs::path instance() const { return dir_ / "instances" / "abc"; }
  const ArtifactRoots& roots() const { return roots_; }
  fs::path unit() const { return roots_.systemd_root / "quarvel-abc.service"; }
  fs::path log(const std::string& name) const {
    return roots_.log_root / name;
  }
  fs::path tool(const std::string& rel) const {
    return roots_.tool_root / rel;
  }
  // Collects every non-directory entry under the temporary root as a sorted relative path; an
  // empty result means no client file, unit, log or leftover temporary file exists anywhere.
  std::vector<std::string> all_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (!e.is_directory()) {
        out.push_back(fs::relative(e.path(), dir_.path()).string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Status write(ClientConfig& c, const json& settings) const {
    return write_artifacts(c, settings, instance(), roots_, kHosts);
  }

 private:
  testing::TempDir dir_;
  // Built from dir_, so dir_ must stay declared before roots_; members are constructed in
  // declaration order.
  ArtifactRoots roots_{dir_ / "systemd", dir_ / "log", dir_ / "root"};
};

// The record starts in mode "port_forward" with a valid interface "sb0", so tests can see L3 types
// switched to "l3_uplink" and the interface name passed to ExecStartPost; mtu 0 is the value the
// tests expect to fall back to 1280.
ClientConfig record(const std::string& type) {
  ClientConfig c;
  c.id = "abc";
  c.name = "Office";
  c.type = type;
  c.service_name = "quarvel-abc.service";
  c.local_host = "127.0.0.1";
  c.local_port = 1194;
  c.remote_host = "10.8.0.1";
  c.remote_port = 8443;
  c.mode = "port_forward";
  c.interface_name = "sb0";
  c.mtu = 0;
  return c;
}

// write_artifacts expects the settings after with_defaults, so each test passes through here just
// as the real caller does.
json defaulted(const std::string& type, json settings = json::object()) {
  return with_defaults(type, settings, kHosts);
}

// Returns the first line that starts with `prefix`, or the marker "<no line PREFIX>", so an absent
// line compares as a readable value; the last line is found even without a final line feed.
std::string line_with(const std::string& text, const std::string& prefix) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) return line;
    start = end + 1;
  }
  return "<no line " + prefix + ">";
}

TEST(WriteArtifacts, FilesModesAndPathsPerType) {
  struct Case {
    std::string type;
    std::string file;
    mode_t mode;
    std::string exec;  // program and arguments before the file path
    bool l3;
  };
  const Case cases[] = {
      {"stunnel", "stunnel.conf", 0640, "/usr/bin/stunnel4 ", false},
      {"hysteria", "hysteria.yaml", 0640, "hysteria client -c ", false},
      {"hysteria_l3", "hysteria-l3.yaml", 0640, "hysteria client -c ", true},
      {"xray_openvpn_tcp", "xray.json", 0640, "/usr/local/bin/xray run -c ",
       false},
      {"trojan_port_forward", "trojan-xray.json", 0640,
       "/usr/local/bin/xray run -c ", false},
      {"tuic_port_forward", "tuic-pf.json", 0640,
       "/usr/local/bin/sing-box run -c ", false},
      {"vless_l3", "sing-box.json", 0640, "/usr/local/bin/sing-box run -c ",
       true},
      {"trojan_l3", "sing-box.json", 0640, "/usr/local/bin/sing-box run -c ",
       true},
      {"tuic_l3", "sing-box.json", 0640, "/usr/local/bin/sing-box run -c ",
       true},
      {"ssh_openvpn_tcp", "ssh-tunnel.sh", 0750, "", false},
  };
  // Each case gets a fresh machine, so a file left by an earlier type cannot satisfy a later
  // check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Machine m;
    ClientConfig cfg = record(c.type);
    const auto st = m.write(cfg, defaulted(c.type));
    ASSERT_TRUE(st.has_value()) << st.error().message;
    const fs::path client = m.instance() / c.file;
    EXPECT_EQ(cfg.config_path, client.string());
    EXPECT_EQ(cfg.unit_path, m.unit().string());
    // Only the SSH type sets script_path, and it equals config_path because the script is its
    // client file.
    EXPECT_EQ(cfg.script_path,
              c.type == "ssh_openvpn_tcp" ? client.string() : "");
    EXPECT_EQ(cfg.mode, c.l3 ? "l3_uplink" : "port_forward");
    EXPECT_EQ(testing::mode_of(client), c.mode);
    EXPECT_EQ(testing::mode_of(m.unit()), 0644u);
    const std::string unit = testing::read_file(m.unit());
    // ExecStart is the program prefix followed directly by the client path; the SSH script runs
    // itself, so its prefix is empty, and hysteria stays "hysteria" because the tool tree is
    // empty.
    EXPECT_EQ(line_with(unit, "ExecStart="),
              "ExecStart=" + c.exec + client.string());
    EXPECT_EQ(line_with(unit, "Description="),
              "Description=Quarvel client config Office (" + c.type + ")");
    // Only the four L3 types add an ExecStartPost that runs the cleanup script with the interface
    // name.
    EXPECT_EQ(line_with(unit, "ExecStartPost="),
              c.l3 ? "ExecStartPost=/usr/local/bin/l3-cleanup.sh sb0"
                   : "<no line ExecStartPost=>");
    if (c.file.ends_with(".json")) {
      EXPECT_TRUE(json::accept(testing::read_file(client)));
    }
  }
}

// unit_path is set before the type is checked, so it is filled even though the call fails, while
// config_path stays empty and no file is created.
TEST(WriteArtifacts, UnsupportedTypeWritesNothing) {
  Machine m;
  ClientConfig cfg = record("wireguard");
  const auto st = m.write(cfg, defaulted("wireguard"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "unsupported config type: wireguard");
  EXPECT_EQ(cfg.unit_path, m.unit().string());
  EXPECT_EQ(cfg.config_path, "");
  EXPECT_TRUE(m.all_files().empty());
}

// Takes the config by value and reads the client file through the copy's config_path, so the
// caller's record keeps the fields it passed in.
std::string client_file(const Machine& m, ClientConfig cfg,
                        const json& settings) {
  const auto st = m.write(cfg, settings);
  EXPECT_TRUE(st.has_value()) << st.error().message;
  return testing::read_file(cfg.config_path);
}

// Each case shows which value wins after with_defaults: for stunnel, the text port "8444" is read
// as a number, an unreadable "x" falls back to the record's 8443, and an empty connect host keeps
// the default 443; an mtu of 0 or -5 becomes 1280 while 1400 is kept; use_h3 switches xray to udp
// only when it is a boolean, not the text "true".
TEST(WriteArtifacts, FieldFallbacks) {
  struct Case {
    const char* name;
    std::string type;
    json settings;  // before with_defaults
    int mtu;
    std::string line;  // a line the client file must hold
  };
  const Case cases[] = {
      {"stunnel port from defaults", "stunnel", json::object(), 0,
       "connect = 10.8.0.1:443"},
      {"stunnel port as text", "stunnel", {{"connect_port", "8444"}}, 0,
       "connect = 10.8.0.1:8444"},
      {"stunnel unreadable port", "stunnel", {{"connect_port", "x"}}, 0,
       "connect = 10.8.0.1:8443"},
      {"stunnel empty connect host", "stunnel", {{"connect_host", ""}}, 0,
       "connect = 10.8.0.1:443"},
      {"tuic pf server port", "tuic_port_forward", json::object(), 0,
       "    \"server_port\": 0,"},
      {"tuic pf target port", "tuic_port_forward", json::object(), 0,
       "    \"override_port\": 51820,"},
      {"tuic l3 port", "tuic_l3", json::object(), 0,
       "      \"server_port\": 8446,"},
      {"vless l3 port", "vless_l3", json::object(), 0,
       "      \"server_port\": 443,"},
      {"trojan l3 port", "trojan_l3", json::object(), 0,
       "      \"server_port\": 443,"},
      {"mtu 0", "vless_l3", json::object(), 0, "      \"mtu\": 1280,"},
      {"mtu -5", "tuic_l3", json::object(), -5, "      \"mtu\": 1280,"},
      {"mtu 1400", "trojan_l3", json::object(), 1400, "      \"mtu\": 1400,"},
      {"hysteria l3 mtu", "hysteria_l3", json::object(), -1, "  mtu: 1280"},
      {"hysteria l3 tun address", "hysteria_l3", json::object(), 0,
       "    ipv4: 172.31.221.2/30"},
      {"hysteria unset passwords", "hysteria", json::object(), 0,
       "auth: fill-this"},
      {"hysteria default server", "hysteria", json::object(), 0,
       "server: tun.example.net:443"},
      {"hysteria l3 placeholder server", "hysteria_l3", json::object(), 0,
       "server: ph.example.invalid:443"},
      {"xray nil user", "xray_openvpn_tcp", json::object(), 0,
       "                \"id\": \"00000000-0000-0000-0000-000000000000\","},
      {"xray h3 as text stays tcp", "xray_openvpn_tcp", {{"use_h3", "true"}},
       0, "        \"network\": \"tcp\","},
      {"xray h3 as boolean", "xray_openvpn_tcp", {{"use_h3", true}}, 0,
       "        \"network\": \"udp\","},
      {"trojan placeholder server", "trojan_port_forward", json::object(), 0,
       "            \"address\": \"ph.example.invalid\","},
      {"trojan older server_name", "trojan_port_forward",
       {{"server_name", "old.example.net"}}, 0,
       "          \"serverName\": \"old.example.net\""},
      {"trojan network normalised", "trojan_port_forward",
       {{"network", " WS "}}, 0, "        \"network\": \"ws\","},
      {"ssh user default", "ssh_openvpn_tcp", json::object(), 0,
       "SSH_USER=\"ferrin\""},
      {"ssh host from record", "ssh_openvpn_tcp", json::object(), 0,
       "SSH_HOST=\"10.8.0.1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    ClientConfig cfg = record(c.type);
    cfg.mtu = c.mtu;
    const std::string text = client_file(m, cfg, defaulted(c.type, c.settings));
    // Adding "\n" in front and requiring "\n" after makes the expected text match only as a whole
    // line, so it cannot match as the prefix of a longer line.
    EXPECT_NE(("\n" + text).find("\n" + c.line + "\n"), std::string::npos)
        << text;
  }
}

// The /32 route for server_ip appears only in tuic_l3's sing-box file, even though all three L3
// types receive the same setting.
TEST(WriteArtifacts, DirectRouteOnlyForTuicWithServerIp) {
  const std::string rule = "\"ip_cidr\": [\"203.0.113.7/32\"]";
  for (const std::string type : {"vless_l3", "trojan_l3", "tuic_l3"}) {
    SCOPED_TRACE(type);
    Machine m;
    ClientConfig cfg = record(type);
    cfg.mtu = 1400;
    const std::string text = client_file(
        m, cfg, defaulted(type, {{"server_ip", "203.0.113.7"}}));
    EXPECT_EQ(text.find(rule) != std::string::npos, type == "tuic_l3");
    EXPECT_EQ(cfg.mtu, 1400);
  }
}

// A log that already exists keeps its content and its 0600 mode, while the missing access log is
// created empty with 0640; the xray file points at that access log by its absolute path.
TEST(WriteArtifacts, XrayLogsCreatedButNeverTruncated) {
  Machine m;
  testing::put_file(m.log("abc-xray-error.log"), "old error\n", 0600);
  ClientConfig cfg = record("xray_openvpn_tcp");
  ASSERT_TRUE(m.write(cfg, defaulted(cfg.type)).has_value());
  EXPECT_EQ(testing::read_file(m.log("abc-xray-access.log")), "");
  EXPECT_EQ(testing::mode_of(m.log("abc-xray-access.log")), 0640u);
  EXPECT_EQ(testing::read_file(m.log("abc-xray-error.log")), "old error\n");
  EXPECT_EQ(testing::mode_of(m.log("abc-xray-error.log")), 0600u);
  const std::string text = testing::read_file(cfg.config_path);
  EXPECT_NE(text.find("\"access\": \"" + m.log("abc-xray-access.log").string()),
            std::string::npos);

  // A second type writing into the same machine uses its own "abc-trojan-" log names, so the xray
  // logs are left as they are.
  ClientConfig trojan = record("trojan_port_forward");
  ASSERT_TRUE(m.write(trojan, defaulted(trojan.type)).has_value());
  EXPECT_TRUE(fs::exists(m.log("abc-trojan-access.log")));
  EXPECT_TRUE(fs::exists(m.log("abc-trojan-error.log")));
}

// Log files are created only when their directory exists; a missing log root still lets the call
// succeed and write the client file.
TEST(WriteArtifacts, MissingLogDirectoryIsIgnored) {
  Machine m;
  ArtifactRoots roots = m.roots();
  roots.log_root = roots.log_root / "missing";
  ClientConfig cfg = record("xray_openvpn_tcp");
  const auto st =
      write_artifacts(cfg, defaulted(cfg.type), m.instance(), roots, kHosts);
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(fs::exists(cfg.config_path));
}

// A key without a final line feed gets one, and one that already ends in a line feed is written
// unchanged, leading blanks included; a blank or non-text key writes no key file and leaves
// SSH_KEY empty in the script.
TEST(WriteArtifacts, SshKeyRules) {
  struct Case {
    const char* name;
    json key;
    std::optional<std::string> file;  // absent: no key file
  };
  const Case cases[] = {
      {"no final line feed", "-----BEGIN KEY-----\nAAA\n-----END KEY-----",
       "-----BEGIN KEY-----\nAAA\n-----END KEY-----\n"},
      {"with final line feed", "  KEY\n", "  KEY\n"},
      {"blank", "  \n\t", std::nullopt},
      {"not a text", 42, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    ClientConfig cfg = record("ssh_openvpn_tcp");
    const std::string script = client_file(
        m, cfg, defaulted(cfg.type, {{"ssh_private_key", c.key}}));
    const fs::path key = m.instance() / "ssh_key";
    if (c.file) {
      EXPECT_EQ(testing::read_file(key), *c.file);
      EXPECT_EQ(testing::mode_of(key), 0600u);
      EXPECT_NE(script.find("\nSSH_KEY=\"" + key.string() + "\"\n"),
                std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(key));
      EXPECT_NE(script.find("\nSSH_KEY=\"\"\n"), std::string::npos);
    }
  }
}

// Uses versions/hysteria-<version> only when it is a regular file, with the version trimmed of
// blanks; an absent entry, a directory or an empty version falls back to usr/local/bin/hysteria
// under the tool root when that exists, and otherwise to a bare "hysteria".
TEST(WriteArtifacts, HysteriaProgramChoice) {
  Machine m;
  const fs::path versions = m.tool("opt/hysteria/versions");
  fs::create_directories(versions);
  testing::put_file(versions / "hysteria-2.6.0", "", 0755);
  fs::create_directories(versions / "hysteria-2.7.0");  // a directory
  const auto exec_for = [&](const std::string& version) {
    ClientConfig cfg = record("hysteria");
    const auto st =
        m.write(cfg, defaulted(cfg.type, {{"hysteria_version", version}}));
    EXPECT_TRUE(st.has_value()) << st.error().message;
    const std::string line =
        line_with(testing::read_file(m.unit()), "ExecStart=");
    // Cuts at " client -c ", leaving "ExecStart=" followed by the chosen program.
    return line.substr(0, line.find(" client -c "));
  };
  EXPECT_EQ(exec_for("2.6.0"), "ExecStart=" + (versions / "hysteria-2.6.0").string());
  EXPECT_EQ(exec_for(" 2.6.0 "), "ExecStart=" + (versions / "hysteria-2.6.0").string());
  EXPECT_EQ(exec_for("2.5.0"), "ExecStart=hysteria");
  EXPECT_EQ(exec_for("2.7.0"), "ExecStart=hysteria");
  fs::create_directories(m.tool("usr/local/bin"));
  testing::put_file(m.tool("usr/local/bin/hysteria"), "", 0755);
  EXPECT_EQ(exec_for("2.5.0"),
            "ExecStart=" + m.tool("usr/local/bin/hysteria").string());
  EXPECT_EQ(exec_for(""),
            "ExecStart=" + m.tool("usr/local/bin/hysteria").string());
}

// systemd expands % specifiers in unit values, so each percent sign is doubled: "100% office %n"
// becomes "100%% office %%n".
TEST(WriteArtifacts, PercentInNameIsEscapedForSystemd) {
  Machine m;
  ClientConfig cfg = record("stunnel");
  cfg.name = "100% office %n";
  ASSERT_TRUE(m.write(cfg, defaulted(cfg.type)).has_value());
  EXPECT_EQ(line_with(testing::read_file(m.unit()), "Description="),
            "Description=Quarvel client config 100%% office %%n (stunnel)");
}

// Values that would change what a unit runs are refused before any file is
// touched, whatever path the config came by.
TEST(WriteArtifacts, UnitUnsafeValuesAreRefused) {
  struct Case {
    const char* name;
    std::string type;
    std::string interface_name;
    std::string instance;  // instance directory name
    json settings;
    std::string want;  // message; "{dir}" stands for the instance directory
  };
  const Case cases[] = {
      {"interface with blank and command", "vless_l3", "sb0; rm -rf /", "abc",
       json::object(), R"(invalid interface name: "sb0; rm -rf /")"},
      {"interface too long", "tuic_l3", "abcdefghijklmnop", "abc",
       json::object(), R"(invalid interface name: "abcdefghijklmnop")"},
      {"interface empty", "hysteria_l3", "", "abc", json::object(),
       R"(invalid interface name: "")"},
      {"interface with percent", "trojan_l3", "tun%n", "abc", json::object(),
       R"(invalid interface name: "tun%n")"},
      {"version with path", "hysteria", "sb0", "abc",
       {{"hysteria_version", "../../../bin/sh"}},
       R"(invalid hysteria_version: "../../../bin/sh")"},
      {"version with arguments", "hysteria_l3", "hy0", "abc",
       {{"hysteria_version", "2.6.0 --evil"}},
       R"(invalid hysteria_version: "2.6.0 --evil")"},
      {"instance path with blank", "stunnel", "sb0", "a b", json::object(),
       "unsafe path for unit command line: \"{dir}/stunnel.conf\""},
      {"instance path with dollar", "ssh_openvpn_tcp", "sb0", "a$HOME",
       json::object(),
       "unsafe path for unit command line: \"{dir}/ssh-tunnel.sh\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // The instance directory is a sibling of "abc" named by the case, so an unsafe path comes from
    // the directory itself rather than from a file name.
    const fs::path instance = m.instance().parent_path() / c.instance;
    fs::create_directories(instance);
    ClientConfig cfg = record(c.type);
    cfg.interface_name = c.interface_name;
    const auto st = write_artifacts(cfg, defaulted(c.type, c.settings),
                                    instance, m.roots(), kHosts);
    ASSERT_FALSE(st.has_value());
    std::string want = c.want;
    // Replaces the five characters of "{dir}" with the actual instance path.
    if (auto p = want.find("{dir}"); p != std::string::npos) {
      want.replace(p, 5, instance.string());
    }
    EXPECT_EQ(st.error().message, want);
    // Refusals happen before any write, so not even a log file or temporary file is left behind.
    EXPECT_TRUE(m.all_files().empty());
  }
}

// A line break in the name would add a directive of its own to the unit; rendering refuses the
// name, and nothing is written.
TEST(WriteArtifacts, LineBreakInNameWritesNoFile) {
  Machine m;
  ClientConfig cfg = record("stunnel");
  cfg.name = "Office\nExecStartPre=/bin/sh -c evil";
  const auto st = m.write(cfg, defaulted(cfg.type));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "execute template: unit: field Description contains a line "
            "break, which this file format cannot hold");
  EXPECT_TRUE(m.all_files().empty());
}

// The second write keeps the mode set by hand and produces identical text, so rewriting the files
// is repeatable.
TEST(WriteArtifacts, RewriteKeepsHandChangedModeAndIsRepeatable) {
  Machine m;
  ClientConfig cfg = record("stunnel");
  ASSERT_TRUE(m.write(cfg, defaulted(cfg.type)).has_value());
  const std::string first = testing::read_file(cfg.config_path);
  ASSERT_EQ(::chmod(cfg.config_path.c_str(), 0600), 0);
  ASSERT_TRUE(m.write(cfg, defaulted(cfg.type)).has_value());
  EXPECT_EQ(testing::mode_of(cfg.config_path), 0600u);
  EXPECT_EQ(testing::read_file(cfg.config_path), first);
}

// A directory at a target path makes that step's rename fail with "Is a directory", and the
// message names the step that failed.
TEST(WriteArtifacts, WriteFailuresNameTheirStep) {
  Machine m;
  // A directory where the unit file should be makes the last step fail;
  // the client file written before it stays.
  fs::create_directories(m.unit() / "x");
  ClientConfig cfg = record("tuic_port_forward");
  const auto st = m.write(cfg, defaulted(cfg.type));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "write unit: rename " + m.unit().string() + ": Is a directory");
  // The client file was written in an earlier step, so it stays when the unit step fails.
  EXPECT_TRUE(fs::exists(cfg.config_path));

  Machine m2;
  fs::create_directories(m2.instance() / "ssh_key" / "x");
  ClientConfig ssh = record("ssh_openvpn_tcp");
  const auto st2 = m2.write(ssh, defaulted(ssh.type, {{"ssh_private_key", "K"}}));
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().message, "write ssh private key: rename " +
                                     (m2.instance() / "ssh_key").string() +
                                     ": Is a directory");

  Machine m3;
  fs::create_directories(m3.instance() / "sing-box.json" / "x");
  ClientConfig l3 = record("tuic_l3");
  const auto st3 = m3.write(l3, defaulted(l3.type));
  ASSERT_FALSE(st3.has_value());
  EXPECT_EQ(st3.error().message,
            "write sing-box config: rename " +
                (m3.instance() / "sing-box.json").string() +
                ": Is a directory");
  // The client step fails first, so the unit step never runs.
  EXPECT_FALSE(fs::exists(m3.unit()));
}

}  // namespace
}  // namespace quarvel
