/*
 * Builds the panel's configuration from environment variables, each with a fixed default, and
 * obtains the session secret, which is the one value whose absence can stop the process.
 */
#include "app/config.hpp"

#include <cstdlib>

#include "base/env.hpp"
#include "base/log.hpp"

#ifndef QUARVEL_DEV_SECRET
#error "the build must define QUARVEL_DEV_SECRET"
#endif

namespace quarvel {

bool dev_mode() { return env_flag("VPS_DEV"); }

std::string require_session_secret(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::string value = env_or(name.c_str(), "");
    if (!value.empty()) return value;
  }
  // Reached only when every listed variable is empty or unset; names are tried in the order given.
  if (dev_mode()) {
    log_line(
        "WARNING: session secret not set — using an INSECURE dev secret "
        "(VPS_DEV). Never use in production.");
    return QUARVEL_DEV_SECRET;
  }
  // Joins the names for the fatal message, e.g. the two names from default_config become
  // "VPS_SESSION_SECRET / QUARVEL_SESSION_SECRET".
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += " / ";
    joined += name;
  }
  log_line("FATAL: session secret not set. Set one of " + joined +
           " (VPS_DEV=1 for local dev).");
  std::exit(1);
}

BuiltinHosts builtin_hosts_from_env() {
  BuiltinHosts h;
  // Each field's own default is passed as the fallback, so an unset variable leaves it unchanged.
  h.default_tunnel_host = env_or("QUARVEL_DEFAULT_TUNNEL_HOST", h.default_tunnel_host);
  h.default_gateway_host = env_or("QUARVEL_DEFAULT_GATEWAY_HOST", h.default_gateway_host);
  h.placeholder_host = env_or("QUARVEL_PLACEHOLDER_HOST", h.placeholder_host);
  return h;
}

Config default_config() {
  Config c;
  // Read first so that a missing secret ends the process before any other setting is read.
  c.session_secret =
      require_session_secret({"VPS_SESSION_SECRET", "QUARVEL_SESSION_SECRET"});
  c.listen_address = env_or("QUARVEL_LISTEN", "127.0.0.1:18080");
  c.db_path = env_or("QUARVEL_DB", "/var/lib/quarvel/quarvel.db");
  c.static_path = env_or("QUARVEL_STATIC", "/opt/quarvel/frontend");
  c.instances_root = env_or("QUARVEL_INSTANCES", "/etc/quarvel/instances");
  c.systemd_root = env_or("QUARVEL_SYSTEMD", "/etc/systemd/system");
  c.log_root = env_or("QUARVEL_LOGS", "/var/log/quarvel");
  c.bootstrap_path =
      env_or("QUARVEL_BOOTSTRAP_CONFIGS", "/etc/quarvel/bootstrap-configs.json");
  // The service URLs default to empty strings.
  c.main_admin_url = env_or("MAIN_ADMIN_URL", "");
  c.orvanel_url = env_or("ORVANEL_URL", "");
  c.quarvel_url = env_or("QUARVEL_URL", "");
  c.stelvar_url = env_or("STELVAR_URL", "");
  c.server_admin_url = env_or("SERVER_ADMIN_URL", "");
  return c;
}

}  // namespace quarvel
