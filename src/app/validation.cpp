/*
 * Request checks that stop at the first problem and return a 400 Status with a Russian user-facing
 * message. validate_config_request applies port checks to port-forward requests, and interface,
 * MTU and resolver checks to L3 ones. validate_required_settings looks up a per-type table of
 * settings keys, where each entry needs at least one of its keys to hold a non-blank string.
 */
#include "app/validation.hpp"

#include <arpa/inet.h>

#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "files/artifact_writer.hpp"

namespace quarvel {
namespace {

// Only numeric IPv4 or IPv6 text passes; host names fail. The buffer is sized for the larger IPv6
// address, and the string copy supplies the terminator that inet_pton needs.
bool is_ip_literal(std::string_view s) {
  std::string text(s);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// A key counts as filled only when it is present, is a string, and is non-blank after trimming;
// numbers and whitespace-only text do not count.
bool filled(const nlohmann::json& settings, const char* key) {
  if (!settings.is_object()) return false;
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() &&
         !trim(it->get_ref<const std::string&>()).empty();
}

struct Required {
  std::vector<const char*> keys;  // one of them suffices
  const char* message;
};

// The tables are function-local statics, built once and returned by pointer; an unknown type gets
// nullptr, meaning no required keys.
const std::vector<Required>* checks_for(std::string_view type) {
  static const std::vector<Required> kHysteria = {
      {{"server"}, "Для Hysteria нужно заполнить сервер подключения"},
      {{"auth_password"}, "Для Hysteria нужно заполнить auth password"},
      {{"obfs_password"}, "Для Hysteria нужно заполнить obfs password"},
  };
  static const std::vector<Required> kSsh = {
      {{"ssh_host"}, "Для SSH-туннеля нужно заполнить сервер подключения"},
      {{"ssh_user"}, "Для SSH-туннеля нужно заполнить логин"},
      {{"ssh_private_key", "ssh_password"},
       "Для SSH-туннеля нужен либо приватный ключ, либо пароль подключения"},
  };
  static const std::vector<Required> kStunnel = {
      {{"connect_host"}, "Для STUNNEL нужно заполнить сервер подключения"},
      {{"sni"}, "Для STUNNEL нужно заполнить SNI"},
      {{"check_host"}, "Для STUNNEL нужно заполнить checkHost"},
  };
  static const std::vector<Required> kTrojan = {
      {{"server_address"}, "Для Trojan нужно заполнить сервер подключения"},
      {{"password"}, "Для Trojan нужно заполнить password"},
  };
  static const std::vector<Required> kVless = {
      {{"server_address"}, "Для VLESS нужно заполнить сервер подключения"},
      {{"user_id"}, "Для VLESS нужно заполнить UUID"},
  };
  if (type == "hysteria" || type == "hysteria_l3") return &kHysteria;
  if (type == "ssh_openvpn_tcp") return &kSsh;
  if (type == "stunnel") return &kStunnel;
  if (type == "trojan_port_forward" || type == "trojan_l3") return &kTrojan;
  if (type == "vless_l3") return &kVless;
  return nullptr;
}

}  // namespace

bool is_l3_request(std::string_view type, std::string_view mode) {
  return type == "vless_l3" || type == "trojan_l3" || type == "hysteria_l3" ||
         trim(mode) == "l3_uplink";
}

Status validate_ports(std::int64_t local_port, std::int64_t remote_port) {
  if (local_port < 1 || local_port > 65535)
    return fail("Локальный порт должен быть в диапазоне 1..65535", 400);
  if (remote_port < 1 || remote_port > 65535)
    return fail("Удаленный порт должен быть в диапазоне 1..65535", 400);
  return {};
}

Status validate_config_request(std::string_view type, std::string_view mode,
                               std::int64_t local_port, std::int64_t remote_port,
                               std::string_view interface_name, std::int64_t mtu,
                               std::string_view dns_resolver_ip) {
  // Port-forward requests check only the ports, while L3 requests skip the port checks entirely.
  if (!is_l3_request(type, mode)) return validate_ports(local_port, remote_port);
  if (!is_interface_name(trim(interface_name)))
    return fail("Для L3 uplink нужно указать имя интерфейса до 15 символов", 400);
  // Zero means unset and is allowed, and the manager then uses 1280; otherwise the MTU must lie in
  // 576..9000, so 1280 passes and 500 fails.
  if (mtu != 0 && (mtu < 576 || mtu > 9000))
    return fail("MTU должен быть в диапазоне 576..9000", 400);
  // A blank resolver passes; a non-blank one must be an IP literal, so a host name fails.
  std::string_view resolver = trim(dns_resolver_ip);
  if (!resolver.empty() && !is_ip_literal(resolver))
    return fail("DNS resolver должен быть IP-адресом", 400);
  return {};
}

Status validate_required_settings(std::string_view type, const nlohmann::json& settings) {
  const auto* checks = checks_for(type);
  if (!checks) return {};
  for (const auto& req : *checks) {
    bool any = false;
    // Each entry is met by any one of its keys, e.g. the SSH type needs either a private key or a
    // password.
    for (const char* key : req.keys) any = any || filled(settings, key);
    if (!any) return fail(req.message, 400);
  }
  return {};
}

}  // namespace quarvel
