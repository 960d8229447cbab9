// Unit status for a list page: one `systemctl show` per unit against one
// batched call, with the fake systemctl of tests/fakes taking a few
// milliseconds per start as the real one does.
//
//   systemctl_batch_bench [delay-seconds] [unit counts...]
//   defaults: 0.005 and 10 100 500

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "system/systemd.hpp"
#include "tests/fakes/fake_env.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string delay = argc > 1 ? argv[1] : "0.005";
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::stoi(argv[i]));
  if (counts.empty()) counts = {10, 100, 500};

  std::printf("fake systemctl delay per start: %s s\n", delay.c_str());
  std::printf("%6s | %16s %10s | %16s %10s | %7s\n", "units",
              "one-by-one spawns", "ms", "batched spawns", "ms", "speedup");
  for (int n : counts) {
    quarvel::fakes::FakeEnv env;
    env.set_sleep("systemctl", delay);
    std::vector<std::string> units;
    for (int i = 0; i < n; ++i) {
      units.push_back("quarvel-bench-" + std::to_string(i) + ".service");
      // Every other unit is known and running; the rest are unknown.
      if (i % 2 == 0)
        env.set_show_block(
            units.back(),
            "ActiveState=active\nSubState=running\n"
            "UnitFileState=enabled\n"
            "ActiveEnterTimestamp=Mon 2026-12-14 10:00:00 UTC\n");
    }

    auto start = Clock::now();
    std::vector<quarvel::ServiceStatus> single;
    for (const auto& u : units) single.push_back(quarvel::service_status(u));
    double single_ms = ms_since(start);
    std::size_t single_spawns = env.calls("systemctl").size();

    start = Clock::now();
    std::vector<quarvel::ServiceStatus> batched =
        quarvel::service_statuses(units);
    double batched_ms = ms_since(start);
    std::size_t batched_spawns = env.calls("systemctl").size() - single_spawns;

    if (batched != single) {
      std::fprintf(stderr, "batched answers differ from single ones\n");
      return 1;
    }
    std::printf("%6d | %16zu %10.1f | %16zu %10.1f | %6.1fx\n", n,
                single_spawns, single_ms, batched_spawns, batched_ms,
                single_ms / batched_ms);
  }
  return 0;
}
