/*
 * Checks write_file_atomic and create_file_if_missing against real temporary directories: modes
 * come out exact whatever the umask, an existing file keeps its mode, owner and symlink, errors
 * carry exact texts, and a failure leaves the directory listing and old contents as they were.
 * names_in gives a sorted listing, so a temporary file left behind shows up as an extra name. The
 * interrupted-write case runs in a forked child, so the file size limit and the ignored SIGXFSZ it
 * sets never reach the test process.
 */
#include "files/file_writer.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "files/testing.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// Sorting makes the comparison independent of directory iteration order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomic, NewFileGetsExactModeEvenUnderStrictUmask) {
  testing::TempDir dir;
  // Under umask 077 a plain create with 0644 would give 0600, so the 0644 check below shows that
  // the requested mode is applied regardless of the umask.
  const mode_t old_umask = ::umask(077);
  const auto st = write_file_atomic(dir / "unit.service", "abc\n", 0644);
  ::umask(old_umask);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(testing::read_file(dir / "unit.service"), "abc\n");
  EXPECT_EQ(testing::mode_of(dir / "unit.service"), 0644u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"unit.service"});
}

TEST(WriteFileAtomic, ExistingFileKeepsModeAndOwner) {
  testing::TempDir dir;
  const fs::path p = dir / "client.yaml";
  // The old content is longer than the new, so reading back exactly "new\n" also shows that no old
  // tail survives. Its mode 0604 differs from the requested 0640.
  testing::put_file(p, "a much longer old content than the new one\n", 0604);
  // Changing the owner needs root; without root only the content and mode are checked.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(p.c_str(), 1234, 5678), 0);
  }
  ASSERT_TRUE(write_file_atomic(p, "new\n", 0640).has_value());
  EXPECT_EQ(testing::read_file(p), "new\n");
  EXPECT_EQ(testing::mode_of(p), 0604u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

TEST(WriteFileAtomic, WritesThroughSymlink) {
  testing::TempDir dir;
  testing::put_file(dir / "real.conf", "old", 0600);
  // The target is relative, so it resolves against the link's own directory.
  fs::create_symlink("real.conf", dir / "link.conf");
  ASSERT_TRUE(write_file_atomic(dir / "link.conf", "new", 0644).has_value());
  // The link stays a link, and its target takes the new content while keeping its 0600 mode.
  EXPECT_TRUE(fs::is_symlink(dir / "link.conf"));
  EXPECT_EQ(testing::read_file(dir / "real.conf"), "new");
  EXPECT_EQ(testing::mode_of(dir / "real.conf"), 0600u);
}

TEST(WriteFileAtomic, FailuresChangeNothing) {
  testing::TempDir dir;
  fs::create_directory(dir / "taken");
  testing::put_file(dir / "taken" / "inner", "x");
  struct Case {
    const char* name;
    fs::path path;
    std::string want;
  };
  // Each expected message is the step that failed, then the path, then the system error text. A
  // missing parent fails when the temporary file is created; a non-empty directory under the name
  // fails at rename.
  const Case cases[] = {
      {"directory missing", dir / "missing" / "f",
       "create temporary file for " + (dir / "missing" / "f").string() +
           ": No such file or directory"},
      {"a directory in the way", dir / "taken",
       "rename " + (dir / "taken").string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = write_file_atomic(c.path, "data", 0640);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, c.want);
    // After each failure "taken" is the only entry, so no temporary file was left, and the file
    // inside it is untouched.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(testing::read_file(dir / "taken" / "inner"), "x");
  }
}

// A write that fails half way (here: the file size limit, standing in for a
// full disk) must leave the old file whole and no temporary file behind.
TEST(WriteFileAtomic, InterruptedWriteKeepsOldContent) {
  testing::TempDir dir;
  const fs::path p = dir / "xray.json";
  testing::put_file(p, "{\"old\": true}\n", 0640);
  const fs::path report = dir / "report";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The soft and hard limits are 4096 bytes, and the 1 MiB (1 << 20) write below goes past them.
    struct rlimit lim {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const auto st = write_file_atomic(p, std::string(1 << 20, 'x'), 0640);
    const std::string msg = st ? "succeeded" : st.error().message;
    // The report is small enough for the limit.
    testing::put_file(report, msg);
    ::_exit(0);
  }
  int status = 0;
  // The child must be reaped before its report file is read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(testing::read_file(report),
            "write " + p.string() + ": File too large");
  EXPECT_EQ(testing::read_file(p), "{\"old\": true}\n");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"report", "xray.json"}));
}

TEST(CreateFileIfMissing, CreatesEmptyOrLeavesAlone) {
  testing::TempDir dir;
  const mode_t old_umask = ::umask(077);
  ASSERT_TRUE(create_file_if_missing(dir / "new.log", 0640).has_value());
  ::umask(old_umask);
  EXPECT_EQ(testing::read_file(dir / "new.log"), "");
  EXPECT_EQ(testing::mode_of(dir / "new.log"), 0640u);

  testing::put_file(dir / "old.log", "line 1\n", 0600);
  // For an existing file, both its content and its 0600 mode stay as they were.
  ASSERT_TRUE(create_file_if_missing(dir / "old.log", 0640).has_value());
  EXPECT_EQ(testing::read_file(dir / "old.log"), "line 1\n");
  EXPECT_EQ(testing::mode_of(dir / "old.log"), 0600u);

  const auto st = create_file_if_missing(dir / "no" / "x.log", 0640);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "create " + (dir / "no" / "x.log").string() +
                                    ": No such file or directory");
}

}  // namespace
}  // namespace quarvel
