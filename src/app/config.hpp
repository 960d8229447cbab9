#pragma once

#include <string>
#include <vector>

#include "files/settings.hpp"

namespace quarvel {

// The panel's configuration, read once from the environment at start.
struct Config {
  std::string listen_address;
  std::string db_path;
  std::string session_secret;
  std::string static_path;
  std::string instances_root;
  std::string systemd_root;
  std::string log_root;
  std::string bootstrap_path;
  std::string main_admin_url;
  std::string orvanel_url;
  std::string quarvel_url;
  std::string stelvar_url;
  std::string server_admin_url;
};

// Reads the session secret first (it may end the process, before anything
// is touched), then every other field with its default.
Config default_config();

// The first of `names` whose trimmed value is not empty. Without one: in
// development mode (VPS_DEV) a WARNING line and the build's development
// secret; otherwise a FATAL line naming every variable and exit status 1.
std::string require_session_secret(const std::vector<std::string>& names);

bool dev_mode();

// Built-in host names of the settings defaults, each overridable:
// QUARVEL_DEFAULT_TUNNEL_HOST, QUARVEL_DEFAULT_GATEWAY_HOST,
// QUARVEL_PLACEHOLDER_HOST.
BuiltinHosts builtin_hosts_from_env();

}  // namespace quarvel
