/*
 * Renders each template from templates() with realistic field maps and compares the result with
 * the exact expected file. JSON outputs are also checked with nlohmann::json to be one valid JSON
 * value. The YAML test sends many tricky strings through the Hysteria template and reads them back
 * with Python's YAML loader, requiring each to come back unchanged. Each case starts from a base
 * FieldMap for its template and applies its changes with with(), so a case lists only what
 * differs.
 */
#include "files/templates.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "files/testing.hpp"

namespace quarvel {
namespace {

using nlohmann::json;

// Records a non-fatal failure carrying the render message and returns an empty string, so the test
// goes on and the next EXPECT_EQ shows the empty output against the expected text.
std::string must_render(const Template& t, const FieldMap& fields) {
  auto out = render(t, fields);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return out ? *out : std::string();
}

// Every JSON file must be one valid JSON value.
void expect_valid_json(const std::string& text) {
  // json::accept returns false instead of throwing, and the text is printed with the failure.
  EXPECT_TRUE(json::accept(text)) << text;
}

// base is taken by value, so the shared constant maps stay untouched. Keys in changes overwrite or
// add entries.
FieldMap with(FieldMap base, const FieldMap& changes) {
  for (const auto& [k, v] : changes) base[k] = v;
  return base;
}

// ---------------------------------------------------------------- Hysteria

const FieldMap kHysteria{
    {"Server", std::string("vpn.example.net:443")},
    {"AuthPassword", std::string("s3cret-Pass")},
    {"TLSSNI", std::string()},
    {"Insecure", false},
    {"ObfsPassword", std::string("obfs-Key_9")},
    {"BandwidthUp", std::int64_t{200}},
    {"BandwidthDown", std::int64_t{500}},
    {"LocalHost", std::string("127.0.0.1")},
    {"LocalPort", std::int64_t{51820}},
    {"RemoteHost", std::string("10.8.0.1")},
    {"RemotePort", std::int64_t{51821}},
    {"Timeout", std::int64_t{60}},
};

// The expected output after the TLS part for kHysteria's values. The leading line feed is the
// blank line before "obfs:", and the forward piece follows the blank line that ends the head.
constexpr std::string_view kHysteriaRest = R"(
obfs:
  type: salamander
  salamander:
    password: obfs-Key_9

bandwidth:
  up: 200 mbps
  down: 500 mbps

udpForwarding:
  - listen: 127.0.0.1:51820
    remote: 10.8.0.1:51821
    timeout: 60s
)";

// The outer or block keeps its blank line and "tls:" only when TLSSNI or Insecure is set. In "no
// tls block", every standalone tag line and the blank line inside the block disappear, so the auth
// line is followed directly by kHysteriaRest.
TEST(HysteriaTemplate, TlsBlockVariants) {
  struct Case {
    const char* name;
    FieldMap changes;
    std::string tls;  // lines between "auth:" and the blank before "obfs:"
  };
  const Case cases[] = {
      {"no tls block", {}, ""},
      {"sni only", {{"TLSSNI", std::string("sni.example.net")}},
       "\ntls:\n  sni: sni.example.net\n"},
      {"insecure only", {{"Insecure", true}}, "\ntls:\n  insecure: true\n"},
      {"both",
       {{"TLSSNI", std::string("sni.example.net")}, {"Insecure", true}},
       "\ntls:\n  sni: sni.example.net\n  insecure: true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = "server: vpn.example.net:443\nauth: s3cret-Pass\n" +
                             c.tls + std::string(kHysteriaRest);
    EXPECT_EQ(must_render(templates().hysteria, with(kHysteria, c.changes)),
              want);
  }
}

// An empty AuthPassword renders as "auth: " with a trailing space and no quotes. TLSSNI alone
// gives a tls block holding only sni. The expected text is the shared head followed directly by
// the tun section.
TEST(HysteriaTemplate, L3File) {
  const FieldMap fields =
      with(kHysteria, {{"Server", std::string("uplink.example.net:8443")},
                       {"AuthPassword", std::string()},
                       {"TLSSNI", std::string("uplink.example.net")},
                       {"InterfaceName", std::string("hy0")},
                       {"MTU", std::int64_t{1280}},
                       {"TunAddress", std::string("172.31.231.2/30")}});
  EXPECT_EQ(must_render(templates().hysteria_l3, fields),
            R"(server: uplink.example.net:8443
auth: 

tls:
  sni: uplink.example.net

obfs:
  type: salamander
  salamander:
    password: obfs-Key_9

bandwidth:
  up: 200 mbps
  down: 500 mbps

tun:
  name: hy0
  mtu: 1280
  address:
    ipv4: 172.31.231.2/30
  route:
    auto: false
    ipv4: []
    ipv6: []
)");
}

// These values need no YAML quoting, so each must appear unquoted as a whole "auth: " line. In
// YAML, "#" starts a comment only after a space, and ":" ends a key only before a space, which is
// why "a#b" and "a:b" stay plain.
TEST(HysteriaTemplate, PlainValuesStayPlain) {
  const std::string plain[] = {"s3cret-Pass", "p@ss", "a#b",   "a:b",
                               "-x",          "x!y",  "a{b}c", "пароль",
                               "1.2.3.4:443", "a'b",  "50%"};
  for (const std::string& v : plain) {
    SCOPED_TRACE(v);
    const std::string out = must_render(
        templates().hysteria, with(kHysteria, {{"AuthPassword", v}}));
    EXPECT_NE(out.find("\nauth: " + v + "\n"), std::string::npos) << out;
  }
}

// Every text a user can set must come back from a YAML reader unchanged.
TEST(HysteriaTemplate, YamlReadsBackExactlyTheSetValues) {
  // Covers strings that YAML would otherwise read as booleans, null, numbers or timestamps,
  // strings that begin with indicator characters, and strings with leading or trailing spaces,
  // tabs, control bytes, a byte-order mark, Unicode line separators or backslashes. Each value
  // goes into all four text fields at once.
  const std::vector<std::string> values = {
      "s3cret-Pass", "p@ss",  "a#b",       "a:b",        "-x",
      "true",        "no",    "on",        "Off",        "y",
      "null",        "~",     "123",       "0x1F",       "0o17",
      "017",         "1e3",   "1.5",       ".5",         ".inf",
      "-.Inf",       ".NaN",  "10:30",     "2024-01-01", "1_000",
      "p: w",        "p #w",  "#x",        "'q",         "\"q",
      "{a}",         "[a]",   "]a",        "&a",         "*a",
      "!a",          "|a",    ">a",        "%a",         "@a",
      "`a",          " lead", "trail ",    "-",          "- x",
      "?",           "? x",   ": x",       "a:",         "<<",
      "=",           ",a",    "tab\tin",   "\x01" "ctl", "del\x7f",
      "a\u2028b",    "a\u0085b", "\xef\xbb\xbf" "bom", "a\\b\"c",
      "ключ: значение", "[::1]:443", "x\\"};
  // All renders form one multi-document stream separated by "---", so a single python3 run parses
  // every case.
  std::string docs;
  for (const std::string& v : values) {
    const FieldMap fields =
        with(kHysteria, {{"Server", v}, {"AuthPassword", v},
                         {"TLSSNI", v}, {"ObfsPassword", v}});
    docs += "---\n" + must_render(templates().hysteria, fields);
  }
  // safe_load_all yields the documents in order, and each is printed as one line of JSON with
  // sorted keys. A YAML parse error makes python3 exit with a non-zero status, which the ASSERT
  // below catches.
  const auto out = testing::run(
      {"python3", "-c",
       "import sys, json, yaml\n"
       "for d in yaml.safe_load_all(sys.stdin.read()):\n"
       "    print(json.dumps(d, sort_keys=True))\n"},
      docs);
  ASSERT_EQ(out.exit_code, 0) << out.text;
  std::vector<std::string> lines;
  // json.dumps writes any line break inside a string as an escape, so each document is exactly one
  // line and splitting on line feeds recovers them in order.
  for (std::size_t start = 0, end; (end = out.text.find('\n', start)) !=
                                   std::string::npos;
       start = end + 1) {
    lines.push_back(out.text.substr(start, end - start));
  }
  // Equal counts keep lines[i] aligned with values[i] below.
  ASSERT_EQ(lines.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    const json doc = json::parse(lines[i]);
    EXPECT_EQ(doc["server"], values[i]);
    EXPECT_EQ(doc["auth"], values[i]);
    EXPECT_EQ(doc["tls"]["sni"], values[i]);
    EXPECT_EQ(doc["obfs"]["salamander"]["password"], values[i]);
    // A check that the integer field and the literal " mbps" still read as the expected string
    // beside the varied values.
    EXPECT_EQ(doc["bandwidth"]["up"], "200 mbps");
  }
}

// ---------------------------------------------------------------- stunnel

const FieldMap kStunnel{
    {"DebugLevel", std::string("info")},
    {"SectionName", std::string("office-vpn")},
    {"LocalHost", std::string("127.0.0.1")},
    {"LocalPort", std::int64_t{1194}},
    {"ConnectHost", std::string("vpn.example.net")},
    {"ConnectPort", std::int64_t{443}},
    {"SNI", std::string("cdn.example.net")},
    {"VerifyChain", true},
    {"CheckHost", std::string("vpn.example.net")},
    {"CAFile", std::string("/etc/ssl/certs/ca-certificates.crt")},
    {"NoSSLv2", true},
    {"NoSSLv3", true},
    {"Ciphers", std::string("HIGH:!aNULL:!MD5")},
};

// The first seven lines are the same in every case; only the part from sni onward varies.
TEST(StunnelTemplate, Variants) {
  const std::string head = R"(client = yes
foreground = yes
debug = info

[office-vpn]
accept = 127.0.0.1:1194
connect = vpn.example.net:443
)";
  struct Case {
    const char* name;
    FieldMap changes;
    std::string tail;
  };
  // "nothing optional" keeps "sni = " with an empty value and "verifyChain = no", while every
  // standalone if block vanishes with its lines.
  const Case cases[] = {
      {"everything set", {}, R"(sni = cdn.example.net
verifyChain = yes
checkHost = vpn.example.net
CAfile = /etc/ssl/certs/ca-certificates.crt
options = NO_SSLv2
options = NO_SSLv3
ciphers = HIGH:!aNULL:!MD5
)"},
      {"nothing optional",
       {{"SNI", std::string()},
        {"VerifyChain", false},
        {"CheckHost", std::string()},
        {"CAFile", std::string()},
        {"NoSSLv2", false},
        {"NoSSLv3", false},
        {"Ciphers", std::string()}},
       "sni = \nverifyChain = no\n"},
      {"only SSLv3 option and a CA file",
       {{"CheckHost", std::string()}, {"NoSSLv2", false},
        {"Ciphers", std::string()}},
       R"(sni = cdn.example.net
verifyChain = yes
CAfile = /etc/ssl/certs/ca-certificates.crt
options = NO_SSLv3
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(must_render(templates().stunnel, with(kStunnel, c.changes)),
              head + c.tail);
  }
}

// ---------------------------------------------------------------- units

TEST(UnitTemplates, PortForwardAndL3) {
  // Only unit_l3 reads InterfaceName; the same map feeds both templates because unit simply
  // ignores the extra field.
  const FieldMap fields{
      {"Description", std::string("Quarvel client config Office (stunnel)")},
      {"ExecStart", std::string("/usr/bin/stunnel4 /var/lib/q/abc/stunnel.conf")},
      {"InterfaceName", std::string("sb0")}};
  EXPECT_EQ(must_render(templates().unit, fields), R"([Unit]
Description=Quarvel client config Office (stunnel)
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
ExecStart=/usr/bin/stunnel4 /var/lib/q/abc/stunnel.conf
Restart=always
RestartSec=3
NoNewPrivileges=true
StandardOutput=journal
StandardError=journal

[Install]
WantedBy=multi-user.target
)");
  EXPECT_EQ(must_render(templates().unit_l3, fields), R"([Unit]
Description=Quarvel client config Office (stunnel)
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
Environment=ENABLE_DEPRECATED_LEGACY_DNS_SERVERS=true
ExecStartPre=/sbin/sysctl -q -w net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0
ExecStart=/usr/bin/stunnel4 /var/lib/q/abc/stunnel.conf
ExecStartPost=/usr/local/bin/l3-cleanup.sh sb0
Restart=always
RestartSec=3
NoNewPrivileges=true
AmbientCapabilities=CAP_NET_ADMIN
CapabilityBoundingSet=CAP_NET_ADMIN
StandardOutput=journal
StandardError=journal

[Install]
WantedBy=multi-user.target
)");
}

// The message names the template "unit", as passed to build, and then the field.
TEST(UnitTemplates, LineBreakInDescriptionIsRefused) {
  const FieldMap fields{
      {"Description", std::string("Office\nExecStartPre=/bin/sh -c evil")},
      {"ExecStart", std::string("/usr/bin/stunnel4 /x")}};
  auto out = render(templates().unit, fields);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message,
            "execute template: unit: field Description contains a line "
            "break, which this file format cannot hold");
}

// ---------------------------------------------------------------- Xray

const FieldMap kXray{
    {"LogLevel", std::string("warning")},
    {"AccessLog", std::string("/var/log/quarvel/abc-xray-access.log")},
    {"ErrorLog", std::string("/var/log/quarvel/abc-xray-error.log")},
    {"LocalHost", std::string("127.0.0.1")},
    {"LocalPort", std::int64_t{1194}},
    {"InboundNetwork", std::string("tcp")},
    {"RemoteHost", std::string("10.8.0.1")},
    {"RemotePort", std::int64_t{1195}},
    {"ServerAddress", std::string("gw.example.net")},
    {"ServerPort", std::int64_t{443}},
    {"UserID", std::string("5783a3e7-e373-51cd-8642-c83782b807c5")},
    {"Security", std::string("tls")},
    {"TLSServerName", std::string("tunnel.example.net")},
    {"PinnedPeerCertSha256", std::string()},
    {"Host", std::string("cdn.example.net")},
    {"Path", std::string("/app-tcp")},
    {"Mode", std::string("packet-up")},
};

// Builds the expected xray output around the tlsSettings body, the only part that depends on
// PinnedPeerCertSha256. tls_settings must end in a line feed.
std::string xray_file(std::string_view tls_settings) {
  return std::string(R"({
  "log": {
    "loglevel": "warning",
    "access": "/var/log/quarvel/abc-xray-access.log",
    "error": "/var/log/quarvel/abc-xray-error.log"
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "port": 1194,
      "protocol": "dokodemo-door",
      "tag": "openvpn-tunnel",
      "settings": {
        "network": "tcp",
        "address": "10.8.0.1",
        "port": 1195,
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
            "address": "gw.example.net",
            "port": 443,
            "users": [
              {
                "id": "5783a3e7-e373-51cd-8642-c83782b807c5",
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
)") + std::string(tls_settings) +
         R"(        },
        "xhttpSettings": {
          "host": "cdn.example.net",
          "path": "/app-tcp",
          "mode": "packet-up"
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
)";
}

// With no pin, serverName has no trailing comma; with a pin, the comma and the extra key come from
// the inline if. The pin's characters need no JSON escaping, so they appear as given. Rendering
// through render_xray must give identical text.
TEST(XrayTemplate, PinnedCertificateOnAndOff) {
  struct Case {
    const char* name;
    std::string pin;
    std::string tls;
  };
  const Case cases[] = {
      {"no pin", "", "          \"serverName\": \"tunnel.example.net\"\n"},
      {"pinned", "K1X0j3nJ0mZ9l6yQ+Lc=",
       "          \"serverName\": \"tunnel.example.net\",\n"
       "          \"pinnedPeerCertSha256\": [\"K1X0j3nJ0mZ9l6yQ+Lc=\"]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out =
        must_render(templates().xray,
                    with(kXray, {{"PinnedPeerCertSha256", c.pin}}));
    EXPECT_EQ(out, xray_file(c.tls));
    expect_valid_json(out);
    auto via_fn = render_xray(with(kXray, {{"PinnedPeerCertSha256", c.pin}}));
    ASSERT_TRUE(via_fn.has_value());
    EXPECT_EQ(*via_fn, out);
  }
}

TEST(XrayTemplate, VlessOverHttp3) {
  // The "udp" from InboundNetwork appears in the inbound. The pin set to "ignored" appears
  // nowhere, and kXray's Host is unused because the xhttp host is TLSServerName.
  auto out = render_xray_vless_h3(
      with(kXray, {{"InboundNetwork", std::string("udp")},
                   {"PinnedPeerCertSha256", std::string("ignored")}}));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, R"({
  "log": {
    "loglevel": "warning",
    "access": "/var/log/quarvel/abc-xray-access.log",
    "error": "/var/log/quarvel/abc-xray-error.log"
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "port": 1194,
      "protocol": "dokodemo-door",
      "tag": "openvpn-tunnel",
      "settings": {
        "network": "udp",
        "address": "10.8.0.1",
        "port": 1195,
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
            "address": "gw.example.net",
            "port": 443,
            "users": [
              {
                "id": "5783a3e7-e373-51cd-8642-c83782b807c5",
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
          "serverName": "tunnel.example.net",
          "alpn": ["h3"],
          "minVersion": "1.3",
          "fingerprint": "chrome"
        },
        "xhttpSettings": {
          "host": "tunnel.example.net",
          "path": "/app-tcp",
          "mode": "packet-up"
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
)");
  expect_valid_json(*out);
}

TEST(XrayTemplate, QuotesInValuesStayValidJson) {
  // A quote, a backslash, a line feed, a control byte and "</script>" must all survive: the output
  // must parse, and both places that use the value must read back the same string.
  const std::string nasty = "pa\"ss\\word\n\x01</script>";
  const std::string out = must_render(
      templates().xray, with(kXray, {{"UserID", nasty}, {"Path", nasty}}));
  ASSERT_TRUE(json::accept(out)) << out;
  const json doc = json::parse(out);
  EXPECT_EQ(doc["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"],
            nasty);
  EXPECT_EQ(doc["outbounds"][0]["streamSettings"]["xhttpSettings"]["path"],
            nasty);
}

const FieldMap kTrojan{
    {"LogLevel", std::string("warning")},
    {"AccessLog", std::string("/var/log/quarvel/t1-trojan-access.log")},
    {"ErrorLog", std::string("/var/log/quarvel/t1-trojan-error.log")},
    {"LocalHost", std::string("0.0.0.0")},
    {"LocalPort", std::int64_t{8080}},
    {"RemoteHost", std::string("192.168.1.10")},
    {"RemotePort", std::int64_t{80}},
    {"ServerAddress", std::string("trojan.example.net")},
    {"ServerPort", std::int64_t{443}},
    {"Password", std::string("tr0jan")},
    {"Network", std::string("tcp")},
    {"TLSServerName", std::string("trojan.example.net")},
    {"WSPath", std::string("/trojan")},
    {"Host", std::string("cdn.example.net")},
    {"GRPCServiceName", std::string("trojan")},
};

// The tls string has no trailing line feed. Each case adds either "\n" or the comma and extra
// block, matching the comma that the template's if branches carry. "WS" shows that eq is
// case-sensitive: it yields the tcp shape with no wsSettings.
TEST(XrayTrojanTemplate, TransportVariants) {
  const std::string head = R"({
  "log": {
    "loglevel": "warning",
    "access": "/var/log/quarvel/t1-trojan-access.log",
    "error": "/var/log/quarvel/t1-trojan-error.log"
  },
  "inbounds": [
    {
      "listen": "0.0.0.0",
      "port": 8080,
      "protocol": "dokodemo-door",
      "tag": "port-forward",
      "settings": {
        "network": "tcp",
        "address": "192.168.1.10",
        "port": 80,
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
            "address": "trojan.example.net",
            "port": 443,
            "password": "tr0jan"
          }
        ]
      },
      "streamSettings": {
)";
  const std::string tail = R"(      }
    }
  ],
  "routing": {
    "domainStrategy": "AsIs",
    "rules": [
      {"type": "field", "inboundTag": ["port-forward"], "outboundTag": "trojan-out"}
    ]
  }
}
)";
  const std::string tls = R"(        "security": "tls",
        "tlsSettings": {
          "serverName": "trojan.example.net"
        })";
  struct Case {
    std::string network;
    std::string stream;
  };
  const Case cases[] = {
      {"tcp", "        \"network\": \"tcp\",\n" + tls + "\n"},
      {"WS", "        \"network\": \"WS\",\n" + tls + "\n"},
      {"ws", "        \"network\": \"ws\",\n" + tls + R"(,
        "wsSettings": {
          "path": "/trojan",
          "headers": {"Host": "cdn.example.net"}
        }
)"},
      {"grpc", "        \"network\": \"grpc\",\n" + tls + R"(,
        "grpcSettings": {
          "serviceName": "trojan"
        }
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    const std::string out = must_render(templates().xray_trojan,
                                        with(kTrojan, {{"Network", c.network}}));
    EXPECT_EQ(out, head + c.stream + tail);
    expect_valid_json(out);
  }
}

// ---------------------------------------------------------------- sing-box

const FieldMap kSingBox{
    {"LogLevel", std::string("warn")},
    {"InterfaceName", std::string("sb0")},
    {"TunAddress", std::string("172.31.231.2/30")},
    {"MTU", std::int64_t{1280}},
    {"TunStack", std::string("gvisor")},
    {"Protocol", std::string("vless")},
    {"ServerAddress", std::string("edge.example.net")},
    {"ServerPort", std::int64_t{443}},
    {"UUID", std::string("5783a3e7-e373-51cd-8642-c83782b807c5")},
    {"Password", std::string("pw")},
    {"Flow", std::string("xtls-rprx-vision")},
    {"TLSEnabled", true},
    {"ServerName", std::string("edge.example.net")},
    {"Insecure", false},
    {"ServerIP", std::string()},
    {"TransportJSON", std::string("null")},
};

TEST(SingBoxL3Template, ProtocolsAndRoutes) {
  const std::string head = R"({
  "log": {
    "level": "warn"
  },
  "inbounds": [
    {
      "type": "tun",
      "tag": "tun-in",
      "interface_name": "sb0",
      "address": ["172.31.231.2/30"],
      "mtu": 1280,
      "auto_route": false,
      "strict_route": false,
      "stack": "gvisor"
    }
  ],
  "outbounds": [
    {
)";
  const std::string middle = R"(    },
    {"type": "direct", "tag": "direct"}
  ],
  "route": {
    "rules": [
)";
  const std::string tail = R"(      {"inbound": "tun-in", "outbound": "proxy"}
    ],
    "auto_detect_interface": true
  }
}
)";
  // The "/32" is literal template text appended to ServerIP.
  const std::string direct_rule =
      "      {\"ip_cidr\": [\"203.0.113.7/32\"], \"outbound\": \"direct\"},\n";
  struct Case {
    const char* name;
    FieldMap changes;
    std::string outbound;
    std::string rules;
  };
  // In the vless cases, TransportJSON "null" renders as the JSON null literal, not a quoted
  // string, because it is inserted raw. Fields a branch does not use, such as Flow under trojan or
  // tuic, are simply not read.
  const Case cases[] = {
      {"vless with null transport, no server ip", {}, R"(      "type": "vless",
      "tag": "proxy",
      "server": "edge.example.net",
      "server_port": 443,
      "uuid": "5783a3e7-e373-51cd-8642-c83782b807c5",
      "flow": "xtls-rprx-vision",
      "tls": {
        "enabled": true,
        "server_name": "edge.example.net",
        "insecure": false
      },
      "transport": null
)",
       ""},
      {"vless without TLS, insecure, server ip set",
       {{"TLSEnabled", false},
        {"Insecure", true},
        {"Flow", std::string()},
        {"ServerIP", std::string("203.0.113.7")}},
       R"(      "type": "vless",
      "tag": "proxy",
      "server": "edge.example.net",
      "server_port": 443,
      "uuid": "5783a3e7-e373-51cd-8642-c83782b807c5",
      "flow": "",
      "tls": {
        "enabled": false,
        "server_name": "edge.example.net",
        "insecure": true
      },
      "transport": null
)",
       direct_rule},
      {"trojan over ws",
       {{"Protocol", std::string("trojan")},
        {"TransportJSON",
         std::string(R"({"headers":{"Host":"cdn.example.net"},"path":"/ws","type":"ws"})")}},
       R"(      "type": "trojan",
      "tag": "proxy",
      "server": "edge.example.net",
      "server_port": 443,
      "password": "pw",
      "tls": {
        "enabled": true,
        "server_name": "edge.example.net",
        "insecure": false
      },
      "transport": {"headers":{"Host":"cdn.example.net"},"path":"/ws","type":"ws"}
)",
       ""},
      {"tuic with server ip",
       {{"Protocol", std::string("tuic")},
        {"ServerPort", std::int64_t{8446}},
        {"ServerIP", std::string("203.0.113.7")}},
       R"(      "type": "tuic",
      "tag": "proxy",
      "server": "edge.example.net",
      "server_port": 8446,
      "uuid": "5783a3e7-e373-51cd-8642-c83782b807c5",
      "password": "pw",
      "congestion_control": "bbr",
      "tls": {
        "enabled": true,
        "server_name": "edge.example.net",
        "insecure": false
      }
)",
       direct_rule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out =
        must_render(templates().sing_box_l3, with(kSingBox, c.changes));
    // The expected file is head + outbound + middle + rules + tail; rules is empty unless ServerIP
    // is set.
    EXPECT_EQ(out, head + c.outbound + middle + c.rules + tail);
    expect_valid_json(out);
  }
}

