#include "system/tool_installer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../../tests/fakes/fake_env.hpp"
#include "base/text.hpp"
#include "system/process.hpp"

// The process environment, handed to posix_spawnp so the server sees the test's PATH.
extern char** environ;

namespace quarvel {
namespace {

using fakes::FakeEnv;
using fakes::ScopedEnv;
using fakes::TempDir;
namespace fs = std::filesystem;

std::string sha256_of(const std::string& path) {
  ProcessResult r = run({"sha256sum", path}, Output::kStdout);
  // sha256sum starts its line with the 64 hex digits of the digest; a failed run gives "".
  return r.output.substr(0, 64);
}

// `openssl s_server -HTTP` on a free loopback port, serving a folder whose
// files hold whole HTTP answers, with a throwaway self-signed certificate.
class HttpsServer {
 public:
  HttpsServer() {
    fs::create_directory(www());
    ProcessResult cert =
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             dir_ / "key.pem", "-out", dir_ / "ca.pem", "-days", "2", "-subj",
             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!cert.ok()) throw std::runtime_error("openssl req: " + cert.output);
    start();
  }
  ~HttpsServer() {
    // SIGTERM, then waitpid to reap the server before the temporary folder is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  std::string ca_file() const { return dir_ / "ca.pem"; }
  std::string url(const std::string& name) const {
    return "https://127.0.0.1:" + port_ + "/" + name;
  }
  // A 200 answer with `body`; answers the file holding the body alone,
  // for digests.
  std::string serve(const std::string& name, const std::string& body) {
    // s_server -HTTP sends a file's bytes as the whole response, so the file holds the status
    // line, headers and body. A separate body-only file gives sha256_of the digest of what the
    // download saves.
    write_answer(name, "HTTP/1.0 200 OK\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
    fakes::write_file(dir_ / ("body-" + name), body);
    return dir_ / ("body-" + name);
  }
  void serve_status(const std::string& name, const std::string& status_line) {
    // A fixed four-byte body "nope" under any status line.
    write_answer(
        name, "HTTP/1.0 " + status_line + "\r\nContent-Length: 4\r\n\r\nnope");
  }
  void redirect(const std::string& name, const std::string& target) {
    // A 302 whose Location is a path on the same server; the tests use it to check that downloads
    // follow redirects.
    write_answer(name, "HTTP/1.0 302 Found\r\nLocation: " + target +
                           "\r\nContent-Length: 0\r\n\r\n");
  }

 private:
  std::string www() const { return dir_ / "www"; }
  void write_answer(const std::string& name, const std::string& text) {
    fakes::write_file(www() + "/" + name, text);
  }

  void start() {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on stdout survives the
    // exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Runs the server inside www, so request paths are looked up there. addchdir_np is a glibc
    // extension.
    posix_spawn_file_actions_addchdir_np(&fa, www().c_str());
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY,
                                     0);
    std::vector<std::string> argv = {
        "openssl", "s_server",      "-HTTP", "-accept",       "127.0.0.1:0",
        "-cert",   dir_ / "ca.pem", "-key",  dir_ / "key.pem"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc =
        ::posix_spawnp(&pid_, "openssl", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("spawn openssl s_server");
    // The server names its port once it listens: "ACCEPT 127.0.0.1:<port>".
    std::string seen;
    char c;
    // Reads one byte at a time until a whole line holding the ACCEPT marker has arrived.
    while (::read(out_, &c, 1) == 1) {
      seen += c;
      std::size_t at = seen.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos && c == '\n') {
        port_ = std::string(trim(seen.substr(at + 17)));
        return;
      }
    }
    throw std::runtime_error("s_server did not start: " + seen);
  }

  // Members are destroyed after the destructor body, so the server is already stopped when the
  // certificate folder goes.
  TempDir dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string port_;
};

// Every installer must remove its private directory when done; TMPDIR
// points at a folder the test can inspect.
struct InstallerFixture {
  FakeEnv env;
  TempDir tmp;
  // Declared after tmp, so TMPDIR is restored before the folder is removed.
  ScopedEnv tmpdir{"TMPDIR", tmp.path()};

  bool no_install_dir_left() const {
    for (const auto& entry : fs::directory_iterator(tmp.path()))
      if (entry.path().filename().string().starts_with("quarvel-install-"))
        return false;
    return true;
  }
};

// Each case uses default settings, which have no digests. Any installer that ran would return an
// error, so success shows that none ran.
TEST(ToolInstaller, PresentToolsAndToollessTypesInstallNothing) {
  struct Case {
    const char* type;
    const char* program;  // put on PATH first; nullptr for none
  } cases[] = {
      {"ssh_openvpn_tcp", nullptr},
      {"unknown", nullptr},
      {"", nullptr},
      {"Hysteria", nullptr},
      {"hysteria", "hysteria"},
      {"hysteria_l3", "hysteria"},
      {"xray_openvpn_tcp", "xray"},
      {"trojan_port_forward", "xray"},
      {"stunnel", "stunnel4"},
      {"vless_l3", "sing-box"},
      {"trojan_l3", "sing-box"},
      {"tuic_l3", "sing-box"},
      {"tuic_port_forward", "sing-box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    InstallerFixture fx;
    if (c.program) fx.env.add_fake(c.program);
    // The version text is matched anywhere in standard output.
    fx.env.set_stdout("sing-box", "sing-box version 1.13.14\n\nTags: x\n");
    // Any installer that ran would fail: no digests are configured.
    ToolInstaller installer(InstallerSettings{});
    Status s = installer.ensure_dependencies(c.type);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    // An untouched uname shows that the sing-box installer never started.
    EXPECT_TRUE(fx.env.calls("uname").empty());
    EXPECT_TRUE(fx.no_install_dir_left());
  }
}

TEST(ToolInstaller, MissingOrStaleToolsStartTheirInstaller) {
  InstallerSettings settings;
  // The digest check fails before any download, so these hosts are never contacted.
  settings.hysteria_installer_url = "https://h.invalid/h.sh";
  settings.xray_installer_url = "https://x.invalid/x.sh";
  settings.sing_box_archive_url = "https://s.invalid/{version}/{arch}.tgz";
  // With uname answering x86_64 the pattern becomes the amd64 URL for version 1.13.14, and the
  // amd64 variable is named.
  const std::string sing_box_refused =
      "install/update sing-box 1.13.14: no SHA-256 configured for "
      "https://s.invalid/1.13.14/amd64.tgz (set "
      "QUARVEL_SING_BOX_ARCHIVE_SHA256_AMD64): ";
  struct Case {
    const char* name;
    const char* type;
    std::function<void(FakeEnv&)> setup;
    std::string error;
  } cases[] = {
      {"no hysteria", "hysteria_l3", [](FakeEnv&) {},
       "install/update hysteria: no SHA-256 configured for "
       "https://h.invalid/h.sh (set QUARVEL_HYSTERIA_INSTALLER_SHA256): "},
      {"no xray", "trojan_port_forward", [](FakeEnv&) {},
       "install/update xray: no SHA-256 configured for https://x.invalid/x.sh "
       "(set QUARVEL_XRAY_INSTALLER_SHA256): "},
      {"old sing-box", "tuic_l3",
       [](FakeEnv& e) {
         e.add_fake("sing-box");
         e.set_stdout("sing-box", "sing-box version 1.12.0\n");
       },
       sing_box_refused},
      {"sing-box that cannot tell", "vless_l3",
       [](FakeEnv& e) {
         e.add_fake("sing-box");
         e.set_stdout("sing-box", "1.13.14\n");
         // The version is printed, but the non-zero exit makes the program count as not current.
         e.set_exit("sing-box", 1);
       },
       sing_box_refused},
      {"version only on stderr", "trojan_l3",
       [](FakeEnv& e) {
         e.add_fake("sing-box");
         // Only stdout is searched, so a version on stderr is not enough.
         e.set_stderr("sing-box", "sing-box version 1.13.14\n");
       },
       sing_box_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerFixture fx;
    // Keep real client programs out of sight.
    ScopedEnv path("PATH", fx.env.bin_dir() + ":" + fx.env.fakes_bin_dir() +
                               ":/usr/bin:/bin");
    c.setup(fx.env);
    fx.env.set_stdout("uname", "x86_64\n");
    Status s = ToolInstaller(settings).ensure_dependencies(c.type);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, c.error);
    EXPECT_TRUE(fx.no_install_dir_left());
  }
}

TEST(ToolInstaller, StunnelComesFromAptThroughALoginShell) {
  struct Case {
    int exit;
    std::string error;
  } cases[] = {
      {0, ""},
      {100,
       "install/update stunnel4: exit status 100: E: Unable to locate "
       "package stunnel4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    InstallerFixture fx;
    ScopedEnv path("PATH", fx.env.bin_dir() + ":" + fx.env.fakes_bin_dir() +
                               ":/usr/bin:/bin");
    // A login shell would reset PATH and reach the real apt-get.
    fx.env.add_fake("bash");
    fx.env.set_stderr("bash", "E: Unable to locate package stunnel4\n");
    fx.env.set_exit("bash", c.exit);
    Status s = ToolInstaller(InstallerSettings{}).install_or_update_stunnel();
    // Success is written as "" so that both cases share one comparison.
    EXPECT_EQ(s.has_value() ? "" : s.error().message, c.error);
    EXPECT_EQ(fx.env.calls("bash"),
              std::vector<std::string>{
                  "-lc apt-get update && apt-get install -y stunnel4"});
  }
}

// The installer script records its arguments and its folder's mode.
std::string marker_script(const std::string& marker) {
  // The script records its arguments and the octal mode of its own folder, so a test can check
  // both after the install. mkdtemp makes the folder 700.
  return "#!/bin/bash\n"
         "echo \"args:$*\" > '" +
         marker +
         "'\n"
         "stat -c 'dir:%a' \"$(dirname \"$0\")\" >> '" +
         marker +
         "'\n"
         "echo installed\n";
}

TEST(ToolInstaller, VerifiedInstallerScriptsRunWithTheirArguments) {
  HttpsServer server;
  struct Case {
    const char* tool;
    std::string want_marker;
  } cases[] = {
      {"hysteria", "args:\ndir:700\n"},
      {"xray", "args:install\ndir:700\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    InstallerFixture fx;
    TempDir out;
    const std::string marker = out / "ran";
    std::string body =
        server.serve(std::string(c.tool) + ".sh", marker_script(marker));
    // The settings use the -latest URL, so the download has to follow the redirect to reach the
    // script.
    server.redirect(std::string(c.tool) + "-latest",
                    "/" + std::string(c.tool) + ".sh");
    InstallerSettings settings;
    settings.ca_file = server.ca_file();
    settings.hysteria_installer_url = server.url("hysteria-latest");
    // The hysteria digest is set in lower case; the xray digest below is set in upper case.
    settings.hysteria_installer_sha256 = to_lower(sha256_of(body));
    settings.xray_installer_url = server.url("xray-latest");
    // Digests are compared without regard to case.
    std::string upper = sha256_of(body);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    settings.xray_installer_sha256 = upper;

    ToolInstaller installer(settings);
    Status s = std::string(c.tool) == "hysteria"
                   ? installer.install_or_update_hysteria()
                   : installer.install_or_update_xray();
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(fakes::read_file(marker), c.want_marker);
    EXPECT_TRUE(fx.no_install_dir_left());
  }
}

TEST(ToolInstaller, UnverifiedDownloadsRunNothing) {
  HttpsServer server;
  TempDir out;
  const std::string marker = out / "ran";
  std::string body = server.serve("good.sh", marker_script(marker));
  server.serve("fails.sh", "echo about to fail; exit 3\n");
  server.serve_status("gone.sh", "404 Not Found");
  const std::string good_sha = sha256_of(body);
  // A digest that cannot match the served body.
  const std::string wrong_sha(64, '0');

  struct Case {
    const char* name;
    std::string url;
    std::string sha;
    bool trust_ca;
    std::string error;
  } cases[] = {
      {"digest mismatch", server.url("good.sh"), wrong_sha, true,
       "install/update hysteria: sha256 mismatch for " + server.url("good.sh") +
           ": got " + good_sha + ", want " + wrong_sha + ": "},
      {"no digest", server.url("good.sh"), "", true,
       "install/update hysteria: no SHA-256 configured for " +
           server.url("good.sh") +
           " (set QUARVEL_HYSTERIA_INSTALLER_SHA256): "},
      {"untrusted certificate", server.url("good.sh"), good_sha, false,
       "install/update hysteria: download " + server.url("good.sh") +
           ": SSL certificate problem: self-signed certificate: "},
      {"http error status", server.url("gone.sh"), good_sha, true,
       "install/update hysteria: download " + server.url("gone.sh") +
           ": The requested URL returned error: 404: "},
      {"plain http", "http://127.0.0.1:1/good.sh", good_sha, true,
       "install/update hysteria: download http://127.0.0.1:1/good.sh: "
       "Protocol \"http\" not supported or disabled in libcurl: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerFixture fx;
    InstallerSettings settings;
    // Without ca_file the self-signed certificate is checked against the system store and refused.
    settings.ca_file = c.trust_ca ? server.ca_file() : "";
    settings.hysteria_installer_url = c.url;
    settings.hysteria_installer_sha256 = c.sha;
    Status s = ToolInstaller(settings).install_or_update_hysteria();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, c.error);
    // The marker file is missing, so the script never ran in any case.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(fx.no_install_dir_left());
  }
}

TEST(ToolInstaller, FailingInstallerReportsItsOutput) {
  HttpsServer server;
  std::string body = server.serve("x.sh", "echo about to fail; exit 3\n");
  InstallerFixture fx;
  InstallerSettings settings;
  settings.ca_file = server.ca_file();
  settings.xray_installer_url = server.url("x.sh");
  settings.xray_installer_sha256 = sha256_of(body);
  Status s = ToolInstaller(settings).install_or_update_xray();
  ASSERT_FALSE(s.has_value());
  // The installer's exit status and its stdout make up the message.
  EXPECT_EQ(s.error().message,
            "install/update xray: exit status 3: about to fail\n");
  EXPECT_TRUE(fx.no_install_dir_left());
}

// A release archive whose sing-box prints which archive it came from.
std::string make_archive(const TempDir& dir, const std::string& arch) {
  // The top folder is named as install_or_update_sing_box expects. Its sing-box is a script that
  // prints the arch, so running the installed file shows which archive was used.
  const std::string base = "sing-box-1.13.14-linux-" + arch;
  fs::create_directories(dir / base);
  fakes::write_file(dir / (base + "/sing-box"),
                    "#!/bin/sh\necho " + arch + "\n",
                    static_cast<fs::perms>(0755));
  fakes::write_file(dir / (base + "/LICENSE"), "text\n");
  // -C with the folder name stores paths as <base>/..., the layout the installer unpacks.
  ProcessResult r =
      run({"tar", "-czf", dir / (base + ".tar.gz"), "-C", dir.path(), base});
  if (!r.ok()) throw std::runtime_error("tar: " + r.output);
  return fakes::read_file(dir / (base + ".tar.gz"));
}

TEST(ToolInstaller, SingBoxArchiveFollowsTheMachine) {
  HttpsServer server;
  TempDir build;
  std::string amd64 =
      server.serve("sb-1.13.14-amd64.tgz", make_archive(build, "amd64"));
  std::string arm64 =
      server.serve("sb-1.13.14-arm64.tgz", make_archive(build, "arm64"));
  struct Case {
    const char* machine;
    const char* arch;
  } cases[] = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"}, {"arm64", "arm64"},
      {"armv7l", "amd64"}, {"", "amd64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    InstallerFixture fx;
    TempDir dest;
    fx.env.set_stdout("uname", std::string(c.machine) + "\n");
    InstallerSettings settings;
    settings.ca_file = server.ca_file();
    // Both placeholders are filled in, so each arch fetches its own served file name.
    settings.sing_box_archive_url = server.url("sb-{version}-{arch}.tgz");
    settings.sing_box_archive_sha256_amd64 = sha256_of(amd64);
    settings.sing_box_archive_sha256_arm64 = sha256_of(arm64);
    settings.sing_box_path = dest / "sing-box";
    // An old program at the target is replaced, and ends up with mode 0755.
    fakes::write_file(settings.sing_box_path, "old\n");

    Status s = ToolInstaller(settings).install_or_update_sing_box();
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(fx.env.calls("uname"), std::vector<std::string>{"-m"});
    ProcessResult installed = run({settings.sing_box_path});
    EXPECT_EQ(installed.output, std::string(c.arch) + "\n");
    EXPECT_EQ(fs::status(settings.sing_box_path).permissions(),
              static_cast<fs::perms>(0755));
    EXPECT_TRUE(fx.no_install_dir_left());
  }
}

TEST(ToolInstaller, SingBoxFailuresLeaveTheOldProgram) {
  HttpsServer server;
  TempDir build;
  std::string good = server.serve("good.tgz", make_archive(build, "amd64"));
  std::string broken = server.serve("broken.tgz", "not a gzip archive\n");
  struct Case {
    const char* name;
    std::string file;
    std::string sha;
    std::string error_prefix;
  } cases[] = {
      {"digest mismatch", "good.tgz", sha256_of(broken),
       "install/update sing-box 1.13.14: sha256 mismatch for " +
           server.url("good.tgz") + ": got " + sha256_of(good) + ", want " +
           sha256_of(broken) + ": "},
      {"broken archive", "broken.tgz", sha256_of(broken),
       "install/update sing-box 1.13.14: exit status 2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerFixture fx;
    TempDir dest;
    fx.env.set_stdout("uname", "x86_64\n");
    InstallerSettings settings;
    settings.ca_file = server.ca_file();
    settings.sing_box_archive_url = server.url(c.file);
    settings.sing_box_archive_sha256_amd64 = c.sha;
    settings.sing_box_path = dest / "sing-box";
    fakes::write_file(settings.sing_box_path, "old\n");

    Status s = ToolInstaller(settings).install_or_update_sing_box();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message.substr(0, c.error_prefix.size()),
              c.error_prefix);
    // Neither failure touches the installed program.
    EXPECT_EQ(fakes::read_file(settings.sing_box_path), "old\n");
    EXPECT_TRUE(fx.no_install_dir_left());
  }
}

TEST(ToolInstaller, SingBoxNeedsUname) {
  InstallerFixture fx;
  fx.env.set_stderr("uname", "uname: broken\n");
  fx.env.set_exit("uname", 1);
  Status s = ToolInstaller(InstallerSettings{}).install_or_update_sing_box();
  ASSERT_FALSE(s.has_value());
  // The output part is empty because uname runs with stdout only, and its message went to stderr.
  EXPECT_EQ(s.error().message,
            "install/update sing-box 1.13.14: uname -m: exit status 1: ");
}

TEST(InstallerSettings, FromEnvOverridesOnlyWhatIsSet) {
  // Leading and trailing spaces are trimmed from the value.
  ScopedEnv url("QUARVEL_XRAY_INSTALLER_URL", " https://mirror.example/x.sh ");
  ScopedEnv sha("QUARVEL_SING_BOX_ARCHIVE_SHA256_ARM64", "abc");
  ScopedEnv ca("QUARVEL_INSTALLER_CA_FILE", "/etc/quarvel/ca.pem");
  // An empty variable keeps the default, just like the unset archive URL below.
  ScopedEnv empty("QUARVEL_HYSTERIA_INSTALLER_URL", "");
  InstallerSettings defaults;
  InstallerSettings s = InstallerSettings::from_env();
  EXPECT_EQ(s.xray_installer_url, "https://mirror.example/x.sh");
  EXPECT_EQ(s.sing_box_archive_sha256_arm64, "abc");
  EXPECT_EQ(s.ca_file, "/etc/quarvel/ca.pem");
  EXPECT_EQ(s.hysteria_installer_url, defaults.hysteria_installer_url);
  EXPECT_EQ(s.sing_box_archive_url, defaults.sing_box_archive_url);
}

}  // namespace
}  // namespace quarvel
