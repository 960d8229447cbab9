/*
 * Test helpers: TempDir owns a scratch directory for one test's files. read_file, put_file and
 * mode_of read and write files and their permission bits. run spawns a command with piped standard
 * streams and collects its merged output and exit code. yaml_as_json builds on run to turn YAML
 * into JSON with sorted keys through an external Python.
 */
#pragma once

// Helpers shared by the files_test binary only.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Declared here for posix_spawnp, so the child inherits this process's environment.
extern char** environ;

namespace quarvel::testing {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array
    // rather than a pointer to a literal.
    char tmpl[] = "/tmp/quarvel-files-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    // The path stays empty when mkdtemp fails.
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void put_file(const std::filesystem::path& p, const std::string& s,
                     mode_t mode = 0644) {
  // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
  ::chmod(p.c_str(), mode);
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits; 0 also means stat failed.
  return st.st_mode & 07777;
}

struct Output {
  int exit_code = -1;
  std::string text;  // standard output and error together
};

// Runs argv (searched on PATH), optionally feeding `input` on standard
// input, and waits for it.
inline Output run(const std::vector<std::string>& argv,
                  const std::string& input = "") {
  Output out;
  int out_pipe[2];
  int in_pipe[2];
  // O_CLOEXEC keeps these pipe ends out of the child; adddup2 gives the child fresh copies on 0, 1
  // and 2 without the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return out;
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  // The output write end was closed above, so read sees end of file once the child exits. Closing
  // the input write end after this gives the child end of file on its standard input.
  if (rc == 0 && !input.empty()) {
    [[maybe_unused]] auto n = ::write(in_pipe[1], input.data(), input.size());
  }
  ::close(in_pipe[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out_pipe[0], buf, sizeof buf)) > 0) {
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  // On spawn failure exit_code stays -1 and text carries posix_spawnp's error number.
  if (rc != 0) {
    out.text = "spawn failed: " + std::to_string(rc);
    return out;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that did not exit normally, for example one killed by a signal, reports 128.
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return out;
}

// Parses YAML text with PyYAML's safe loader and gives it back as JSON.
inline Output yaml_as_json(const std::string& yaml) {
  return run({"python3", "-c",
              "import sys, json, yaml\n"
              "print(json.dumps(yaml.safe_load(sys.stdin.read()), "
              "sort_keys=True))",
              "-"},
             yaml);
}

}  // namespace quarvel::testing
