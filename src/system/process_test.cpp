/*
 * Runs real programs through run and look_path. The tests cover which streams are collected,
 * argument passing without a shell, each failure text, the descriptors, signals and environment
 * the child inherits, large output, and use from many threads.
 */
#include "system/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "../../tests/fakes/fake_env.hpp"
#include "base/text.hpp"

namespace quarvel {
namespace {

using fakes::TempDir;

TEST(Process, CollectsTheAskedStreams) {
  const std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2"};
  struct Case {
    const char* name;
    Output output;
    std::string want;
  } cases[] = {
      {"stdout only", Output::kStdout, "out\n"},
      {"combined", Output::kCombined, "out\nerr\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run(argv, c.output);
    EXPECT_TRUE(r.ok()) << r.failure;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, c.want);
  }
}

TEST(Process, PassesEachArgumentUntouchedWithoutAShell) {
  // printf repeats "%s|" for each argument, so the empty one shows as a lone | and $HOME and *
  // reach printf unexpanded.
  ProcessResult r =
      run({"printf", "%s|", "a b", "$HOME", "; echo no", "", "*"});
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.output, "a b|$HOME|; echo no||*|");
}

// Signals leave exit_code at -1 and are described in lower case; start failures produce no output.
TEST(Process, DescribesEveryKindOfFailure) {
  TempDir dir;
  fakes::write_file(dir / "plain", "#!/bin/sh\necho hi\n");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int exit_code;
    std::string failure;
    std::string output;
  } cases[] = {
      {"non-zero exit",
       {"sh", "-c", "echo partial; exit 3"},
       3,
       "exit status 3",
       "partial\n"},
      {"killed", {"sh", "-c", "kill -KILL $$"}, -1, "signal: killed", ""},
      {"terminated",
       {"sh", "-c", "kill -TERM $$"},
       -1,
       "signal: terminated",
       ""},
      {"missing on PATH",
       {"quarvel-no-such-program", "x"},
       -1,
       "program \"quarvel-no-such-program\" not found in PATH",
       ""},
      {"missing path",
       {dir / "absent"},
       -1,
       "start \"" + (dir / "absent") + "\": No such file or directory",
       ""},
      {"not executable",
       {dir / "plain"},
       -1,
       "start \"" + (dir / "plain") + "\": Permission denied",
       ""},
      {"empty argv", {}, -1, "empty command", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run(c.argv);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST(Process, ChildInheritsNoServerDescriptorAndReadsDevNull) {
  // A descriptor without O_CLOEXEC, as a careless library would leave one.
  int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 77);
  ASSERT_GE(leaked, 77);
  const std::string fd_path = "/proc/self/fd/" + std::to_string(leaked);
  ASSERT_EQ(::access(fd_path.c_str(), F_OK), 0);

  ProcessResult probe = run({"test", "-e", fd_path});
  // test -e exits 1 when the path is absent, meaning the descriptor did not reach the child.
  EXPECT_EQ(probe.failure, "exit status 1") << "fd " << leaked << " leaked";

  ProcessResult fds = run({"ls", "/proc/self/fd"}, Output::kStdout);
  // 0-2 plus the directory ls itself reads.
  EXPECT_EQ(fds.output, "0\n1\n2\n3\n");

  ProcessResult stdin_target = run({"readlink", "/proc/self/fd/0"});
  EXPECT_EQ(stdin_target.output, "/dev/null\n");
  ::close(leaked);
}

TEST(Process, ChildStartsWithDefaultSignalsWhateverTheServerSet) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  // This is the state the child must not see: SIGPIPE ignored and SIGUSR1 blocked in this thread.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  // sed prints the hex values after SigBlk: and SigIgn: in the child's /proc/self/status, blocked
  // first.
  ProcessResult r =
      run({"sed", "-n", "s/^Sig\\(Blk\\|Ign\\):\\t//p", "/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(r.ok()) << r.failure;
  // Bit n-1 stands for signal n. Only the classic signals count: glibc's
  // spawn leaves its two internal real-time signals ignored in every child.
  auto classic = [](const std::string& hex) {
    // 0x7fffffff keeps bits 0 to 30, which stand for signals 1 to 31. A blocked SIGUSR1 would show
    // as 0x200 and an ignored SIGPIPE as 0x1000.
    return std::stoull(hex, nullptr, 16) & 0x7fffffffull;
  };
  auto lines = split(r.output, '\n');
  ASSERT_GE(lines.size(), 2u) << r.output;
  EXPECT_EQ(classic(std::string(lines[0])), 0u) << "blocked: " << lines[0];
  EXPECT_EQ(classic(std::string(lines[1])), 0u) << "ignored: " << lines[1];
}

TEST(Process, EnvironmentAdditionsReplaceInheritedValues) {
  fakes::ScopedEnv inherited("QUARVEL_TEST_VAR", "old");
  ProcessResult r =
      run({"sh", "-c", "env | grep '^QUARVEL_TEST_'"}, Output::kStdout,
          {{"QUARVEL_TEST_VAR", "new"}, {"QUARVEL_TEST_ADD", "x"}});
  ASSERT_TRUE(r.ok()) << r.failure;
  // The inherited VAR entry is dropped, and both additions come after the kept entries, in the
  // order given.
  EXPECT_EQ(r.output, "QUARVEL_TEST_VAR=new\nQUARVEL_TEST_ADD=x\n");

  ProcessResult plain = run({"printenv", "QUARVEL_TEST_VAR"});
  // Without additions the old value is inherited untouched.
  EXPECT_EQ(plain.output, "old\n");
}

TEST(Process, OutputLargerThanThePipeIsCollectedWhole) {
  // A million bytes is far more than a pipe holds at once, so this passes only because run reads
  // while the child writes.
  ProcessResult r = run({"head", "-c", "1000000", "/dev/zero"});
  ASSERT_TRUE(r.ok()) << r.failure;
  EXPECT_EQ(r.output.size(), 1000000u);
}

TEST(Process, ConcurrentRunsKeepTheirOutputApart) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 25;
  // Each thread writes only its own vector, so no lock is needed; mismatches are checked on the
  // main thread after join.
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < kRuns; ++i) {
        std::string token = std::to_string(t) + "-" + std::to_string(i);
        ProcessResult r = run({"echo", token});
        // An empty string marks a run that got exactly its own token.
        seen[t].push_back(r.output == token + "\n" ? "" : r.output);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (const auto& mismatch : seen[t]) EXPECT_EQ(mismatch, "");
}

TEST(Process, LookPathFindsOnlyExecutableFiles) {
  TempDir dir;
  fakes::write_file(dir / "tool", "#!/bin/sh\n",
                    static_cast<std::filesystem::perms>(0755));
  fakes::write_file(dir / "data", "",
                    static_cast<std::filesystem::perms>(0644));
  std::filesystem::create_directory(dir / "folder");
  // The missing first PATH entry is skipped without error.
  fakes::ScopedEnv path("PATH", "/nonexistent:" + dir.path());
  // Only the 0755 file is found, by name or by path. A 0644 file, a folder, a missing name and an
  // empty name all give nullopt.
  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"tool", dir / "tool"},       {"data", std::nullopt},
      {"folder", std::nullopt},     {"missing", std::nullopt},
      {dir / "tool", dir / "tool"}, {dir / "data", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(look_path(c.name), c.want);
  }
}

}  // namespace
}  // namespace quarvel
