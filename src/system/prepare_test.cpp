/*
 * Runs prepare against temporary folders, checking modes, the stop-at-first-failure order and
 * exact error texts. It then checks the cleanup script itself: that it parses as POSIX sh and
 * that, run with fakes of resolvectl, sleep and ip, it makes the expected calls and exits 0.
 */
#include "system/prepare.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../tests/fakes/fake_env.hpp"
#include "base/text.hpp"
#include "system/process.hpp"

namespace quarvel {
namespace {

using fakes::FakeEnv;
using fakes::TempDir;
namespace fs = std::filesystem;

// Returns only the permission bits, or 0 when stat fails, so a missing path never matches a wanted
// mode.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the process umask for one test and restores the old one on scope exit.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(Prepare, CreatesRootsAndInstallsTheScript) {
  TempDir dir;
  // A 077 umask would strip group and other bits from new folders, so 0755 below shows that
  // prepare sets the modes itself.
  UmaskGuard strict(077);
  fs::create_directory(dir / "kept");
  // An existing root keeps its own mode; prepare only creates what is missing.
  fs::permissions(dir / "kept", static_cast<fs::perms>(0700));
  const std::string script = dir / "l3-cleanup.sh";
  // An older, longer script at 0600 must end up replaced by the exact text, at 0755.
  fakes::write_file(script, "old script that is longer than nothing\n",
                    static_cast<fs::perms>(0600));

  Status s = prepare(dir / "etc/quarvel/instances", dir / "kept",
                     dir / "var/log/quarvel", script);
  ASSERT_TRUE(s.has_value()) << s.error().message;

  for (const char* made : {"etc", "etc/quarvel", "etc/quarvel/instances", "var",
                           "var/log", "var/log/quarvel"}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(mode_of(dir / made), 0755u);
  }
  EXPECT_EQ(mode_of(dir / "kept"), 0700u);
  EXPECT_EQ(fakes::read_file(script), cleanup_script());
  EXPECT_EQ(mode_of(script), 0755u);
  // Nothing but what was asked for is left in the folder.
  std::vector<std::string> names;
  // Listing the folder would reveal any temporary file left behind by the atomic write.
  for (const auto& e : fs::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"etc", "kept", "l3-cleanup.sh", "var"}));
}

TEST(Prepare, StopsAtTheFirstFailure) {
  TempDir dir;
  fakes::write_file(dir / "file", "");
  const std::string script = dir / "l3-cleanup.sh";
  // Each case fails at a different step: a mkdir under a regular file, a root that is itself a
  // file, and a script whose folder is missing, so its temporary file cannot be created.
  struct Case {
    const char* name;
    std::string instances, systemd, log, script;
    std::string error;
  } cases[] = {
      {"root under a file", dir / "file/instances", dir / "systemd",
       dir / "log", script,
       "create directory " + (dir / "file/instances") + ": mkdir " +
           (dir / "file") + ": Not a directory"},
      {"root is a file", dir / "a", dir / "file", dir / "log", script,
       "create directory " + (dir / "file") + ": mkdir " + (dir / "file") +
           ": Not a directory"},
      {"script folder missing", dir / "a", dir / "b", dir / "c",
       dir / "nowhere/l3-cleanup.sh",
       "install " + (dir / "nowhere/l3-cleanup.sh") + ": " +
           "create temporary file for " + (dir / "nowhere/l3-cleanup.sh") +
           ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = prepare(c.instances, c.systemd, c.log, c.script);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, c.error);
  }
  // The failed roots stopped the work before the later roots and the script.
  EXPECT_FALSE(fs::exists(dir / "systemd"));
  EXPECT_FALSE(fs::exists(dir / "log"));
  EXPECT_FALSE(fs::exists(script));
}