TEST(SingBoxTuicPfTemplate, File) {
  const FieldMap fields{
      {"LogLevel", std::string("warn")},
      {"LocalHost", std::string("127.0.0.1")},
      {"LocalPort", std::int64_t{51820}},
      {"TargetHost", std::string("10.0.0.2")},
      {"TargetPort", std::int64_t{51820}},
      {"ServerAddress", std::string("tuic.example.net")},
      {"ServerPort", std::int64_t{0}},
      {"UUID", std::string("5783a3e7-e373-51cd-8642-c83782b807c5")},
      {"Password", std::string("p\"w")},
      {"CongestionControl", std::string("bbr")},
      {"ServerName", std::string("tuic.example.net")},
  };
  // ServerPort 0 renders unchanged as 0, and the quote in the password comes out as \".
  const std::string out = must_render(templates().sing_box_tuic_pf, fields);
  EXPECT_EQ(out, R"({
  "log": {"level": "warn"},
  "inbounds": [{
    "type": "direct",
    "tag": "udp-in",
    "listen": "127.0.0.1",
    "listen_port": 51820,
    "override_address": "10.0.0.2",
    "override_port": 51820,
    "network": "udp"
  }],
  "outbounds": [{
    "type": "tuic",
    "tag": "tuic-out",
    "server": "tuic.example.net",
    "server_port": 0,
    "uuid": "5783a3e7-e373-51cd-8642-c83782b807c5",
    "password": "p\"w",
    "congestion_control": "bbr",
    "udp_relay_mode": "native",
    "tls": {
      "enabled": true,
      "server_name": "tuic.example.net"
    }
  }]
}
)");
  expect_valid_json(out);
}

