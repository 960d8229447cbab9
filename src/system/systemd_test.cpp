/*
 * Tests the systemd wrappers against FakeEnv, which stands in for systemctl and journalctl. Each
 * test scripts their stdout, stderr, exit status and per-unit show blocks, then reads back each
 * call's arguments as one space-joined string without the program name. Table-driven cases check
 * every control operation under success and failure, that refusals start no process, and that
 * status parsing agrees between the single and batched forms. Each case builds its own FakeEnv,
 * except where one FakeEnv has to prove that no case ran anything.
 */
#include "system/systemd.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../tests/fakes/fake_env.hpp"

namespace quarvel {
namespace {

using fakes::FakeEnv;

constexpr const char* kUnit = "quarvel-a1.service";
// Must equal the options service_status appends, kShowProperties included. Changing the property
// list means changing both.
constexpr const char* kShowTail =
    " --no-pager "
    "--property=ActiveState,SubState,UnitFileState,ActiveEnterTimestamp";

// One control operation with the argv it should log and the context its errors should start with.
struct ControlCase {
  const char* name;
  std::function<Status()> op;
  const char* call;         // logged argv of systemctl
  const char* fail_prefix;  // error text before ": exit status 4: ..."
};

// enable and disable use "enable service"/"disable service" as their context, while the action
// forms use "systemctl <action>".
std::vector<ControlCase> control_cases() {
  return {
      {"action start", [] { return systemd_action(kUnit, "start"); },
       "start quarvel-a1.service", "systemctl start quarvel-a1.service"},
      {"action stop", [] { return systemd_action(kUnit, "stop"); },
       "stop quarvel-a1.service", "systemctl stop quarvel-a1.service"},
      {"action restart", [] { return systemd_action(kUnit, "restart"); },
       "restart quarvel-a1.service", "systemctl restart quarvel-a1.service"},
      {"action reload", [] { return systemd_action(kUnit, "reload"); },
       "reload quarvel-a1.service", "systemctl reload quarvel-a1.service"},
      {"start", [] { return systemd_start(kUnit); }, "start quarvel-a1.service",
       "systemctl start quarvel-a1.service"},
      {"stop", [] { return systemd_stop(kUnit); }, "stop quarvel-a1.service",
       "systemctl stop quarvel-a1.service"},
      {"restart", [] { return systemd_restart(kUnit); },
       "restart quarvel-a1.service", "systemctl restart quarvel-a1.service"},
      {"enable", [] { return systemd_enable(kUnit); },
       "enable quarvel-a1.service", "enable service quarvel-a1.service"},
      {"disable", [] { return systemd_disable(kUnit); },
       "disable quarvel-a1.service", "disable service quarvel-a1.service"},
      {"daemon-reload", [] { return systemd_daemon_reload(); }, "daemon-reload",
       "daemon-reload"},
  };
}

// "chatter" on stdout must not turn into an error or reach the result, and each operation must
// make exactly one call.
TEST(Systemd, ControlSucceedsOnExitZeroAndDropsOutput) {
  for (const auto& c : control_cases()) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    env.set_stdout("systemctl", "chatter\n");
    Status s = c.op();
    EXPECT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(env.calls("systemctl"), std::vector<std::string>{c.call});
  }
}

// The expected message is stdout followed by stderr, as combined output. The status 500 comes with
// the error built by fail().
TEST(Systemd, ControlFailureCarriesExitStatusAndCombinedOutput) {
  for (const auto& c : control_cases()) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    env.set_stdout("systemctl", "Job failed.\n");
    env.set_stderr("systemctl", "See journalctl.\n");
    env.set_exit("systemctl", 4);
    Status s = c.op();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, std::string(c.fail_prefix) +
                                     ": exit status 4: Job failed.\n"
                                     "See journalctl.\n");
    EXPECT_EQ(s.error().status, 500);
  }
}

// PATH points at a folder without systemctl, so run fails before any output exists. The message
// therefore ends in ": ".
TEST(Systemd, MissingSystemctlIsAFailureNamingIt) {
  FakeEnv env;
  fakes::ScopedEnv path("PATH", env.bin_dir());
  Status s = systemd_restart(kUnit);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message,
            "systemctl restart quarvel-a1.service: program \"systemctl\" not "
            "found in PATH: ");
}