TEST(CleanupScript, IsThirteenLinesOfValidPosixSh) {
  std::string_view text = cleanup_script();
  // The trailing newline is cut before splitting, so the count is 13 and not 14 with an empty last
  // piece.
  ASSERT_EQ(text.back(), '\n');
  auto lines = split(text.substr(0, text.size() - 1), '\n');
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "#!/bin/sh");
  EXPECT_EQ(lines[1],
            "# Installed by quarvel. Fixes DNS and routing after L3 tunnel "
            "(sing-box/hysteria2) start.");

  TempDir dir;
  fakes::write_file(dir / "s.sh", std::string(text));
  // GTEST_SKIP returns from the test, so a missing tool also skips every check listed after it.
  for (std::vector<std::string> check :
       {std::vector<std::string>{"sh", "-n", dir / "s.sh"},
        {"bash", "-n", dir / "s.sh"},
        {"shellcheck", "--shell=sh", dir / "s.sh"}}) {
    SCOPED_TRACE(check[0]);
    if (!look_path(check[0])) GTEST_SKIP() << check[0] << " is not installed";
    ProcessResult r = run(check);
    EXPECT_TRUE(r.ok()) << r.failure << "\n" << r.output;
  }
}

// The script calls /sbin/ip by absolute path; a private mount namespace
// lets the fake stand in for it without touching the host.
TEST(CleanupScript, RunsItsStepsAndAlwaysExitsZero) {
  if (!run({"unshare", "--mount", "true"}).ok())
    GTEST_SKIP() << "no private mount namespace here";
  // Case one: the status shows DefaultRoute in the first round, and ip succeeds twice then fails,
  // so two rules go and ip runs three times. Case two: the status stays empty for all 15 rounds
  // and resolvectl and ip fail, yet the script still exits 0.
  struct Case {
    const char* name;
    std::string resolver_status;
    int resolvectl_exit;
    std::vector<int> ip_exits;
    std::size_t rounds;
    std::size_t rules_deleted;
  } cases[] = {
      {"resolver knows the link at once",
       "Link 7 (tun0)\n  DefaultRoute setting: yes\n",
       0,
       {0, 0, 1},
       1,
       2},
      {"resolver never reports, every step fails", "", 1, {1}, 15, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    TempDir dir;
    const std::string script = dir / "l3-cleanup.sh";
    ASSERT_TRUE(prepare(dir / "i", dir / "s", dir / "l", script).has_value());
    // The bind mount hides the path the fake is reached by, so a wrapper
    // stands in and calls the fake under its own name.
    fakes::write_file(
        dir / "ip", "#!/bin/sh\nexec '" + env.fakes_bin_dir() + "/ip' \"$@\"\n",
        static_cast<fs::perms>(0755));
    env.add_fake("sleep");  // the rounds are counted, not waited for
    env.set_stdout("resolvectl.status", c.resolver_status);
    env.set_exit("resolvectl", c.resolvectl_exit);
    env.set_exits("ip", c.ip_exits);

    // Inside the namespace the wrapper is bind-mounted over /sbin/ip, then the script runs with
    // tun0. With sh -c, the words after the command become $0, $1 and $2.
    ProcessResult r =
        run({"unshare", "--mount", "sh", "-c",
             "mount --bind \"$1\" /sbin/ip && exec sh \"$2\" tun0", "sh",
             dir / "ip", script});
    EXPECT_TRUE(r.ok()) << r.failure << "\n" << r.output;
    EXPECT_EQ(r.output, "");

    std::vector<std::string> resolver(c.rounds, "status tun0");
    resolver.push_back("default-route tun0 false");
    // The empty DNS argument still shows as a trailing space after tun0 in the recorded call.
    resolver.push_back("dns tun0 ");
    EXPECT_EQ(env.calls("resolvectl"), resolver);
    EXPECT_EQ(env.calls("sleep"), std::vector<std::string>(c.rounds, "1"));
    // There is one more ip call than rules deleted, because the loop stops at the first failing
    // delete.
    EXPECT_EQ(env.calls("ip"),
              std::vector<std::string>(c.rules_deleted + 1,
                                       "rule del priority 9002"));
  }
}

}  // namespace
}  // namespace quarvel
