/*
 * Normalises the mode text and builds the JSON objects of API answers. The ClientConfig overload
 * writes the fixed fields, then adds optional ones only when set; ServiceStatus becomes four
 * strings; ConfigListItem reuses the ClientConfig object and adds the status under "status".
 * nlohmann::json finds these overloads by argument-dependent lookup.
 */
#include "store/client_config.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace quarvel {

std::string normalize_mode(std::string_view mode) {
  // Only "l3_uplink" after trimming keeps that mode; "L3_UPLINK" or "tun" become "port_forward".
  return std::string(trim(mode) == kModeL3Uplink ? kModeL3Uplink
                                                 : kModePortForward);
}

void to_json(nlohmann::json& j, const ClientConfig& c) {
  j = nlohmann::json{
      {"id", c.id},
      {"name", c.name},
      {"type", c.type},
      {"service_name", c.service_name},
      {"config_path", c.config_path},
      {"unit_path", c.unit_path},
      {"local_host", c.local_host},
      {"local_port", c.local_port},
      {"remote_host", c.remote_host},
      {"remote_port", c.remote_port},
      {"protocol", c.protocol},
      {"enabled", c.enabled},
      {"mode", c.mode},
      {"dns_resolver_auto", c.dns_resolver_auto},
      {"settings_json", c.settings_json},
      {"created_by", c.created_by},
      {"created_at", format_rfc3339(c.created_at)},
      {"updated_at", format_rfc3339(c.updated_at)},
  };
  if (!c.script_path.empty()) j["script_path"] = c.script_path;
  if (!c.interface_name.empty()) j["interface_name"] = c.interface_name;
  // An mtu of 0 counts as unset and is left out.
  if (c.mtu != 0) j["mtu"] = c.mtu;
  if (!c.dns_resolver_ip.empty()) j["dns_resolver_ip"] = c.dns_resolver_ip;
  if (!c.probe_targets.empty()) j["probe_targets"] = c.probe_targets;
}

void to_json(nlohmann::json& j, const ServiceStatus& s) {
  j = nlohmann::json{
      {"active_state", s.active_state},
      {"sub_state", s.sub_state},
      {"unit_file", s.unit_file},
      {"since", s.since},
  };
}

void to_json(nlohmann::json& j, const ConfigListItem& item) {
  to_json(j, item.config);
  // This assignment goes through the ServiceStatus overload above, nesting an object.
  j["status"] = item.status;
}

}  // namespace quarvel
