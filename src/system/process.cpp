/*
 * Starts external programs with posix_spawnp and collects their output through one pipe. run sets
 * up the child's descriptors and signals, spawns it, reads the pipe to end of file, then reaps the
 * child. It turns the wait status or start error into ProcessResult::failure. The RAII wrappers
 * destroy the spawn structures on every return path. look_path searches PATH on its own and shares
 * nothing with run.
 */
#include "system/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace quarvel {
namespace {

std::string system_message(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be `buf`.
  return std::string(strerror_r(err, buf, sizeof buf));
}

// Not copyable, since a copy would destroy the same spawn structure twice.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The pipe's write end is moved onto 1 (and 2) in the child; if it were 0-2
// itself, one of those moves would clobber it first (a server started with
// a closed stdin gets its first pipe at fd 0).
bool lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return true;
  // Gets the lowest free descriptor above 2, close-on-exec like the original; reset then closes
  // the low one.
  int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) return false;
  fd.reset(lifted);
  return true;
}

// The entries of the server's environment with `extra` laid over them. The
// strings must stay alive while the child starts.
std::vector<std::string> merged_environment(const EnvAdditions& extra) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // An entry without '=' is taken whole as its name.
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : extra) replaced = replaced || key == name;
    if (!replaced) entries.emplace_back(entry);
  }
  // Additions follow the kept entries, in the order given.
  for (const auto& [key, value] : extra) entries.push_back(key + "=" + value);
  return entries;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    // Exit 3 gives "exit status 3"; exit 0 gives an empty string, which ok() reads as success.
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* descr = sigdescr_np(sig);
    if (!descr) return "signal: " + std::to_string(sig);
    std::string text = descr;
    // Only the first letter is lowered, so SIGKILL's "Killed" becomes "signal: killed".
    if (!text.empty()) text[0] = to_lower(text.substr(0, 1))[0];
    return "signal: " + text;
  }
  return "wait status " + std::to_string(status);
}

std::string describe_start_error(const std::string& program, int err) {
  // For a bare name, ENOENT from posix_spawnp means no PATH entry held it; with a slash, the plain
  // system message is kept.
  if (err == ENOENT && program.find('/') == std::string::npos)
    return "program " + quote(program) + " not found in PATH";
  return "start " + quote(program) + ": " + system_message(err);
}

ProcessResult start_failure(std::string failure) {
  ProcessResult r;
  r.failure = std::move(failure);
  return r;
}

}  // namespace

ProcessResult run(const std::vector<std::string>& argv, Output output,
                  const EnvAdditions& env) {
  if (argv.empty() || argv[0].empty()) return start_failure("empty command");
  const std::string& program = argv[0];

  int fds[2];
  // O_CLOEXEC keeps this pipe out of children that other threads spawn meanwhile. A stray copy of
  // the write end would hold off end of file here until that child exits.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return start_failure("start " + quote(program) +
                         ": pipe: " + system_message(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  if (!lift_above_stdio(write_end))
    return start_failure("start " + quote(program) +
                         ": pipe: " + system_message(errno));

  FileActions actions;
  // The actions run in the child in order: the dup2 calls first, then closefrom, which would
  // otherwise close the write end before it is copied onto 1 and 2.
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(),
                                   STDOUT_FILENO);
  if (output == Output::kCombined) {
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(),
                                     STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null",
                                     O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  // Descriptors opened without O_CLOEXEC (by us or a library) must not
  // reach tunnel clients and installers; this also drops both pipe ends.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  // The server ignores SIGPIPE and may block signals in handler threads;
  // children of a shell expect neither.
  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setflags(attr.get(),
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawnp takes a null-terminated char* array; the pointers borrow argv's strings, which
  // outlive the call.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_entries;
  std::vector<char*> env_ptrs;
  char** envp = environ;
  // Without additions the child gets the server's environment as is, with no copy.
  if (!env.empty()) {
    env_entries = merged_environment(env);
    for (auto& e : env_entries) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    envp = env_ptrs.data();
  }

  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(),
                           args.data(), envp);
  if (err != 0) return start_failure(describe_start_error(program, err));
  // The parent's copy of the write end must close now, or the read below would never see end of
  // file.
  write_end.reset();

  ProcessResult result;
  char buf[8192];
  // Reading while the child runs keeps a full pipe from blocking it. The loop ends only when every
  // holder of the write end, including anything the child started with it, has closed it.
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  read_end.reset();

  int status = 0;
  // waitpid is retried on EINTR; reaping here leaves no zombie behind.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.failure = "wait " + quote(program) + ": " + system_message(errno);
      return result;
    }
  }
  // exit_code is set only for a normal exit, so it stays -1 after a signal.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.failure = describe_wait_status(status);
  return result;
}

std::optional<std::string> look_path(std::string_view name) {
  // Any execute bit counts, whether or not this user may run the file; folders fail S_ISREG.
  auto is_executable_file = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_mode & 0111) != 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  const char* raw = std::getenv("PATH");
  if (!raw) return std::nullopt;
  for (std::string_view dir : split(raw, ':')) {
    // An empty PATH element means the current directory, as in shells: with /a::/b, ./name is
    // tried second.
    std::string path = dir.empty() ? std::string(".") : std::string(dir);
    path += '/';
    path += name;
    if (is_executable_file(path)) return path;
  }
  return std::nullopt;
}

}  // namespace quarvel
