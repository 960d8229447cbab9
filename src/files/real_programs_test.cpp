// Generated files checked by the programs that read them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "files/artifact_writer.hpp"
#include "files/testing.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The name is passed as $0 of the sh -c script, so it reaches command -v as one word and is never
// parsed as shell text.
bool on_path(const std::string& program) {
  return testing::run({"sh", "-c", "command -v \"$0\"", program}).exit_code ==
         0;
}

ClientConfig record(const std::string& id, const std::string& type) {
  ClientConfig c;
  c.id = id;
  // The name carries %, quotes and a backslash, so every generated file has to quote or escape it
  // correctly.
  c.name = "Office 100% \"main\" \\ link";
  c.type = type;
  c.service_name = "quarvel-" + id + ".service";
  c.local_host = "127.0.0.1";
  c.local_port = 1194;
  c.remote_host = "10.8.0.1";
  c.remote_port = 1194;
  c.interface_name = "tun-" + id.substr(0, 6);
  return c;
}

// A scratch tree with separate systemd, log and tool roots; a stub executable at
// usr/local/bin/hysteria under the tool root makes a lookup of the system Hysteria program there
// find a file.
struct Written {
  testing::TempDir dir;
  // dir is declared before roots, so it is constructed first and roots can be built from its
  // paths.
  ArtifactRoots roots{dir / "systemd", dir / "log", dir / "root"};
  BuiltinHosts hosts;

  Written() {
    fs::create_directories(roots.systemd_root);
    fs::create_directories(roots.log_root);
    fs::create_directories(roots.tool_root / "usr/local/bin");
    testing::put_file(roots.tool_root / "usr/local/bin/hysteria",
                      "#!/bin/sh\n", 0755);
  }

  // Fills in default settings for the type and writes the artifacts into a per-id instance
  // directory. A failure is recorded, but the config is returned anyway.
  ClientConfig write(const std::string& id, const std::string& type,
                     const json& settings = json::object()) {
    ClientConfig c = record(id, type);
    const fs::path instance = dir / "instances" / id;
    fs::create_directories(instance);
    const auto st = write_artifacts(
        c, with_defaults(type, settings, hosts), instance, roots, hosts);
    EXPECT_TRUE(st.has_value()) << st.error().message;
    return c;
  }
};

TEST(RealPrograms, SystemdAcceptsEveryUnit) {
  if (!on_path("systemd-analyze")) GTEST_SKIP() << "systemd-analyze missing";
  // A trial unshare tells whether bind mounts in a private namespace are possible here.
  if (testing::run({"unshare", "--mount", "--propagation", "private", "--",
                    "true"})
          .exit_code != 0) {
    GTEST_SKIP() << "cannot make a private mount namespace (needs root) to "
                    "put stand-ins at /usr/local/bin";
  }
  Written w;
  std::vector<std::string> units;
  const std::string types[] = {
      "stunnel",          "hysteria",  "hysteria_l3",
      "xray_openvpn_tcp", "trojan_port_forward", "tuic_port_forward",
      "vless_l3",         "trojan_l3", "tuic_l3",
      "ssh_openvpn_tcp"};
  int n = 0;
  for (const std::string& type : types) {
    // Ids c0, c1 and so on keep every unit and instance directory distinct.
    const ClientConfig c = w.write("c" + std::to_string(n++), type);
    units.push_back(c.unit_path);
  }
  // The fixed programs of the units, seen only inside the namespace.
  const fs::path bin = w.dir / "bin";
  fs::create_directories(bin);
  for (const char* name : {"xray", "sing-box", "l3-cleanup.sh"}) {
    testing::put_file(bin / name, "#!/bin/sh\n", 0755);
  }
  // "_" becomes $0 and the bin path $1 of the bash script; after the bind mount, shift leaves only
  // the unit paths in "$@". The private mount namespace keeps the bind over /usr/local/bin
  // invisible to the host.
  std::vector<std::string> argv = {
      "unshare", "--mount", "--propagation", "private", "--", "bash", "-c",
      "mount --bind \"$1\" /usr/local/bin && shift && "
      "exec systemd-analyze verify \"$@\"",
      "_", bin.string()};
  argv.insert(argv.end(), units.begin(), units.end());
  const auto out = testing::run(argv);
  EXPECT_EQ(out.exit_code, 0) << out.text;
  // systemd-analyze also reports problems that do not fail it.
  EXPECT_EQ(out.text, "");
}

TEST(RealPrograms, BashAndShellcheckAcceptTheSshScript) {
  Written w;
  // The second variant puts shell metacharacters, quotes, an option-like user and a host with a
  // blank into every SSH field.
  const json variants[] = {
      json::object(),
      {{"ssh_password", "pa$$`id`\"\\ 'x'"},
       {"ssh_key_passphrase", "$(reboot)"},
       {"ssh_private_key", "KEY"},
       {"ssh_user", "-oProxyCommand=touch /tmp/pwned"},
       {"ssh_host", "host name"}},
  };
  int n = 0;
  for (const json& settings : variants) {
    SCOPED_TRACE(settings.dump());
    const ClientConfig c =
        w.write("s" + std::to_string(n++), "ssh_openvpn_tcp", settings);
    // bash -n only parses the script, so nothing in it runs.
    const auto syntax = testing::run({"bash", "-n", c.script_path});
    EXPECT_EQ(syntax.exit_code, 0) << syntax.text;
    // Without shellcheck, only the bash syntax check applies.
    if (!on_path("shellcheck")) continue;
    const auto lint = testing::run({"shellcheck", c.script_path});
    EXPECT_EQ(lint.exit_code, 0) << lint.text;
  }
}

