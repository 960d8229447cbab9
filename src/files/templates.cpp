/*
 * Holds the texts of the generated instance files as raw-string templates and parses each one
 * once, with the format that decides its escaping, into a TemplateSet. Some files are assembled
 * from shared pieces with join before parsing: both Hysteria files share one head, and both
 * systemd units share a head and a tail. build treats a parse failure as fatal, logging it and
 * exiting with status 1. templates() keeps the set in a function-local static, so the first call
 * does all the parsing and every later call returns the same read-only object. render_xray and
 * render_xray_vless_h3 render from that shared set.
 */
#include "files/templates.hpp"

#include <cstdlib>
#include <string>

#include "base/log.hpp"

namespace quarvel {

namespace {

// Lines 1 to 16 of both Hysteria files.
constexpr std::string_view kHysteriaHead =
    R"tpl(server: {{.Server}}
auth: {{.AuthPassword}}
{{if or .TLSSNI .Insecure}}

tls:
{{if .TLSSNI}}
  sni: {{.TLSSNI}}
{{end}}
{{if .Insecure}}
  insecure: true
{{end}}
{{end}}

obfs:
  type: salamander
  salamander:
    password: {{.ObfsPassword}}

bandwidth:
  up: {{.BandwidthUp}} mbps
  down: {{.BandwidthDown}} mbps

)tpl";

// Joined after kHysteriaHead for the port-forward file. The ":" and "s" are template text, so with
// the tests' integers the last line becomes "timeout: 60s".
constexpr std::string_view kHysteriaForward =
    R"tpl(udpForwarding:
  - listen: {{.LocalHost}}:{{.LocalPort}}
    remote: {{.RemoteHost}}:{{.RemotePort}}
    timeout: {{.Timeout}}s
)tpl";

// Joined after kHysteriaHead for the TUN file. Only the interface name, MTU and address vary; the
// route section is fixed text with auto false and empty lists.
constexpr std::string_view kHysteriaTun =
    R"tpl(tun:
  name: {{.InterfaceName}}
  mtu: {{.MTU}}
  address:
    ipv4: {{.TunAddress}}
  route:
    auto: false
    ipv4: []
    ipv6: []
)tpl";

// Every text placeholder sits between literal quotes and receives a JSON string body, while the
// ports stand outside quotes and so need integer fields. The pinnedPeerCertSha256 entry is an
// inline if that carries its own leading comma. With an empty pin, serverName stays the last key
// and the object remains valid JSON.
constexpr std::string_view kXray = R"tpl({
  "log": {
    "loglevel": "{{.LogLevel}}",
    "access": "{{.AccessLog}}",
    "error": "{{.ErrorLog}}"
  },
  "inbounds": [
    {
      "listen": "{{.LocalHost}}",
      "port": {{.LocalPort}},
      "protocol": "dokodemo-door",
      "tag": "openvpn-tunnel",
      "settings": {
        "network": "tcp",
        "address": "{{.RemoteHost}}",
        "port": {{.RemotePort}},
        "followRedirect": false
      }
    }
  ],
  "outbounds": [
    {
      "tag": "proxy-openvpn",
      "protocol": "vless",
      "settings": {
        "vnext": [
          {
            "address": "{{.ServerAddress}}",
            "port": {{.ServerPort}},
            "users": [
              {
                "id": "{{.UserID}}",
                "encryption": "none"
              }
            ]
          }
        ]
      },
      "streamSettings": {
        "network": "xhttp",
        "security": "{{.Security}}",
        "tlsSettings": {
          "serverName": "{{.TLSServerName}}"{{if .PinnedPeerCertSha256}},
          "pinnedPeerCertSha256": ["{{.PinnedPeerCertSha256}}"]{{end}}
        },
        "xhttpSettings": {
          "host": "{{.Host}}",
          "path": "{{.Path}}",
          "mode": "{{.Mode}}"
        }
      }
    }
  ],
  "routing": {
    "domainStrategy": "AsIs",
    "rules": [
      {
        "type": "field",
        "inboundTag": ["openvpn-tunnel"],
        "outboundTag": "proxy-openvpn"
      }
    ]
  }
}
)tpl";