TEST(Systemd, RefusesUnknownActionsAndOptionLikeUnitsWithoutRunning) {
  // A single FakeEnv shared by all cases, so the checks at the end prove that no case started a
  // process.
  FakeEnv env;
  struct Case {
    const char* name;
    std::function<Status()> op;
    std::string error;
  } cases[] = {
      {"enable as action", [] { return systemd_action(kUnit, "enable"); },
       "unsupported action"},
      {"status", [] { return systemd_action(kUnit, "status"); },
       "unsupported action"},
      {"upper-case Start", [] { return systemd_action(kUnit, "Start"); },
       "unsupported action"},
      {"empty action", [] { return systemd_action(kUnit, ""); },
       "unsupported action"},
      {"bad action wins over bad unit",
       [] { return systemd_action("-H", "x"); }, "unsupported action"},
      {"option as unit", [] { return systemd_action("--root=/", "start"); },
       "invalid unit name \"--root=/\""},
      {"enable option", [] { return systemd_enable("-H"); },
       "invalid unit name \"-H\""},
      {"disable option", [] { return systemd_disable("--now"); },
       "invalid unit name \"--now\""},
      {"logs option",
       [] {
         auto r = read_logs("-k", 5);
         // Turns the Result<std::string> into a Status so read_logs fits the table.
         return r ? Status{} : Status(std::unexpected(r.error()));
       },
       "invalid unit name \"-k\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.op();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, c.error);
  }
  // service_status never fails, so an option-like unit gets the not-found answer instead of an
  // error.
  EXPECT_EQ(service_status("--all"),
            (ServiceStatus{"not-found", "not-found", "--all", ""}));
  EXPECT_TRUE(env.calls("systemctl").empty());
  EXPECT_TRUE(env.calls("journalctl").empty());
}

// Each block is served for kUnit. The cases cover defaults, an empty UnitFileState wiping the unit
// name, '=' inside values, the last duplicate winning, and values kept verbatim with spaces and
// '\r'.
TEST(Systemd, ServiceStatusParsesShowOutput) {
  struct Case {
    const char* name;
    std::string block;
    ServiceStatus want;
  } cases[] = {
      {"running unit",
       "ActiveState=active\nSubState=running\nUnitFileState=enabled\n"
       "ActiveEnterTimestamp=Mon 2026-12-14 10:00:01 UTC\n",
       {"active", "running", "enabled", "Mon 2026-12-14 10:00:01 UTC"}},
      {"nothing printed", "", {"unknown", "unknown", kUnit, ""}},
      {"empty unit file state",
       "ActiveState=failed\nUnitFileState=\n",
       {"failed", "unknown", "", ""}},
      {"value holding =",
       "ActiveEnterTimestamp=a=b==c\n",
       {"unknown", "unknown", kUnit, "a=b==c"}},
      {"later line wins",
       "SubState=dead\nSubState=exited\n",
       {"unknown", "exited", kUnit, ""}},
      {"values verbatim, odd lines skipped",
       "garbage line\nActiveState= active \nActiveState =x\nLoadState=loaded\n"
       "SubState=start\r\n",
       {" active ", "start\r", kUnit, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    env.set_show_block(kUnit, c.block);
    // "ActiveState =x" is skipped in the last case because the key includes the space.
    EXPECT_EQ(service_status(kUnit), c.want);
    EXPECT_EQ(
        env.calls("systemctl"),
        std::vector<std::string>{std::string("show ") + kUnit + kShowTail});
    // The batched form gives the same answer for the same block.
    EXPECT_EQ(service_statuses({kUnit}), std::vector<ServiceStatus>{c.want});
  }
}

// The printed ActiveState is ignored because the exit status is non-zero. Every batched unit, the
// second one included, gets not-found.
TEST(Systemd, ServiceStatusOfFailedShowIsNotFound) {
  FakeEnv env;
  env.set_stdout("systemctl", "ActiveState=active\n");
  env.set_exit("systemctl", 1);
  const ServiceStatus want{"not-found", "not-found", kUnit, ""};
  EXPECT_EQ(service_status(kUnit), want);
  EXPECT_EQ(service_statuses({kUnit, "b.service"}),
            (std::vector<ServiceStatus>{
                want, {"not-found", "not-found", "b.service", ""}}));
}

TEST(Systemd, BatchedStatusesMatchOneByOneInOneCall) {
  // The units mix a fully described unit, one with no block set, an option-like name, an empty
  // block and a duplicate. Together they cover every path that maps blocks back to units.
  FakeEnv env;
  env.set_show_block("a.service",
                     "ActiveState=active\nSubState=running\n"
                     "UnitFileState=enabled\nActiveEnterTimestamp=T1\n");
  env.set_show_block("c.service", "ActiveState=failed\n");
  env.set_show_block("e.service", "");  // a unit that prints no property
  const std::vector<std::string> units = {"a.service", "unknown.service",
                                          "c.service", "-x",
                                          "e.service", "a.service"};
  std::vector<ServiceStatus> batched = service_statuses(units);
  // Only one call for six units: "-x" is left out, and a.service is asked for twice.
  ASSERT_EQ(env.calls("systemctl"),
            std::vector<std::string>{
                "show a.service unknown.service c.service e.service a.service" +
                std::string(kShowTail)});

  // The single calls run after the call check, so they do not change what it saw.
  std::vector<ServiceStatus> single;
  for (const auto& u : units) single.push_back(service_status(u));
  EXPECT_EQ(batched, single);
  // The answer for a unit with no block set, as FakeEnv prints it.
  EXPECT_EQ(batched[1], (ServiceStatus{"inactive", "dead", "", ""}));
  EXPECT_EQ(batched[3], (ServiceStatus{"not-found", "not-found", "-x", ""}));
}

TEST(Systemd, BatchedOutputWithWrongBlockCountFallsBackToSingleCalls) {
  FakeEnv env;
  // One block for two units: which unit it belongs to cannot be told.
  env.set_stdout("systemctl", "ActiveState=active\n");
  // Every call, single ones included, prints the same stdout, so both units read "active".
  std::vector<ServiceStatus> got = service_statuses({"a.service", "b.service"});
  EXPECT_EQ(got, (std::vector<ServiceStatus>{
                     {"active", "unknown", "a.service", ""},
                     {"active", "unknown", "b.service", ""}}));
  // One batch call plus one fallback call per unit.
  EXPECT_EQ(env.calls("systemctl").size(), 3u);
}

TEST(Systemd, BatchedStatusesOfNothingRunNothing) {
  FakeEnv env;
  EXPECT_TRUE(service_statuses({}).empty());
  EXPECT_TRUE(env.calls("systemctl").empty());
}

TEST(Systemd, ReadLogsAsksForTheLineCount) {
  struct Case {
    int count;
    const char* asked;
  } cases[] = {{0, "200"}, {-5, "200"}, {1, "1"}, {1000, "1000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    FakeEnv env;
    env.set_stdout("journalctl", "2026-12-14T10:00:00+0000 host x[1]: hi\n");
    env.set_stderr("journalctl", "Hint: partial\n");
    Result<std::string> logs = read_logs(kUnit, c.count);
    ASSERT_TRUE(logs.has_value()) << logs.error().message;
    // Stderr is appended to stdout in the returned logs.
    EXPECT_EQ(*logs, "2026-12-14T10:00:00+0000 host x[1]: hi\nHint: partial\n");
    EXPECT_EQ(
        env.calls("journalctl"),
        std::vector<std::string>{std::string("-u ") + kUnit + " -n " + c.asked +
                                 " --no-pager --output=short-iso"});
  }
}

TEST(Systemd, ReadLogsFailureCarriesOutput) {
  FakeEnv env;
  env.set_stderr("journalctl", "No journal files were found.\n");
  // Only stderr is set, so the message's output part is stderr alone.
  env.set_exit("journalctl", 1);
  Result<std::string> logs = read_logs(kUnit, 10);
  ASSERT_FALSE(logs.has_value());
  EXPECT_EQ(logs.error().message,
            "read logs: exit status 1: No journal files were found.\n");
}

}  // namespace
}  // namespace quarvel