// Runs the script with a stand-in at /usr/bin/ssh that records its
// arguments and what the askpass program answers.
TEST(RealPrograms, SshScriptPassesValuesAsDataAndAnswersPassphrase) {
  if (testing::run({"unshare", "--mount", "--propagation", "private", "--",
                    "true"})
          .exit_code != 0) {
    GTEST_SKIP() << "cannot make a private mount namespace (needs root) to "
                    "stand in for /usr/bin/ssh";
  }
  if (!fs::exists("/usr/bin/ssh")) {
    GTEST_SKIP() << "no /usr/bin/ssh to bind a stand-in over";
  }
  Written w;
  const fs::path log = w.dir / "ssh.log";
  const fs::path fake = w.dir / "fake-ssh";
  // The stub logs each argument in brackets on its own line, then runs $SSH_ASKPASS and logs the
  // answer. Its exit status 3 is what the script is expected to end with.
  testing::put_file(fake,
                    "#!/bin/sh\n"
                    "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >'" +
                        log.string() +
                        "'\n"
                        "printf 'askpass=%s\\n' \"$(\"$SSH_ASKPASS\")\" >>'" +
                        log.string() + "'\nexit 3\n",
                    0755);
  const ClientConfig c = w.write(
      "p1", "ssh_openvpn_tcp",
      {{"ssh_user", "-oProxyCommand=touch /tmp/pwned"},
       {"ssh_host", "ssh.example.net"},
       {"ssh_port", 2222},
       {"ssh_private_key", "KEY"},
       {"ssh_key_passphrase", "p$(echo no)`x`\"q"}});
  // Inside the private namespace the stub is bound over /usr/bin/ssh, and the script is then
  // exec'd.
  const auto out = testing::run(
      {"unshare", "--mount", "--propagation", "private", "--", "bash", "-c",
       "mount --bind \"$1\" /usr/bin/ssh && exec \"$2\"", "_",
       fake.string(), c.script_path});
  EXPECT_EQ(out.exit_code, 3) << out.text;
  const std::string dir = (w.dir / "instances" / "p1").string();
  // Every value arrives as exactly one argument, the user@host word comes after "--" so its
  // leading dash is not read as an option, and askpass returns the passphrase literally with no
  // expansion.
  EXPECT_EQ(testing::read_file(log),
            "[-i]\n[" + dir + "/ssh_key]\n[-N]\n[-o]\n"
            "[ExitOnForwardFailure=yes]\n[-o]\n[ServerAliveInterval=30]\n"
            "[-o]\n[ServerAliveCountMax=3]\n[-o]\n"
            "[StrictHostKeyChecking=accept-new]\n[-o]\n"
            "[UserKnownHostsFile=" + dir + "/known_hosts]\n[-p]\n[2222]\n"
            "[-L]\n[127.0.0.1:1194:10.8.0.1:1194]\n[--]\n"
            "[-oProxyCommand=touch /tmp/pwned@ssh.example.net]\n"
            "askpass=p$(echo no)`x`\"q\n");
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back.
int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A successful connect means something is listening on the loopback port.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok =
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(RealPrograms, StunnelStartsWithTheGeneratedFile) {
  if (!on_path("stunnel4")) GTEST_SKIP() << "stunnel4 missing";
  Written w;
  const int port = free_tcp_port();
  ClientConfig c = record("st1", "stunnel");
  // The local port is the freshly chosen one, so the accept address checked below is known.
  c.local_port = port;
  c.remote_host = "127.0.0.1";
  const fs::path instance = w.dir / "instances" / "st1";
  fs::create_directories(instance);
  const json settings = with_defaults(
      "stunnel",
      {{"connect_port", 9}, {"sni", "vpn.example.net"},
       {"check_host", "vpn.example.net"}},
      w.hosts);
  ASSERT_TRUE(
      write_artifacts(c, settings, instance, w.roots, w.hosts).has_value());

  const fs::path log = w.dir / "stunnel.out";
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdout goes to the log file and stderr is duplicated onto it, so all of stunnel's messages
  // land in one file.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string prog = "stunnel4";
  std::string conf = c.config_path;
  // posix_spawnp takes non-const char*, hence the writable strings.
  char* argv[] = {prog.data(), conf.data(), nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "stunnel4", &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  // Wait until it listens on the accept address, or until it gives up on
  // the file and exits.
  bool listening = false;
  bool exited = false;
  int status = 0;
  // At most 200 polls 50 ms apart, about ten seconds, stopping early once it listens or exits.
  for (int i = 0; i < 200 && !listening && !exited; ++i) {
    listening = accepts_connections(port);
    // WNOHANG reaps the child if it has already exited, without blocking.
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!listening && !exited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // A still-running stunnel is stopped and reaped, so no process outlives the test.
  if (!exited) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(listening) << testing::read_file(log);
  // stunnel reports a rejected file as "Configuration failed", which must not appear in the log.
  EXPECT_EQ(testing::read_file(log).find("Configuration failed"),
            std::string::npos)
      << testing::read_file(log);
}

}  // namespace
}  // namespace quarvel
