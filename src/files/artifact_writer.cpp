/*
 * Turns one client config and its settings JSON into a client program config file and a systemd
 * unit that runs it, filling in the config's unit, config and script paths on the way. type_info
 * picks the file name, write-error context and L3 flag for the type, and one branch per type
 * family fills a Plan with template fields read from settings with fallbacks, the ExecStart
 * command, log files to create and an optional SSH key. Both the client text and the unit are
 * rendered before anything is written, so a render failure leaves the disk untouched. Writes then
 * follow a fixed order: key, log files, client config, unit.
 */
#include "files/artifact_writer.hpp"

#include <optional>
#include <string>

#include "base/text.hpp"
#include "files/file_writer.hpp"
#include "files/hysteria_binary.hpp"
#include "files/templates.hpp"
#include "files/utf8.hpp"

namespace quarvel {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Modes for the files written below; the SSH script gets kScriptMode in place of kClientMode
// because the unit runs it directly.
constexpr mode_t kClientMode = 0640;
constexpr mode_t kScriptMode = 0750;
constexpr mode_t kKeyMode = 0600;
constexpr mode_t kUnitMode = 0644;
constexpr mode_t kLogMode = 0640;

constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";

// Joins and cleans like a path join: no "." or "..", no doubled or trailing
// slash.
std::string join_clean(const fs::path& dir, std::string_view name) {
  // lexically_normal can leave a trailing slash, for example when the name is empty, so the loop
  // strips it while keeping a bare "/".
  std::string s = (dir / name).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// systemd expands "%" specifiers in Description= and ExecStart*=.
std::string escape_unit_percent(std::string_view s) {
  // Each percent sign is doubled, so "50% off" reaches systemd as "50%% off" and is shown
  // literally.
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// A word that systemd passes to the program exactly as written: no blanks
// (which split words), no ";" (which starts another command), no quotes,
// backslashes, "$" or "%" (which it interprets), and no leading "@", "-",
// ":", "+" or "!" (which are command prefixes).
bool is_plain_token(std::string_view s) {
  // The first character must be '/' or alphanumeric, which rules out the command prefixes;
  // "/etc/q/a b.conf" still fails on the blank.
  if (s.empty()) return false;
  if (s.front() != '/' && !is_ascii_alnum(s.front())) return false;
  for (char c : s) {
    const bool ok = is_ascii_alnum(c) || c == '/' || c == '.' || c == '_' ||
                    c == '-' || c == '+' || c == ':' || c == '@' || c == ',' ||
                    c == '=';
    if (!ok) return false;
  }
  return true;
}


// What type_info reports for a type: the client file name inside the instance directory, the
// context prefixed to a failed write of that file, and whether the type is an L3 uplink.
struct TypeInfo {
  std::string_view file;
  std::string_view write_error;
  bool l3;
};

std::optional<TypeInfo> type_info(std::string_view type) {
  if (type == kTypeStunnel) {
    return TypeInfo{"stunnel.conf", "write stunnel config", false};
  }
  if (type == kTypeHysteria) {
    return TypeInfo{"hysteria.yaml", "write hysteria config", false};
  }
  if (type == kTypeHysteriaL3) {
    return TypeInfo{"hysteria-l3.yaml", "write hysteria l3 config", true};
  }
  if (type == kTypeXray) {
    return TypeInfo{"xray.json", "write xray config", false};
  }
  if (type == kTypeTrojanPortForward) {
    return TypeInfo{"trojan-xray.json", "write trojan xray config", false};
  }
  if (type == kTypeTuicPortForward) {
    return TypeInfo{"tuic-pf.json", "write tuic port-forward config", false};
  }
  // The three sing-box L3 types share one file name and one template.
  if (type == kTypeVlessL3 || type == kTypeTrojanL3 || type == kTypeTuicL3) {
    return TypeInfo{"sing-box.json", "write sing-box config", true};
  }
  if (type == kTypeSsh) {
    return TypeInfo{"ssh-tunnel.sh", "write ssh script", false};
  }
  return std::nullopt;
}

// Any MTU of zero or below falls back to 1280.
std::int64_t mtu_or_default(int mtu) { return mtu > 0 ? mtu : 1280; }

// Everything one call writes, rendered before the first byte hits the disk.
struct Plan {
  // Exactly one of client_template and client_renderer is used: a set renderer takes precedence in
  // the render step below.
  const Template* client_template = nullptr;
  Result<std::string> (*client_renderer)(const FieldMap&) = nullptr;
  FieldMap fields;
  std::string exec_start;
  // Log files are only created if missing; a key is written only when key_path is non-empty.
  std::vector<std::string> log_files;
  std::string key_path;
  std::string key_text;
};

}  // namespace

bool is_interface_name(std::string_view s) {
  // The limit of 15 characters matches the Linux interface name buffer of 16 bytes including the
  // terminating NUL; only letters, digits, '_', '.' and '-' are allowed.
  if (s.empty() || s.size() > 15) return false;
  for (char c : s) {
    if (!is_ascii_alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

Status write_artifacts(ClientConfig& config, const json& settings,
                       const fs::path& instance_dir,
                       const ArtifactRoots& roots, const BuiltinHosts& hosts) {
  // The unit path is set before the type check, so it is filled in even when the type turns out to
  // be unsupported.
  config.unit_path = join_clean(roots.systemd_root, config.service_name);
  const std::string description = "Quarvel client config " +
                                  escape_unit_percent(config.name) + " (" +
                                  escape_unit_percent(config.type) + ")";

  const std::optional<TypeInfo> info = type_info(config.type);
  if (!info) return fail("unsupported config type: " + config.type);
  const std::string_view type = config.type;
  // Every L3 type forces the mode to the L3 uplink mode, whatever mode the config carried.
  if (info->l3) config.mode = std::string(kModeL3Uplink);

  config.config_path = join_clean(instance_dir, info->file);
  // For SSH the client file is the script itself, so both paths are the same.
  if (type == kTypeSsh) config.script_path = config.config_path;

  // Configs also arrive from import files, the bootstrap file and other
  // nodes without the API's checks, and every value below ends up in a unit
  // command line.
  if (!is_plain_token(config.config_path)) {
    return fail("unsafe path for unit command line: " +
                quote(config.config_path));
  }
  // The interface name is checked only for L3 types, the only ones that put it into a config and
  // the unit.
  if (info->l3 && !is_interface_name(config.interface_name)) {
    return fail("invalid interface name: " + quote(config.interface_name));
  }

  Plan plan;
  FieldMap& f = plan.fields;
  // Short readers for settings, each returning the fallback when the key does not give a usable
  // value.
  const auto S = [&](std::string_view key, std::string_view fallback) {
    return get_string(settings, key, fallback);
  };
  const auto I = [&](std::string_view key, std::int64_t fallback) {
    return get_int(settings, key, fallback);
  };
  const auto B = [&](std::string_view key, bool def) {
    return get_bool(settings, key, def);
  };
  const TemplateSet& t = templates();
  const std::string& path = config.config_path;

  if (type == kTypeStunnel) {
    plan.client_template = &t.stunnel;
    plan.exec_start = "/usr/bin/stunnel4 " + path;
    f = {{"DebugLevel", S("debug", "info")},
         {"SectionName", config.id},
         {"LocalHost", config.local_host},
         {"LocalPort", std::int64_t{config.local_port}},
         {"ConnectHost", S("connect_host", config.remote_host)},
         {"ConnectPort", I("connect_port", config.remote_port)},
         {"SNI", S("sni", "")},
         {"VerifyChain", B("verify_chain", true)},
         {"CheckHost", S("check_host", "")},
         {"CAFile", S("ca_file", "/etc/ssl/certs/ca-certificates.crt")},
         {"NoSSLv2", B("disable_sslv2", true)},
         {"NoSSLv3", B("disable_sslv3", true)},
         {"Ciphers", S("ciphers", "HIGH:!aNULL:!MD5")}};
  } else if (type == kTypeHysteria || type == kTypeHysteriaL3) {
    // An empty version is allowed and passed on empty; any other value must pass is_plain_version
    // before it helps choose the binary.
    const std::string version(trim_unicode(S("hysteria_version", "")));
    if (!version.empty() && !is_plain_version(version)) {
      return fail("invalid hysteria_version: " + quote(version));
    }
    const std::string program = hysteria_binary(version, roots.tool_root);
    // The binary path comes from the tool root and the version, and it goes into ExecStart, so it
    // gets the same plain-token check as the config path.
    if (!is_plain_token(program)) {
      return fail("unsafe path for unit command line: " + quote(program));
    }
    plan.exec_start = program + " client -c " + path;
    const bool l3 = type == kTypeHysteriaL3;
    // Without settings, L3 renders empty passwords while the port-forward variant renders the text
    // "fill-this"; the default server host differs the same way.
    const std::string unset = l3 ? "" : "fill-this";
    f = {{"Server", S("server", (l3 ? hosts.placeholder_host
                                    : hosts.default_tunnel_host) +
                                    ":443")},
         {"AuthPassword", S("auth_password", unset)},
         {"TLSSNI", S("tls_sni", "")},
         {"Insecure", B("tls_insecure", false)},
         {"ObfsPassword", S("obfs_password", unset)},
         {"BandwidthUp", I("bandwidth_up", 1000)},
         {"BandwidthDown", I("bandwidth_down", 1000)}};
    if (l3) {
      plan.client_template = &t.hysteria_l3;
      f["InterfaceName"] = config.interface_name;
      f["MTU"] = mtu_or_default(config.mtu);
      f["TunAddress"] =
          S("tun_address", default_tun_address(config.interface_name));
    } else {
      plan.client_template = &t.hysteria;
      f["LocalHost"] = config.local_host;
      f["LocalPort"] = std::int64_t{config.local_port};
      f["RemoteHost"] = config.remote_host;
      f["RemotePort"] = std::int64_t{config.remote_port};
      f["Timeout"] = I("udp_timeout_sec", 60);
    }
  } else if (type == kTypeXray || type == kTypeTrojanPortForward) {
    const bool vless = type == kTypeXray;
    const std::string prefix = vless ? "-xray" : "-trojan";
    // Log file names are built from the config id and the type prefix, for example
    // "<id>-xray-access.log" in the log root.
    const std::string access =
        join_clean(roots.log_root, config.id + prefix + "-access.log");
    const std::string error =
        join_clean(roots.log_root, config.id + prefix + "-error.log");
    plan.log_files = {access, error};
    plan.exec_start = "/usr/local/bin/xray run -c " + path;
    f = {{"LogLevel", S("loglevel", "warning")},
         {"AccessLog", access},
         {"ErrorLog", error},
         {"LocalHost", config.local_host},
         {"LocalPort", std::int64_t{config.local_port}},
         {"RemoteHost", config.remote_host},
         {"RemotePort", std::int64_t{config.remote_port}},
         {"ServerPort", I("server_port", 443)}};
    if (vless) {
      const bool h3 = B("use_h3", false);
      // VLESS renders through a function instead of a template, and use_h3 picks between the two
      // renderers and the udp or tcp inbound network.
      plan.client_renderer = h3 ? render_xray_vless_h3 : render_xray;
      f["InboundNetwork"] = std::string(h3 ? "udp" : "tcp");
      f["ServerAddress"] = S("server_address", hosts.default_gateway_host);
      f["UserID"] = S("user_id", kNilUuid);
      f["Security"] = S("security", "tls");
      f["TLSServerName"] = S("tls_server_name", hosts.default_tunnel_host);
      f["PinnedPeerCertSha256"] = S("pinned_peer_cert_sha256", "");
      f["Host"] = S("host", hosts.default_tunnel_host);
      f["Path"] = S("path", "/app-tcp");
      f["Mode"] = S("mode", "packet-up");
    } else {
      plan.client_template = &t.xray_trojan;
      f["ServerAddress"] = S("server_address", hosts.placeholder_host);
      f["Password"] = S("password", "");
      f["Network"] = normalize_transport(S("network", "tcp"));
      // The TLS name falls back to "server_name" and then to empty; Host falls back to the
      // "tls_server_name" setting only, not to "server_name".
      f["TLSServerName"] = S("tls_server_name", S("server_name", ""));
      f["Host"] = S("host", S("tls_server_name", ""));
      f["WSPath"] = S("ws_path", "/trojan");
      f["GRPCServiceName"] = S("grpc_service_name", "trojan");
    }
  } else if (type == kTypeTuicPortForward) {
    plan.client_template = &t.sing_box_tuic_pf;
    plan.exec_start = "/usr/local/bin/sing-box run -c " + path;
    // The TUIC server address defaults to the remote host and also serves as the last fallback for
    // ServerName.
    const std::string address = S("server_address", config.remote_host);
    f = {{"LogLevel", S("loglevel", "warn")},
         {"LocalHost", config.local_host},
         {"LocalPort", std::int64_t{config.local_port}},
         {"TargetHost", S("target_host", config.remote_host)},
         {"TargetPort", I("target_port", config.remote_port)},
         {"ServerAddress", address},
         {"ServerPort", I("server_port", config.remote_port)},
         {"UUID", S("uuid", "")},
         {"Password", S("password", "")},
         {"CongestionControl", S("congestion_control", "bbr")},
         {"ServerName", S("tls_server_name", S("server_name", address))}};
  } else if (type == kTypeVlessL3 || type == kTypeTrojanL3 ||
             type == kTypeTuicL3) {
    plan.client_template = &t.sing_box_l3;
    plan.exec_start = "/usr/local/bin/sing-box run -c " + path;
    const bool tuic = type == kTypeTuicL3;
    // TUIC gets the literal text "null" as its transport; the other L3 types get JSON built from
    // settings, and a build error is returned unchanged.
    std::string transport = "null";
    if (!tuic) {
      auto made = sing_box_transport_json(settings);
      if (!made) return std::unexpected(made.error());
      transport = *std::move(made);
    }
    f = {{"LogLevel", S("loglevel", "warn")},
         {"Protocol", std::string(tuic                   ? "tuic"
                                  : type == kTypeVlessL3 ? "vless"
                                                         : "trojan")},
         {"InterfaceName", config.interface_name},
         {"TunAddress",
          S("tun_address", default_tun_address(config.interface_name))},
         {"MTU", mtu_or_default(config.mtu)},
         {"TunStack", S("tun_stack", "gvisor")},
         {"ServerAddress", S("server_address", hosts.placeholder_host)},
         {"ServerPort", I("server_port", tuic ? 8446 : 443)},
         {"UUID", tuic ? S("uuid", "") : S("user_id", "")},
         {"Password", S("password", "")},
         {"ServerName", S("tls_server_name", S("server_name", ""))},
         {"Insecure", B("tls_insecure", false)},
         {"ServerIP", tuic ? S("server_ip", "") : std::string()},
         {"TransportJSON", transport}};
    // Flow and TLSEnabled are set only for VLESS and Trojan.
    if (!tuic) {
      f["Flow"] = S("flow", "");
      f["TLSEnabled"] = B("tls_enabled", true);
    }
  } else {  // ssh_openvpn_tcp
    plan.client_template = &t.ssh_script;
    // The script path itself is the unit's command, which is why it is written with the executable
    // mode.
    plan.exec_start = path;
    plan.key_text = S("ssh_private_key", "");
    // An empty key leaves key_path empty, so no key file is written and SSHKey renders empty; a
    // key without a final newline gets one.
    if (!plan.key_text.empty()) {
      plan.key_path = join_clean(instance_dir, "ssh_key");
      if (!plan.key_text.ends_with('\n')) plan.key_text += '\n';
    }
    f = {{"SSHHost", S("ssh_host", config.remote_host)},
         {"SSHPort", I("ssh_port", 22)},
         {"SSHUser", S("ssh_user", "ferrin")},
         {"SSHPassword", S("ssh_password", "")},
         {"SSHKeyPassphrase", S("ssh_key_passphrase", "")},
         {"LocalHost", config.local_host},
         {"LocalPort", std::int64_t{config.local_port}},
         {"ForwardHost", config.remote_host},
         {"ForwardPort", std::int64_t{config.remote_port}},
         {"SSHKey", plan.key_path}};
  }

  // Both renders happen before any write, so an error in either returns with nothing on disk
  // changed.
  auto client = plan.client_renderer != nullptr
                    ? plan.client_renderer(plan.fields)
                    : render(*plan.client_template, plan.fields);
  if (!client) return std::unexpected(client.error());

  FieldMap unit_fields{{"Description", description},
                       {"ExecStart", plan.exec_start}};
  // Only the L3 unit template receives the interface name.
  if (info->l3) unit_fields["InterfaceName"] = config.interface_name;
  auto unit = render(info->l3 ? t.unit_l3 : t.unit, unit_fields);
  if (!unit) return std::unexpected(unit.error());

  // The key is written before the script that refers to its path.
  if (!plan.key_path.empty()) {
    if (auto st = write_file_atomic(plan.key_path, plan.key_text, kKeyMode);
        !st) {
      return wrap("write ssh private key", st.error());
    }
  }
  for (const std::string& log : plan.log_files) {
    // A missing log directory must not stop the client: Xray reports it.
    (void)create_file_if_missing(log, kLogMode);
  }
  // The SSH script gets 0750 so it can be executed; every other client file gets 0640.
  const mode_t client_mode = type == kTypeSsh ? kScriptMode : kClientMode;
  if (auto st = write_file_atomic(path, *client, client_mode); !st) {
    return wrap(info->write_error, st.error());
  }
  // The unit is written last, after the client config its ExecStart names.
  if (auto st = write_file_atomic(config.unit_path, *unit, kUnitMode); !st) {
    return wrap("write unit", st.error());
  }
  return {};
}

}  // namespace quarvel