// Unlike kXray, the inbound network comes from InboundNetwork, security is fixed to tls with the
// h3 ALPN, and the xhttp host reuses TLSServerName. The Security, Host and PinnedPeerCertSha256
// fields are never read here.
constexpr std::string_view kXrayVlessH3 = R"tpl({
  "log": {
    "loglevel": "{{.LogLevel}}",
    "access": "{{.AccessLog}}",
    "error": "{{.ErrorLog}}"
  },
  "inbounds": [
    {
      "listen": "{{.LocalHost}}",
      "port": {{.LocalPort}},
      "protocol": "dokodemo-door",
      "tag": "openvpn-tunnel",
      "settings": {
        "network": "{{.InboundNetwork}}",
        "address": "{{.RemoteHost}}",
        "port": {{.RemotePort}},
        "followRedirect": false
      }
    }
  ],
  "outbounds": [
    {
      "tag": "proxy-out",
      "protocol": "vless",
      "settings": {
        "vnext": [
          {
            "address": "{{.ServerAddress}}",
            "port": {{.ServerPort}},
            "users": [
              {
                "id": "{{.UserID}}",
                "encryption": "none"
              }
            ]
          }
        ]
      },
      "streamSettings": {
        "network": "xhttp",
        "security": "tls",
        "tlsSettings": {
          "serverName": "{{.TLSServerName}}",
          "alpn": ["h3"],
          "minVersion": "1.3",
          "fingerprint": "chrome"
        },
        "xhttpSettings": {
          "host": "{{.TLSServerName}}",
          "path": "{{.Path}}",
          "mode": "{{.Mode}}"
        }
      }
    }
  ],
  "routing": {
    "domainStrategy": "AsIs",
    "rules": [
      {
        "type": "field",
        "inboundTag": ["openvpn-tunnel"],
        "outboundTag": "proxy-out"
      }
    ]
  }
}
)tpl";

// The extra transport block is chosen by an exact eq on Network: "ws" adds wsSettings, "grpc" adds
// grpcSettings, and any other value adds nothing. Each branch starts with the comma after the
// closing brace of tlsSettings, so every branch leaves valid JSON.
constexpr std::string_view kXrayTrojan = R"tpl({
  "log": {
    "loglevel": "{{.LogLevel}}",
    "access": "{{.AccessLog}}",
    "error": "{{.ErrorLog}}"
  },
  "inbounds": [
    {
      "listen": "{{.LocalHost}}",
      "port": {{.LocalPort}},
      "protocol": "dokodemo-door",
      "tag": "port-forward",
      "settings": {
        "network": "tcp",
        "address": "{{.RemoteHost}}",
        "port": {{.RemotePort}},
        "followRedirect": false
      }
    }
  ],
  "outbounds": [
    {
      "tag": "trojan-out",
      "protocol": "trojan",
      "settings": {
        "servers": [
          {
            "address": "{{.ServerAddress}}",
            "port": {{.ServerPort}},
            "password": "{{.Password}}"
          }
        ]
      },
      "streamSettings": {
        "network": "{{.Network}}",
        "security": "tls",
        "tlsSettings": {
          "serverName": "{{.TLSServerName}}"
        }{{if eq .Network "ws"}},
        "wsSettings": {
          "path": "{{.WSPath}}",
          "headers": {"Host": "{{.Host}}"}
        }{{else if eq .Network "grpc"}},
        "grpcSettings": {
          "serviceName": "{{.GRPCServiceName}}"
        }{{end}}
      }
    }
  ],
  "routing": {
    "domainStrategy": "AsIs",
    "rules": [
      {"type": "field", "inboundTag": ["port-forward"], "outboundTag": "trojan-out"}
    ]
  }
}
)tpl";

