#pragma once

// Test helpers for the fake system programs of tests/fakes/bin (conventions
// in tests/fakes/README.md). Header-only and free of any test framework;
// setup failures throw std::runtime_error, which a test runner reports.
//
// FakeEnv changes the process environment (FAKE_STATE, PATH) for its
// lifetime, so at most one may live at a time and it must not be made or
// destroyed while other threads start programs.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarvel::fakes {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(
    const std::string& path, const std::string& content,
    std::filesystem::perms mode = static_cast<std::filesystem::perms>(0644)) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("write " + path);
    out << content;
    if (!out.flush()) throw std::runtime_error("write " + path);
  }
  std::filesystem::permissions(path, mode);
}

// The repository root: QUARVEL_SOURCE_DIR from the environment (ctest sets
// it), else the value compiled in by a build that defines it.
inline std::string source_dir() {
  if (const char* env = std::getenv("QUARVEL_SOURCE_DIR"); env && *env)
    return env;
#ifdef QUARVEL_SOURCE_DIR_DEFAULT
  return QUARVEL_SOURCE_DIR_DEFAULT;
#else
  throw std::runtime_error("QUARVEL_SOURCE_DIR is not set");
#endif
}

// A fresh private directory (0700), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/quarvel-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// Restores one environment variable to its earlier value on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A FAKE_STATE directory plus a PATH of: a private bin directory for
// per-test programs, tests/fakes/bin, then the old PATH.
class FakeEnv {
 public:
  FakeEnv()
      : fakes_bin_(source_dir() + "/tests/fakes/bin"),
        state_(make_dir(dir_ / "state")),
        bin_(make_dir(dir_ / "bin")),
        state_env_("FAKE_STATE", state_),
        path_env_("PATH", bin_ + ":" + fakes_bin_ + ":" + old_path()) {
    make_dir(state_ + "/show");
  }

  const std::string& state_dir() const { return state_; }
  const std::string& bin_dir() const { return bin_; }
  const std::string& fakes_bin_dir() const { return fakes_bin_; }

  // `key` is a program name ("systemctl") or a program and its first
  // argument ("systemctl.restart").
  void set_stdout(const std::string& key, const std::string& text) const {
    write_file(state_ + "/" + key + ".stdout", text);
  }
  void set_stderr(const std::string& key, const std::string& text) const {
    write_file(state_ + "/" + key + ".stderr", text);
  }
  void set_exit(const std::string& key, int code) const {
    write_file(state_ + "/" + key + ".exit", std::to_string(code) + "\n");
  }
  void set_exits(const std::string& key, const std::vector<int>& codes) const {
    std::string text;
    for (int c : codes) text += std::to_string(c) + "\n";
    write_file(state_ + "/" + key + ".exits", text);
  }
  void set_sleep(const std::string& key, const std::string& seconds) const {
    write_file(state_ + "/" + key + ".sleep", seconds + "\n");
  }
  // The block `systemctl show` prints for `unit`.
  void set_show_block(const std::string& unit, const std::string& block) const {
    write_file(state_ + "/show/" + unit, block);
  }

  // Makes the generic fake answer under `name` (sing-box, hysteria, ...).
  void add_fake(const std::string& name) const {
    std::filesystem::create_symlink(fakes_bin_ + "/fake-program",
                                    bin_ + "/" + name);
  }
  // Puts an executable script called `name` first on PATH.
  void add_program(const std::string& name, const std::string& script) const {
    write_file(bin_ + "/" + name, script,
               static_cast<std::filesystem::perms>(0755));
  }

  // The logged calls of `prog`, one element per call; empty if never run.
  std::vector<std::string> calls(const std::string& prog) const {
    std::vector<std::string> lines;
    std::ifstream in(state_ + "/" + prog + ".calls");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  static std::string make_dir(const std::string& path) {
    std::filesystem::create_directory(path);
    return path;
  }
  static std::string old_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  }

  TempDir dir_;
  std::string fakes_bin_;
  std::string state_;
  std::string bin_;
  ScopedEnv state_env_;
  ScopedEnv path_env_;
};

}  // namespace quarvel::fakes
