/*
 * Keeps the cleanup script as a compiled-in string and installs it, together with the host's root
 * directories, at start-up. prepare stops at the first step that fails and wraps the cause with
 * the path involved.
 */
#include "system/prepare.hpp"

#include <string>

#include "base/directories.hpp"
#include "files/file_writer.hpp"

namespace quarvel {
namespace {

// Tests compare this text byte for byte with the installed file and split it into thirteen lines.
constexpr std::string_view kScript =
    R"(#!/bin/sh
# Installed by quarvel. Fixes DNS and routing after L3 tunnel (sing-box/hysteria2) start.
IFACE="$1"
i=0
while [ "$i" -lt 15 ]; do
  i=$((i + 1))
  sleep 1
  if resolvectl status "$IFACE" 2>/dev/null | grep -q DefaultRoute; then break; fi
done
resolvectl default-route "$IFACE" false >/dev/null 2>&1 || true
resolvectl dns "$IFACE" "" >/dev/null 2>&1 || true
while /sbin/ip rule del priority 9002 2>/dev/null; do :; done
exit 0
)";

}  // namespace

std::string_view cleanup_script() { return kScript; }

Status prepare(std::string_view instances_root, std::string_view systemd_root,
               std::string_view log_root, std::string_view script_path) {
  // The roots are made in the order given, so a failure leaves the later roots uncreated.
  for (std::string_view root : {instances_root, systemd_root, log_root}) {
    std::string dir(root);
    if (Status s = make_directories(dir, 0755); !s)
      return wrap("create directory " + dir, s.error());
  }
  std::string path(script_path);
  // Always 0755: every L3 unit runs it, and rename keeps a copy that a
  // unit is running meanwhile whole.
  if (Status s = write_file_atomic(path, kScript, 0755, ExistingMode::kReplace); !s)
    return wrap("install " + path, s.error());
  return {};
}

}  // namespace quarvel