// The outbound body is chosen by Protocol: "tuic", then "trojan", else vless. The tags stand alone
// on their lines, so they vanish along with those lines. TransportJSON goes in raw as a ready JSON
// value, while the booleans render as true or false. A non-empty ServerIP adds a rule sending
// ServerIP/32 direct; that rule ends in a comma because the tun-in rule always follows it.
constexpr std::string_view kSingBoxL3 = R"tpl({
  "log": {
    "level": "{{.LogLevel}}"
  },
  "inbounds": [
    {
      "type": "tun",
      "tag": "tun-in",
      "interface_name": "{{.InterfaceName}}",
      "address": ["{{.TunAddress}}"],
      "mtu": {{.MTU}},
      "auto_route": false,
      "strict_route": false,
      "stack": "{{.TunStack}}"
    }
  ],
  "outbounds": [
    {
{{if eq .Protocol "tuic"}}
      "type": "tuic",
      "tag": "proxy",
      "server": "{{.ServerAddress}}",
      "server_port": {{.ServerPort}},
      "uuid": "{{.UUID}}",
      "password": "{{.Password}}",
      "congestion_control": "bbr",
      "tls": {
        "enabled": true,
        "server_name": "{{.ServerName}}",
        "insecure": {{.Insecure}}
      }
{{else if eq .Protocol "trojan"}}
      "type": "trojan",
      "tag": "proxy",
      "server": "{{.ServerAddress}}",
      "server_port": {{.ServerPort}},
      "password": "{{.Password}}",
      "tls": {
        "enabled": true,
        "server_name": "{{.ServerName}}",
        "insecure": {{.Insecure}}
      },
      "transport": {{raw .TransportJSON}}
{{else}}
      "type": "vless",
      "tag": "proxy",
      "server": "{{.ServerAddress}}",
      "server_port": {{.ServerPort}},
      "uuid": "{{.UUID}}",
      "flow": "{{.Flow}}",
      "tls": {
        "enabled": {{.TLSEnabled}},
        "server_name": "{{.ServerName}}",
        "insecure": {{.Insecure}}
      },
      "transport": {{raw .TransportJSON}}
{{end}}
    },
    {"type": "direct", "tag": "direct"}
  ],
  "route": {
    "rules": [
{{if .ServerIP}}
      {"ip_cidr": ["{{.ServerIP}}/32"], "outbound": "direct"},
{{end}}
      {"inbound": "tun-in", "outbound": "proxy"}
    ],
    "auto_detect_interface": true
  }
}
)tpl";

// A UDP direct inbound on LocalHost:LocalPort, rewritten to TargetHost:TargetPort and sent through
// one TUIC outbound. Unlike the tuic branch of kSingBoxL3, the congestion control here comes from
// a field.
constexpr std::string_view kSingBoxTuicPf = R"tpl({
  "log": {"level": "{{.LogLevel}}"},
  "inbounds": [{
    "type": "direct",
    "tag": "udp-in",
    "listen": "{{.LocalHost}}",
    "listen_port": {{.LocalPort}},
    "override_address": "{{.TargetHost}}",
    "override_port": {{.TargetPort}},
    "network": "udp"
  }],
  "outbounds": [{
    "type": "tuic",
    "tag": "tuic-out",
    "server": "{{.ServerAddress}}",
    "server_port": {{.ServerPort}},
    "uuid": "{{.UUID}}",
    "password": "{{.Password}}",
    "congestion_control": "{{.CongestionControl}}",
    "udp_relay_mode": "native",
    "tls": {
      "enabled": true,
      "server_name": "{{.ServerName}}"
    }
  }]
}
)tpl";

// The sni and verifyChain lines always appear; verifyChain becomes yes or no through an inline if.
// Every other key sits in a standalone if block, which drops its lines when the field is empty or
// false. Both options lines appear when NoSSLv2 and NoSSLv3 are both set.
constexpr std::string_view kStunnel = R"tpl(client = yes
foreground = yes
debug = {{.DebugLevel}}

