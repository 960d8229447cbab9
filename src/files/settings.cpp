/*
 * Fills per-type default settings into JSON settings objects and reads typed values back out of
 * them with lenient fallbacks. with_defaults copies the caller's object and adds a fixed table of
 * keys chosen by the config type string. get_string, get_int and get_bool all go through find, so
 * a missing key, a non-object map and a value of the wrong JSON kind all end in the caller's
 * fallback. The transport helpers and default_tun_address build text from settings or an interface
 * name and keep no state between calls.
 */
#include "files/settings.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "files/json_encoding.hpp"
#include "files/utf8.hpp"

namespace quarvel {

namespace {

using nlohmann::json;

// Null, arrays and scalars count as maps with no keys, so every getter falls back instead of
// throwing on a non-object.
const json* find(const json& settings, std::string_view key) {
  if (!settings.is_object()) return nullptr;
  const auto it = settings.find(key);
  return it == settings.end() ? nullptr : &*it;
}

// Type names are matched exactly and case-sensitively, so "Stunnel" gets the empty list. The three
// host slots come from the caller's BuiltinHosts, so each call can use different names.
std::vector<std::pair<std::string_view, json>> defaults_for(
    std::string_view type, const BuiltinHosts& hosts) {
  // Keys the user must fill in start as "", so they are present in the output and get_string later
  // treats them as unset.
  const json empty = "";
  if (type == kTypeStunnel) {
    return {{"connect_host", empty},
            {"connect_port", 443},
            {"sni", empty},
            {"verify_chain", true},
            {"check_host", empty},
            {"ca_file", "/etc/ssl/certs/ca-certificates.crt"},
            {"disable_sslv2", true},
            {"disable_sslv3", true},
            {"ciphers", "HIGH:!aNULL:!MD5"},
            {"debug", "info"}};
  }
  if (type == kTypeHysteria) {
    // The tunnel host gets a port appended, e.g. "tun.test" becomes "tun.test:443".
    return {{"server", hosts.default_tunnel_host + ":443"},
            {"auth_password", empty},
            {"tls_sni", empty},
            {"tls_insecure", false},
            {"obfs_password", empty},
            {"bandwidth_up", 1000},
            {"bandwidth_down", 1000},
            {"udp_timeout_sec", 60}};
  }
  if (type == kTypeHysteriaL3) {
    return {{"server", hosts.placeholder_host + ":443"},
            {"auth_password", empty},
            {"tls_sni", empty},
            {"tls_insecure", false},
            {"obfs_password", empty},
            {"bandwidth_up", 1000},
            {"bandwidth_down", 1000},
            {"tun_address", empty}};
  }
  if (type == kTypeXray) {
    return {{"server_address", hosts.default_gateway_host},
            {"server_port", 443},
            {"user_id", empty},
            {"security", "tls"},
            {"tls_server_name", hosts.default_tunnel_host},
            {"pinned_peer_cert_sha256", empty},
            {"host", hosts.default_tunnel_host},
            {"path", "/app-tcp"},
            {"mode", "packet-up"},
            {"loglevel", "warning"}};
  }
  if (type == kTypeTrojanPortForward) {
    return {{"server_address", empty},
            {"server_port", 443},
            {"password", empty},
            {"network", "tcp"},
            {"tls_server_name", empty},
            {"host", empty},
            {"ws_path", "/trojan"},
            {"grpc_service_name", "trojan"},
            {"loglevel", "warning"}};
  }
  if (type == kTypeTuicPortForward) {
    return {{"server_address", empty},
            {"server_port", 0},
            {"uuid", empty},
            {"password", empty},
            {"tls_server_name", empty},
            {"target_host", empty},
            {"target_port", 51820},
            {"congestion_control", "bbr"},
            {"loglevel", "warn"}};
  }
  if (type == kTypeSsh) {
    return {{"ssh_host", empty},
            {"ssh_port", 22},
            {"ssh_user", empty},
            {"ssh_password", empty},
            {"ssh_key_passphrase", empty},
            {"ssh_private_key", empty}};
  }
  if (type == kTypeVlessL3) {
    return {{"server_address", empty},
            {"server_port", 443},
            {"user_id", empty},
            {"flow", empty},
            {"transport", "xhttp"},
            {"tls_enabled", true},
            {"tls_server_name", empty},
            {"tls_insecure", false},
            {"tun_address", empty}};
  }
  if (type == kTypeTrojanL3) {
    return {{"server_address", empty},
            {"server_port", 443},
            {"password", empty},
            {"transport", "tcp"},
            {"tls_server_name", empty},
            {"tls_insecure", false},
            {"tun_address", empty}};
  }
  if (type == kTypeTuicL3) {
    return {{"server_address", empty},
            {"server_ip", empty},
            {"server_port", 8446},
            {"uuid", empty},
            {"password", empty},
            {"tls_server_name", empty},
            {"tls_insecure", false},
            {"tun_address", empty}};
  }
  return {};
}

// Accepts only one optional sign followed by decimal digits that cover the whole text; blanks,
// points, hex prefixes and a second sign all give nullopt.
std::optional<std::int64_t> parse_decimal(std::string_view s) {
  bool negative = false;
  // The sign is stripped here because from_chars on an unsigned type accepts neither '+' nor '-'.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Text beyond the unsigned 64-bit range fails with result_out_of_range, and trailing characters
  // fail the end check.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = 9223372036854775807u;
  if (negative) {
    // A negative magnitude may be one more than the int64 maximum, because the int64 range has one
    // more negative value.
    if (magnitude > kMax + 1) return std::nullopt;
    // Unsigned subtraction wraps and the conversion back to int64 is modular, so a magnitude of
    // 2^63 yields INT64_MIN and "-0" yields 0.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

json with_defaults(std::string_view type, const json& settings,
                   const BuiltinHosts& hosts) {
  // The input is copied and never modified; a non-object input such as null starts from an empty
  // object.
  json out = settings.is_object() ? settings : json::object();
  // The start key is added for every type, known or not, and an explicit false already present is
  // kept.
  if (!out.contains(kStartNowKey)) out[std::string(kStartNowKey)] = true;
  for (auto& [key, value] : defaults_for(type, hosts)) {
    // Only absent keys are filled, so a key present with null or a wrong-typed value keeps it.
    // Values are moved out of the temporary table.
    if (!out.contains(key)) out[std::string(key)] = std::move(value);
  }
  return out;
}

std::string get_string(const json& settings, std::string_view key,
                       std::string_view fallback) {
  const json* v = find(settings, key);
  if (v == nullptr || !v->is_string()) return std::string(fallback);
  const auto& s = v->get_ref<const std::string&>();
  // The blank test uses Unicode trimming, but a non-blank text is returned with its padding: "
  // host " stays " host ".
  if (trim_unicode(s).empty()) return std::string(fallback);
  return s;
}

std::int64_t get_int(const json& settings, std::string_view key,
                     std::int64_t fallback) {
  const json* v = find(settings, key);
  if (v == nullptr) return fallback;
  switch (v->type()) {
    case json::value_t::number_integer:
      return v->get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto u = v->get<std::uint64_t>();
      // Unsigned JSON values above the int64 maximum would not survive the cast, so they give the
      // fallback.
      return u > 9223372036854775807u ? fallback
                                      : static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float: {
      // Truncation cuts toward zero: 443.9 gives 443 and -1.5 gives -1.
      const double d = std::trunc(v->get<double>());
      // Converting a double outside the int64 range is undefined; such a
      // value cannot be read as a port or size anyway.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        // NaN fails both comparisons and an infinity fails one, so they also reach this fallback.
        // The upper bound is exclusive because 2^63 is no int64, while -2^63 is exactly INT64_MIN
        // and is kept.
        return fallback;
      }
      return static_cast<std::int64_t>(d);
    }
    case json::value_t::string:
      return parse_decimal(v->get_ref<const std::string&>()).value_or(fallback);
    default:
      return fallback;
  }
}

bool get_bool(const json& settings, std::string_view key,
              bool default_value) {
  const json* v = find(settings, key);
  if (v == nullptr || !v->is_boolean()) return default_value;
  return v->get<bool>();
}

std::string normalize_transport(std::string_view transport) {
  // Trimming comes before comparison, so " WS " becomes "ws", while an inner blank as in "w s"
  // still gives "tcp".
  const std::string t = to_lower(trim_unicode(transport));
  if (t == "ws" || t == "grpc") return t;
  return "tcp";
}

Result<std::string> sing_box_transport_json(const json& settings) {
  // Read here instead of through normalize_transport, because "xhttp" must stay apart from "tcp".
  const std::string transport =
      to_lower(trim_unicode(get_string(settings, "transport", "tcp")));
  json obj;
  if (transport == "ws") {
    obj["type"] = "ws";
    obj["path"] = get_string(settings, "ws_path", "/");
    // The Host header falls back to tls_server_name and then to empty text.
    obj["headers"] = {
        {"Host", get_string(settings, "host",
                            get_string(settings, "tls_server_name", ""))}};
  } else if (transport == "grpc") {
    obj["type"] = "grpc";
    obj["service_name"] = get_string(settings, "grpc_service_name", "uplink");
  } else if (transport == "xhttp") {
    obj["type"] = "http";
    obj["path"] = get_string(settings, "path", "/app-tcp");
    obj["host"] = json::array({get_string(
        settings, "host", get_string(settings, "tls_server_name", ""))});
    obj["method"] = "POST";
  } else {
    // tcp and any unknown transport yield the literal text "null" without going through the
    // encoder, so this branch cannot fail.
    return std::string("null");
  }
  return encode_json(obj);
}

std::string default_tun_address(std::string_view interface_name) {
  // An empty name gets the third octet 250, which the hashed range 200 to 239 never produces.
  if (interface_name.empty()) return "172.31.250.2/30";
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < interface_name.size();) {
    const DecodedRune r = decode_rune(interface_name.substr(i));
    sum += r.code_point;
    // Each step advances by the decoded rune's byte size, so a multi-byte UTF-8 character adds one
    // code point.
    i += r.size;
  }
  // For "tun0" the code points sum to 116+117+110+48 = 391, and 391 % 40 + 200 = 231.
  return "172.31." + std::to_string(sum % 40 + 200) + ".2/30";
}

}  // namespace quarvel
