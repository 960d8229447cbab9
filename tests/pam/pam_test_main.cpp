// Run plainly, the binary writes a sandbox (pam_sandbox.hpp) and runs itself
// again as a child under the wrappers, removing the sandbox afterwards even
// when the child crashes. Test listing, QUARVEL_PAM_REAL=1 and the child run
// in this process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "pam/pam_sandbox.hpp"
#include "pam/wrapped_fixture.hpp"

extern char** environ;

namespace {

// The flag is 18 characters, so this matches any argument that starts with it. Listing tests then
// happens in this process without a sandbox being made.
bool lists_tests(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  return false;
}

// box lives until the child exits, and its destructor removes the sandbox on every return path.
int run_wrapped(char** argv) {
  auto box = quarvel::testing::PamSandbox::create(
      std::filesystem::temp_directory_path(),
      quarvel::testing::wrapped_sandbox_options());
  if (!box) {
    std::fprintf(stderr, "pam sandbox: %s\n", box.error().message.c_str());
    return 1;
  }
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos)
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Sandbox values replace inherited ones of the same name. The map also keeps each name once.
  for (const auto& [name, value] : box->env()) vars[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // /proc/self/exe re-runs this same binary with the original arguments. The child finds
  // QUARVEL_PAM_SANDBOX set and runs the tests itself.
  const int rc =
      posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data());
  if (rc != 0) {
    std::fprintf(stderr, "start wrapped test run: %s\n", std::strerror(rc));
    return 1;
  }
  int status = 0;
  // waitpid is retried on EINTR, so an interrupted wait does not lose the child's status.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::fprintf(stderr, "wrapped test run ended by signal %d\n",
               WTERMSIG(status));
  // Death by a signal becomes 128 plus its number, for example 139 for signal 11.
  return 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Only a plain run goes through the sandbox; a listing, a run with QUARVEL_PAM_REAL, or the
  // already-wrapped child runs the tests here.
  if (!lists_tests(argc, argv) &&
      std::getenv("QUARVEL_PAM_SANDBOX") == nullptr &&
      !quarvel::env_flag("QUARVEL_PAM_REAL"))
    return run_wrapped(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
