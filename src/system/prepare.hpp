#pragma once

#include <string_view>

#include "base/error.hpp"

namespace quarvel {

inline constexpr std::string_view kCleanupScriptPath =
    "/usr/local/bin/l3-cleanup.sh";

// The POSIX sh script every L3 unit runs after start with the interface
// name as its argument: waits up to 15 s for the resolver to know the
// interface, takes the default DNS route and DNS servers away from it,
// deletes every policy rule of priority 9002, and always exits 0.
std::string_view cleanup_script();

// Start-up preparation of the host: creates the three roots in this order
// with any missing parents (new directories get mode 0755 whatever the
// umask), then writes the cleanup script to `script_path` with mode 0755,
// replacing the old one by rename so a unit running it meanwhile reads a
// whole script. Fails with "create directory <root>: <cause>" (later roots
// not tried) or "install <script_path>: <cause>".
[[nodiscard]] Status prepare(std::string_view instances_root,
                             std::string_view systemd_root,
                             std::string_view log_root,
                             std::string_view script_path = kCleanupScriptPath);

}  // namespace quarvel