[{{.SectionName}}]
accept = {{.LocalHost}}:{{.LocalPort}}
connect = {{.ConnectHost}}:{{.ConnectPort}}
sni = {{.SNI}}
verifyChain = {{if .VerifyChain}}yes{{else}}no{{end}}
{{if .CheckHost}}
checkHost = {{.CheckHost}}
{{end}}
{{if .CAFile}}
CAfile = {{.CAFile}}
{{end}}
{{if .NoSSLv2}}
options = NO_SSLv2
{{end}}
{{if .NoSSLv3}}
options = NO_SSLv3
{{end}}
{{if .Ciphers}}
ciphers = {{.Ciphers}}
{{end}}
)tpl";

// The destination follows "--" so that a login or host beginning with "-"
// can never be read by ssh as an option (say "-oProxyCommand=...").
// setsid --wait: without it setsid forks when the script leads its process
// group (as it does under systemd), the script would exit at once and the
// askpass file would vanish before ssh asks for the pass-phrase.
constexpr std::string_view kSshScript = R"tpl(#!/usr/bin/env bash
set -Eeuo pipefail

SSH_HOST="{{.SSHHost}}"
SSH_PORT="{{.SSHPort}}"
SSH_USER="{{.SSHUser}}"
SSH_PASSWORD="{{.SSHPassword}}"
SSH_KEY_PASSPHRASE="{{.SSHKeyPassphrase}}"
LOCAL_HOST="{{.LocalHost}}"
LOCAL_PORT="{{.LocalPort}}"
FORWARD_HOST="{{.ForwardHost}}"
FORWARD_PORT="{{.ForwardPort}}"
SSH_KEY="{{.SSHKey}}"

SSH_BIN="/usr/bin/ssh"
KNOWN_HOSTS="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)/known_hosts"

SSH_ARGS=(
  -N
  -o ExitOnForwardFailure=yes
  -o ServerAliveInterval=30
  -o ServerAliveCountMax=3
  -o StrictHostKeyChecking=accept-new
  -o "UserKnownHostsFile=${KNOWN_HOSTS}"
  -p "${SSH_PORT}"
  -L "${LOCAL_HOST}:${LOCAL_PORT}:${FORWARD_HOST}:${FORWARD_PORT}"
  --
  "${SSH_USER}@${SSH_HOST}"
)

if [[ -n "${SSH_KEY}" ]]; then
  SSH_ARGS=(-i "${SSH_KEY}" "${SSH_ARGS[@]}")
fi

if [[ -n "${SSH_KEY_PASSPHRASE}" ]]; then
  ASKPASS="$(mktemp /tmp/quarvel-askpass.XXXXXX)"
  trap 'rm -f -- "${ASKPASS}"' EXIT
  cat >"${ASKPASS}" <<'ASKPASS_EOF'
#!/usr/bin/env sh
printf '%s\n' "$SSH_KEY_PASSPHRASE"
ASKPASS_EOF
  chmod 0700 "${ASKPASS}"
  export SSH_KEY_PASSPHRASE
  export SSH_ASKPASS="${ASKPASS}"
  export SSH_ASKPASS_REQUIRE=force
  export DISPLAY=:0
  status=0
  setsid --wait "${SSH_BIN}" "${SSH_ARGS[@]}" </dev/null || status=$?
  exit "${status}"
fi

if [[ -n "${SSH_PASSWORD}" ]] && command -v sshpass >/dev/null 2>&1; then
  export SSHPASS="${SSH_PASSWORD}"
  exec sshpass -e "${SSH_BIN}" "${SSH_ARGS[@]}"
fi

exec "${SSH_BIN}" "${SSH_ARGS[@]}"
)tpl";

