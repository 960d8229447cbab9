#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/timestamp.hpp"

namespace quarvel {

// The config type is a text; these are the types the panel knows.
using ConfigType = std::string;

inline constexpr std::string_view kModePortForward = "port_forward";
inline constexpr std::string_view kModeL3Uplink = "l3_uplink";

// Trimmed "l3_uplink" stays so; anything else, empty included, is
// "port_forward".
std::string normalize_mode(std::string_view mode);

// One managed tunnel client: the record every layer passes by value.
struct ClientConfig {
  std::string id;
  std::string name;
  ConfigType type;
  std::string service_name;
  std::string config_path;
  std::string script_path;
  std::string unit_path;
  std::string local_host;
  int local_port = 0;
  std::string remote_host;
  int remote_port = 0;
  std::string protocol;
  bool enabled = false;
  std::string mode;
  std::string interface_name;
  int mtu = 0;
  std::string dns_resolver_ip;
  bool dns_resolver_auto = false;
  std::string probe_targets;
  std::string settings_json;
  std::string created_by;
  Timestamp created_at;
  Timestamp updated_at;

  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// A unit's state as systemd reports it.
struct ServiceStatus {
  std::string active_state;
  std::string sub_state;
  std::string unit_file;
  std::string since;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// A record with its unit's status, flattened into one JSON object.
struct ConfigListItem {
  ClientConfig config;
  ServiceStatus status;
};

// JSON forms used in API answers. "script_path", "interface_name", "mtu",
// "dns_resolver_ip" and "probe_targets" are omitted when empty or 0.
void to_json(nlohmann::json& j, const ClientConfig& c);
void to_json(nlohmann::json& j, const ServiceStatus& s);
void to_json(nlohmann::json& j, const ConfigListItem& item);

}  // namespace quarvel