// ---------------------------------------------------------------- SSH

TEST(SshScriptTemplate, File) {
  // SSHPassword contains $, a backquote, a quote and a backslash. In the expected script each is
  // backslash-escaped inside the double quotes, so bash assigns the literal text. The integer
  // ports render as decimal inside quoted strings.
  const FieldMap fields{
      {"SSHHost", std::string("ssh.example.net")},
      {"SSHPort", std::int64_t{2222}},
      {"SSHUser", std::string("tunnel")},
      {"SSHPassword", std::string("pa$$`w\"d\\")},
      {"SSHKeyPassphrase", std::string()},
      {"LocalHost", std::string("127.0.0.1")},
      {"LocalPort", std::int64_t{1194}},
      {"ForwardHost", std::string("10.8.0.1")},
      {"ForwardPort", std::int64_t{1194}},
      {"SSHKey", std::string("/var/lib/quarvel/instances/abc/ssh_key")},
  };
  // Everything after the assignments is fixed text and must come out byte for byte. That includes
  // the quoted ASKPASS_EOF heredoc, which has no placeholders, so the renderer leaves it as
  // written.
  EXPECT_EQ(must_render(templates().ssh_script, fields),
            R"tpl(#!/usr/bin/env bash
set -Eeuo pipefail

SSH_HOST="ssh.example.net"
SSH_PORT="2222"
SSH_USER="tunnel"
SSH_PASSWORD="pa\$\$\`w\"d\\"
SSH_KEY_PASSPHRASE=""
LOCAL_HOST="127.0.0.1"
LOCAL_PORT="1194"
FORWARD_HOST="10.8.0.1"
FORWARD_PORT="1194"
SSH_KEY="/var/lib/quarvel/instances/abc/ssh_key"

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
)tpl");
}

}  // namespace
}  // namespace quarvel