// Ends with a blank line, so the [Service] piece joined after it opens a new section.
constexpr std::string_view kUnitHead = R"tpl([Unit]
Description={{.Description}}
After=network-online.target
Wants=network-online.target

)tpl";

// Starts with a line feed, which gives the blank line between the service section and [Install].
constexpr std::string_view kUnitTail = R"tpl(
[Install]
WantedBy=multi-user.target
)tpl";

constexpr std::string_view kUnitService = R"tpl([Service]
Type=simple
ExecStart={{.ExecStart}}
Restart=always
RestartSec=3
NoNewPrivileges=true
StandardOutput=journal
StandardError=journal
)tpl";

// Differs from kUnitService by the IPv6 sysctl before start, the cleanup script after start (which
// takes InterfaceName as its only argument), and capabilities limited to CAP_NET_ADMIN.
constexpr std::string_view kUnitL3Service = R"tpl([Service]
Type=simple
Environment=ENABLE_DEPRECATED_LEGACY_DNS_SERVERS=true
ExecStartPre=/sbin/sysctl -q -w net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0
ExecStart={{.ExecStart}}
ExecStartPost=/usr/local/bin/l3-cleanup.sh {{.InterfaceName}}
Restart=always
RestartSec=3
NoNewPrivileges=true
AmbientCapabilities=CAP_NET_ADMIN
CapabilityBoundingSet=CAP_NET_ADMIN
StandardOutput=journal
StandardError=journal
)tpl";

// Concatenates the pieces in order with no separator, because each piece carries its own line
// feeds. For example, join({kUnitHead, kUnitService, kUnitTail}) gives the [Unit] section, a blank
// line, [Service], a blank line, then [Install].
std::string join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

// On a syntax error, logs "FATAL: build templates: " plus the parser's message and exits with
// status 1 instead of returning. Callers therefore always receive a parsed Template.
Template build(std::string name, TemplateFormat format,
               std::string_view text) {
  auto t = Template::parse(std::move(name), format, text);
  if (!t) {
    log_line("FATAL: build templates: " + t.error().message);
    std::exit(1);
  }
  return *std::move(t);
}

// The designated initializers must follow TemplateSet's member order. Each name passed to build is
// the one quoted by render errors, for example "execute template: unit: ...".
TemplateSet build_all() {
  using F = TemplateFormat;
  return TemplateSet{
      .hysteria = build("hysteria", F::kYaml,
                        join({kHysteriaHead, kHysteriaForward})),
      .hysteria_l3 =
          build("hysteria-l3", F::kYaml, join({kHysteriaHead, kHysteriaTun})),
      .xray = build("xray", F::kJson, kXray),
      .xray_vless_h3 = build("xray-vless-h3", F::kJson, kXrayVlessH3),
      .xray_trojan = build("xray-trojan", F::kJson, kXrayTrojan),
      .sing_box_l3 = build("sing-box-l3", F::kJson, kSingBoxL3),
      .sing_box_tuic_pf = build("sing-box-tuic-pf", F::kJson, kSingBoxTuicPf),
      .stunnel = build("stunnel", F::kLines, kStunnel),
      .ssh_script = build("ssh-script", F::kShell, kSshScript),
      .unit = build("unit", F::kLines, join({kUnitHead, kUnitService,
                                             kUnitTail})),
      .unit_l3 = build("unit-l3", F::kLines,
                       join({kUnitHead, kUnitL3Service, kUnitTail})),
  };
}

}  // namespace

// C++ runs the initialisation of a function-local static only once, even when first calls come
// from several threads at the same time; a fatal parse exits during that first call.
const TemplateSet& templates() {
  static const TemplateSet set = build_all();
  return set;
}

// Uses the shared set, so the first call to either renderer also builds every other template.
Result<std::string> render_xray(const FieldMap& fields) {
  return render(templates().xray, fields);
}

Result<std::string> render_xray_vless_h3(const FieldMap& fields) {
  return render(templates().xray_vless_h3, fields);
}

}  // namespace quarvel
