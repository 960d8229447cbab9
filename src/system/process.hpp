#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel {

// Which of the child's streams end up in `ProcessResult::output`.
enum class Output {
  kStdout,    // standard output only; standard error goes to /dev/null
  kCombined,  // standard output and standard error interleaved in one pipe
};

// Extra environment entries (name, value) for one child, set on top of the
// server's own environment; a name given here replaces the inherited one.
using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

struct ProcessResult {
  // The exit status when the program ran and exited; -1 when it was killed
  // by a signal or never started.
  int exit_code = -1;
  // Everything the child wrote to the collected stream(s), verbatim.
  std::string output;
  // Empty when the program exited with status 0. Otherwise the reason:
  // "exit status N", "signal: <description>", or why it could not start
  // (`program "x" not found in PATH`, `start "/a/b": <system message>`).
  std::string failure;

  bool ok() const { return failure.empty(); }
};

// Runs argv[0] (a bare name looked up on the server's PATH, or a path) with
// the remaining elements as separate arguments, never through a shell, and
// waits for it to end with no time limit.
//
// The child gets /dev/null as standard input, default signal dispositions,
// an empty signal mask, and no file descriptor of the server beyond 0-2,
// whatever flags the server's descriptors carry. Safe to call from many
// threads at once. An empty argv fails with "empty command".
ProcessResult run(const std::vector<std::string>& argv,
                  Output output = Output::kCombined,
                  const EnvAdditions& env = {});

// The full path of the first executable regular file called `name` in the
// server's PATH, as a shell would find it; nullopt when there is none. A
// name containing "/" is checked as given.
std::optional<std::string> look_path(std::string_view name);

}  // namespace quarvel
