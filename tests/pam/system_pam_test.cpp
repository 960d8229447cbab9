// Logs a throwaway account in through the machine's real "login" stack.
// Needs root, and runs only outside the wrappers (ctest entry "system.",
// QUARVEL_PAM_REAL=1). The account, and the group when the test made it,
// are removed in TearDown whatever happened.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "system/group_check.hpp"
#include "system/pam_auth.hpp"

extern char** environ;

namespace quarvel {
namespace {

// Runs argv (looked up on PATH) with `input` on its standard input and
// returns its exit status, or -1 when it did not run or exit normally.
int run_with_input(const std::vector<std::string>& args,
                   const std::string& input) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return -1;
  }
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = write(fds[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const std::vector<std::string>& args) {
  return run_with_input(args, "");
}

bool group_exists(const std::string& name) {
  // Only called outside the sandbox, single-threaded.
  return getgrnam(name.c_str()) != nullptr;
}

class SystemPam : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PAM_WRAPPER") != nullptr ||
        std::getenv("QUARVEL_PAM_SANDBOX") != nullptr)
      GTEST_SKIP() << "runs only on the machine's own PAM (QUARVEL_PAM_REAL=1)";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create an account";
    if (!std::filesystem::exists("/etc/pam.d/login"))
      GTEST_SKIP() << "no PAM service \"login\" on this machine";
    for (const char* flag : {"/etc/nologin", "/run/nologin"})
      if (std::filesystem::exists(flag))
        GTEST_SKIP() << flag << " exists: pam_nologin refuses every login";

    user_ = "qvpamtest" + std::to_string(getpid());
    password_ = "Pw-" + std::to_string(getpid()) + "-x7#Q";
    if (!group_exists(std::string(kAdminGroup))) {
      ASSERT_EQ(run({"groupadd", std::string(kAdminGroup)}), 0);
      created_group_ = true;
    }
    // Primary group quarvel: an existing group's member list stays as is.
    ASSERT_EQ(run({"useradd", "-M", "-N", "-g", std::string(kAdminGroup), "-s",
                   "/usr/sbin/nologin", user_}),
              0);
    created_user_ = true;
    ASSERT_EQ(run_with_input({"chpasswd"}, user_ + ":" + password_ + "\n"), 0);
  }

  void TearDown() override {
    if (created_user_) {
      EXPECT_EQ(run({"userdel", user_}), 0);
    }
    if (created_group_) {
      EXPECT_EQ(run({"groupdel", std::string(kAdminGroup)}), 0);
    }
  }

  std::string user_;
  std::string password_;
  bool created_user_ = false;
  bool created_group_ = false;
};

TEST_F(SystemPam, LogsInThroughTheLoginStack) {
  const Status ok = authenticate(user_, password_);
  EXPECT_TRUE(ok.has_value()) << ok.error().message;

  const Status wrong = authenticate(user_, password_ + "-wrong");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().status, 401);
  EXPECT_EQ(wrong.error().message, "authenticate user: Authentication failure");
}

}  // namespace
}  // namespace quarvel
