#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/client_config.hpp"

namespace quarvel {

// Thin calls of `systemctl` and `journalctl`, found on the server's PATH and
// run without a shell, one argument per element, with no time limit. They
// keep no state and may be called from any number of threads at once; two
// calls on one unit are not serialised.
//
// A unit name that begins with "-" would reach systemctl as an option, so
// every operation refuses it with "invalid unit name \"<unit>\"" (the status
// operations answer the not-found status instead) and runs nothing.

// "start", "stop", "restart" or "reload" of one unit. Any other action,
// compared case-sensitively, fails with "unsupported action" and runs
// nothing. A failed command gives "systemctl <action> <unit>: <failure>:
// <output>", the output being stdout and stderr together, verbatim.
[[nodiscard]] Status systemd_action(std::string_view unit,
                                    std::string_view action);
[[nodiscard]] Status systemd_start(std::string_view unit);
[[nodiscard]] Status systemd_stop(std::string_view unit);
[[nodiscard]] Status systemd_restart(std::string_view unit);

// "enable service <unit>: <failure>: <output>" on failure.
[[nodiscard]] Status systemd_enable(std::string_view unit);
// "disable service <unit>: <failure>: <output>" on failure.
[[nodiscard]] Status systemd_disable(std::string_view unit);
// "daemon-reload: <failure>: <output>" on failure.
[[nodiscard]] Status systemd_daemon_reload();

// The unit's state from `systemctl show`. Never fails: when the command
// fails the answer is "not-found", "not-found", the unit name, "".
// Properties missing from the output keep "unknown", "unknown", the unit
// name and "" respectively.
ServiceStatus service_status(std::string_view unit);

// The same answers for many units from one `systemctl show` call, in the
// order asked; element i equals service_status(units[i]). When the call
// fails as a whole every unit gets the not-found answer; when its output
// does not hold one block per unit the units are asked one by one.
std::vector<ServiceStatus> service_statuses(
    const std::vector<std::string>& units);

// The last `count` journal lines of the unit (200 when count <= 0), as
// journalctl printed them. "read logs: <failure>: <output>" on failure.
[[nodiscard]] Result<std::string> read_logs(std::string_view unit, int count);

}  // namespace quarvel
