#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace quarvel {

// Config types whose files this module writes.
inline constexpr std::string_view kTypeStunnel = "stunnel";
inline constexpr std::string_view kTypeHysteria = "hysteria";
inline constexpr std::string_view kTypeHysteriaL3 = "hysteria_l3";
inline constexpr std::string_view kTypeXray = "xray_openvpn_tcp";
inline constexpr std::string_view kTypeTrojanPortForward = "trojan_port_forward";
inline constexpr std::string_view kTypeTuicPortForward = "tuic_port_forward";
inline constexpr std::string_view kTypeVlessL3 = "vless_l3";
inline constexpr std::string_view kTypeTrojanL3 = "trojan_l3";
inline constexpr std::string_view kTypeTuicL3 = "tuic_l3";
inline constexpr std::string_view kTypeSsh = "ssh_openvpn_tcp";

// The reserved settings key: start (create) or restart (update) the unit
// after its files are written.
inline constexpr std::string_view kStartNowKey = "__start_now";

// Host names used where a config leaves its server unset. The server fills
// them from the environment (suggested: QUARVEL_DEFAULT_TUNNEL_HOST,
// QUARVEL_DEFAULT_GATEWAY_HOST, QUARVEL_PLACEHOLDER_HOST); the defaults are
// names that never resolve to somebody else's machine.
struct BuiltinHosts {
  // Hysteria server (with ":443") of "hysteria"; TLS name and xhttp host of
  // "xray_openvpn_tcp".
  std::string default_tunnel_host = "tunnel.example.net";
  // Server address of "xray_openvpn_tcp".
  std::string default_gateway_host = "gateway.example.net";
  // Server of "hysteria_l3" and the fallback server of the sing-box
  // uplinks and "trojan_port_forward": a name to be replaced by the user.
  std::string placeholder_host = "server.example.invalid";
};

// A settings map is a JSON object; null counts as an absent (empty) map.
//
// Returns a copy of `settings` with "__start_now" = true added when absent
// and the defaults of `type` added for every key that is absent. Present
// keys keep whatever value they hold; nothing is removed or converted. An
// unknown type gets only "__start_now".
nlohmann::json with_defaults(std::string_view type,
                             const nlohmann::json& settings,
                             const BuiltinHosts& hosts);

// The text under `key` exactly as stored, when it is a text that is not
// blank (Unicode white space); otherwise `fallback`.
std::string get_string(const nlohmann::json& settings, std::string_view key,
                       std::string_view fallback);

// The value under `key` as an integer: integers as they are, other numbers
// cut toward zero, texts of an optional sign and decimal digits within the
// 64-bit range. Anything else (absent, null, other text, boolean, list,
// object, a number beyond the 64-bit range) gives `fallback`.
std::int64_t get_int(const nlohmann::json& settings, std::string_view key,
                     std::int64_t fallback);

// The boolean reading rule: a JSON boolean counts by its value; anything
// else, the text "true" included, counts as `default_value`.
bool get_bool(const nlohmann::json& settings, std::string_view key,
              bool default_value);

// Trimmed and lower-cased "ws" or "grpc" as they are; anything else "tcp".
std::string normalize_transport(std::string_view transport);

// The sing-box transport object of "vless_l3" and "trojan_l3" as compact
// JSON with sorted keys (ws, grpc or xhttp as http), or the text "null" for
// any other transport. Fails only if encoding fails.
[[nodiscard]] Result<std::string> sing_box_transport_json(
    const nlohmann::json& settings);

// "172.31.N.2/30" with N = 200 + (sum of the name's code points) mod 40,
// decoding the name as UTF-8 with U+FFFD for bad bytes; "172.31.250.2/30"
// for an empty name.
std::string default_tun_address(std::string_view interface_name);

}  // namespace quarvel
