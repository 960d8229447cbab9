/*
 * Runs systemctl and journalctl for one unit or many and turns their results into Status, Result
 * or ServiceStatus values. Control calls go through run_systemctl, which discards output on
 * success and folds the failure and combined output into one error. Status calls run `systemctl
 * show` with a fixed property list and parse its KEY=value lines with parse_block.
 * service_statuses asks for all units in one call, cuts the output into blocks with output_blocks,
 * and falls back to one call per unit when the block count does not match. Unit names starting
 * with '-' are refused before any process is started.
 */
#include "system/systemd.hpp"

#include "base/text.hpp"
#include "system/process.hpp"

namespace quarvel {
namespace {

// The four keys parse_block recognises; any other property in the output is skipped.
constexpr std::string_view kShowProperties =
    "--property=ActiveState,SubState,UnitFileState,ActiveEnterTimestamp";

// Only the first character is tested, so "" and "a-b" both pass.
bool looks_like_option(std::string_view arg) {
  return !arg.empty() && arg.front() == '-';
}

std::unexpected<Error> invalid_unit(std::string_view unit) {
  return fail("invalid unit name " + quote(unit));
}

// "<context>: <failure>: <output>", the output verbatim.
std::unexpected<Error> command_failed(std::string context,
                                      const ProcessResult& r) {
  // An example is "systemctl start x.service: exit status 4: Job failed.\nSee journalctl.\n"; with
  // no output the message ends in ": ".
  return fail(std::move(context) + ": " + r.failure + ": " + r.output);
}

Status run_systemctl(std::string context, std::vector<std::string> argv) {
  // Combined output, so an error also carries what systemctl wrote to stderr.
  ProcessResult r = run(argv, Output::kCombined);
  if (!r.ok()) return command_failed(std::move(context), r);
  return {};
}

// The third field (unit_file) holds the unit name, as in parse_block's defaults.
ServiceStatus not_found(std::string_view unit) {
  return {"not-found", "not-found", std::string(unit), ""};
}

ServiceStatus parse_block(std::string_view unit,
                          const std::vector<std::string_view>& lines) {
  // The third field keeps the unit name unless a UnitFileState line replaces it, even with an
  // empty value.
  ServiceStatus s{"unknown", "unknown", std::string(unit), ""};
  for (std::string_view line : lines) {
    // The split is at the first '=', so "ActiveEnterTimestamp=a=b==c" gives "a=b==c". Keys and
    // values are not trimmed, and a later line with the same key overwrites an earlier one.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value(line.substr(eq + 1));
    if (key == "ActiveState") {
      s.active_state = std::move(value);
    } else if (key == "SubState") {
      s.sub_state = std::move(value);
    } else if (key == "UnitFileState") {
      s.unit_file = std::move(value);
    } else if (key == "ActiveEnterTimestamp") {
      s.since = std::move(value);
    }
  }
  return s;
}

std::vector<std::string_view> output_lines(std::string_view output) {
  // Empty output gives no lines; output_blocks then still returns one empty block.
  if (output.empty()) return {};
  // Strips one trailing newline, so a terminated last line does not leave an empty line behind
  // that output_blocks would count as a new block.
  if (output.back() == '\n') output.remove_suffix(1);
  return split(output, '\n');
}

// systemctl show puts an empty line before every unit's block but the
// first, also when a block itself is empty, so empty lines count blocks.
std::vector<std::vector<std::string_view>> output_blocks(
    std::string_view output) {
  // Starts with one block because the first unit has no separator. "A=1\n\nB=2\n" gives lines
  // "A=1", "", "B=2", which makes two blocks.
  std::vector<std::vector<std::string_view>> blocks(1);
  for (std::string_view line : output_lines(output)) {
    if (line.empty()) {
      blocks.emplace_back();
    } else {
      blocks.back().push_back(line);
    }
  }
  return blocks;
}

}  // namespace

Status systemd_action(std::string_view unit, std::string_view action) {
  // The action is checked before the unit, so ("-H", "x") fails as an unsupported action.
  if (action != "start" && action != "stop" && action != "restart" &&
      action != "reload")
    return fail("unsupported action");
  if (looks_like_option(unit)) return invalid_unit(unit);
  std::string context = "systemctl ";
  context += action;
  context += ' ';
  context += unit;
  // The arguments go straight to the process with no shell, so the unit name is never split or
  // expanded.
  return run_systemctl(std::move(context),
                       {"systemctl", std::string(action), std::string(unit)});
}

Status systemd_start(std::string_view unit) {
  return systemd_action(unit, "start");
}
Status systemd_stop(std::string_view unit) {
  return systemd_action(unit, "stop");
}
Status systemd_restart(std::string_view unit) {
  return systemd_action(unit, "restart");
}

Status systemd_enable(std::string_view unit) {
  if (looks_like_option(unit)) return invalid_unit(unit);
  // The context says "enable service", unlike systemd_action's "systemctl <action>".
  return run_systemctl("enable service " + std::string(unit),
                       {"systemctl", "enable", std::string(unit)});
}

Status systemd_disable(std::string_view unit) {
  if (looks_like_option(unit)) return invalid_unit(unit);
  return run_systemctl("disable service " + std::string(unit),
                       {"systemctl", "disable", std::string(unit)});
}

Status systemd_daemon_reload() {
  return run_systemctl("daemon-reload", {"systemctl", "daemon-reload"});
}

ServiceStatus service_status(std::string_view unit) {
  if (looks_like_option(unit)) return not_found(unit);
  // Only stdout is read, so stderr text cannot be taken as property lines.
  ProcessResult r = run({"systemctl", "show", std::string(unit), "--no-pager",
                         std::string(kShowProperties)},
                        Output::kStdout);
  // Any failure, even one with property lines printed, gives the not-found answer.
  if (!r.ok()) return not_found(unit);
  // All lines are treated as one block; empty lines have no '=' and are skipped.
  return parse_block(unit, output_lines(r.output));
}

std::vector<ServiceStatus> service_statuses(
    const std::vector<std::string>& units) {
  std::vector<ServiceStatus> statuses;
  statuses.reserve(units.size());
  std::vector<std::string> argv = {"systemctl", "show"};
  // Option-like units are left out of argv but keep their place in the result.
  for (const auto& unit : units)
    if (!looks_like_option(unit)) argv.push_back(unit);
  // Counts the units actually passed. Duplicates count separately, so asking for one unit twice
  // expects two blocks.
  const std::size_t asked = argv.size() - 2;
  // With nothing to ask, including an empty list, no process runs.
  if (asked == 0) {
    for (const auto& unit : units) statuses.push_back(not_found(unit));
    return statuses;
  }
  argv.emplace_back("--no-pager");
  argv.emplace_back(kShowProperties);

  ProcessResult r = run(argv, Output::kStdout);
  if (!r.ok()) {
    for (const auto& unit : units) statuses.push_back(not_found(unit));
    return statuses;
  }
  auto blocks = output_blocks(r.output);
  if (blocks.size() != asked) {
    // Example: two units with one block of output give one batch call plus two single calls.
    for (const auto& unit : units) statuses.push_back(service_status(unit));
    return statuses;
  }
  // Advances only for units passed to systemctl, so block i matches the i-th unit in argv.
  std::size_t next = 0;
  for (const auto& unit : units) {
    if (looks_like_option(unit)) {
      statuses.push_back(not_found(unit));
    } else {
      statuses.push_back(parse_block(unit, blocks[next++]));
    }
  }
  return statuses;
}

Result<std::string> read_logs(std::string_view unit, int count) {
  if (looks_like_option(unit)) return invalid_unit(unit);
  // Zero or negative counts become 200.
  if (count <= 0) count = 200;
  // Combined output, so journalctl's stderr hints end up in the returned text.
  ProcessResult r =
      run({"journalctl", "-u", std::string(unit), "-n", std::to_string(count),
           "--no-pager", "--output=short-iso"},
          Output::kCombined);
  if (!r.ok()) return command_failed("read logs", r);
  return std::move(r.output);
}

}  // namespace quarvel
