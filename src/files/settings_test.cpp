/*
 * Checks the settings helpers with table-driven tests, each case wrapped in SCOPED_TRACE so a
 * failure names its input. Expected JSON is compared as encoded text, which fixes key order and
 * value kinds in one string. The fallback 7 in the get_int cases and "fb" in the get_string cases
 * are sentinels that show when a helper rejected its input.
 */
#include "files/settings.hpp"

#include <gtest/gtest.h>

#include "files/json_encoding.hpp"
#include "files/testing.hpp"

namespace quarvel {
namespace {

using nlohmann::json;

// Turns an encoding failure into its message in angle brackets, so a failed encode shows up as a
// mismatch instead of stopping the test.
std::string encoded(const json& v) {
  auto r = encode_json(v);
  return r ? *r : "<" + r.error().message + ">";
}

TEST(WithDefaults, TablesPerType) {
  // Three distinct host names make it visible which BuiltinHosts slot each type's defaults draw
  // on.
  const BuiltinHosts hosts{"tun.test", "gw.test", "ph.test"};
  struct Case {
    std::string type;
    std::string want;  // encoded, keys sorted
  };
  // The last two cases show that type names are matched exactly: a capitalised known name and an
  // unknown name both get only the start key.
  const Case cases[] = {
      {"stunnel",
       R"({"__start_now":true,"ca_file":"/etc/ssl/certs/ca-certificates.crt","check_host":"","ciphers":"HIGH:!aNULL:!MD5","connect_host":"","connect_port":443,"debug":"info","disable_sslv2":true,"disable_sslv3":true,"sni":"","verify_chain":true})"},
      {"hysteria",
       R"({"__start_now":true,"auth_password":"","bandwidth_down":1000,"bandwidth_up":1000,"obfs_password":"","server":"tun.test:443","tls_insecure":false,"tls_sni":"","udp_timeout_sec":60})"},
      {"hysteria_l3",
       R"({"__start_now":true,"auth_password":"","bandwidth_down":1000,"bandwidth_up":1000,"obfs_password":"","server":"ph.test:443","tls_insecure":false,"tls_sni":"","tun_address":""})"},
      {"xray_openvpn_tcp",
       R"({"__start_now":true,"host":"tun.test","loglevel":"warning","mode":"packet-up","path":"/app-tcp","pinned_peer_cert_sha256":"","security":"tls","server_address":"gw.test","server_port":443,"tls_server_name":"tun.test","user_id":""})"},
      {"trojan_port_forward",
       R"({"__start_now":true,"grpc_service_name":"trojan","host":"","loglevel":"warning","network":"tcp","password":"","server_address":"","server_port":443,"tls_server_name":"","ws_path":"/trojan"})"},
      {"tuic_port_forward",
       R"({"__start_now":true,"congestion_control":"bbr","loglevel":"warn","password":"","server_address":"","server_port":0,"target_host":"","target_port":51820,"tls_server_name":"","uuid":""})"},
      {"ssh_openvpn_tcp",
       R"({"__start_now":true,"ssh_host":"","ssh_key_passphrase":"","ssh_password":"","ssh_port":22,"ssh_private_key":"","ssh_user":""})"},
      {"vless_l3",
       R"({"__start_now":true,"flow":"","server_address":"","server_port":443,"tls_enabled":true,"tls_insecure":false,"tls_server_name":"","transport":"xhttp","tun_address":"","user_id":""})"},
      {"trojan_l3",
       R"({"__start_now":true,"password":"","server_address":"","server_port":443,"tls_insecure":false,"tls_server_name":"","transport":"tcp","tun_address":""})"},
      {"tuic_l3",
       R"({"__start_now":true,"password":"","server_address":"","server_ip":"","server_port":8446,"tls_insecure":false,"tls_server_name":"","tun_address":"","uuid":""})"},
      {"Stunnel", R"({"__start_now":true})"},
      {"wireguard", R"({"__start_now":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Passing null as settings checks that null counts as an empty map, so each output is exactly
    // the start key plus the type's table.
    EXPECT_EQ(encoded(with_defaults(c.type, nullptr, hosts)), c.want);
  }
}

TEST(WithDefaults, PresentKeysKeepTheirValuesAndInputIsUntouched) {
  // Each given value is of a kind the defaults would not produce: null, blank text, text under a
  // numeric key, a false start key and an extra list.
  const json given = {{"server_port", nullptr},
                      {"sni", ""},
                      {"connect_port", "x"},
                      {"__start_now", false},
                      {"extra", json::array({1})}};
  // A separate copy, compared afterwards to prove with_defaults leaves its input unchanged.
  const json before = given;
  const json out = with_defaults("stunnel", given, BuiltinHosts{});
  EXPECT_EQ(given, before);
  // server_port is not a stunnel key, so it survives as null and is not defaulted.
  EXPECT_TRUE(out["server_port"].is_null());
  EXPECT_EQ(out["sni"], "");
  EXPECT_EQ(out["connect_port"], "x");
  EXPECT_EQ(out["__start_now"], false);
  EXPECT_EQ(out["extra"], json::array({1}));
  // debug is absent from the input, so this shows defaults are still filled in around the present
  // keys.
  EXPECT_EQ(out["debug"], "info");
  // "__start_now" is present, so an unknown type adds nothing at all.
  EXPECT_EQ(with_defaults("other", given, BuiltinHosts{}), given);
}

TEST(GetString, Rules) {
  // "nbsp" holds only non-ASCII Unicode spaces, which still count as blank; "padded" checks that
  // non-blank text comes back untrimmed.
  const json s = {{"blank", "   "},       {"nbsp", "\u00a0\u3000"},
                  {"padded", " host "},  {"num", 5},
                  {"null", nullptr},      {"bool", true},
                  {"list", json::array({"a"})}, {"ok", "x"}};
  struct Case {
    const char* key;
    std::string want;
  };
  const Case cases[] = {
      {"blank", "fb"}, {"nbsp", "fb"}, {"padded", " host "}, {"num", "fb"},
      {"null", "fb"},  {"bool", "fb"}, {"list", "fb"},       {"ok", "x"},
      {"absent", "fb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(get_string(s, c.key, "fb"), c.want);
  }
}

TEST(GetInt, ValueKinds) {
  struct Case {
    const char* name;
    json value;
    std::int64_t want;
  };
  // Every rejected value yields 7. The text cases fix the strict decimal grammar: a leading blank,
  // a point, a hex prefix, an underscore and empty text are all refused.
  const Case cases[] = {
      {"text", "443", 443},
      {"text with plus", "+443", 443},
      {"negative text", "-5", -5},
      {"text behind a blank", " 443", 7},
      {"text with a point", "443.0", 7},
      {"hex text", "0x1bb", 7},
      {"empty text", "", 7},
      {"separator", "1_000", 7},
      {"text beyond 64 bits", "9223372036854775808", 7},
      {"smallest text", "-9223372036854775808", INT64_MIN},
      {"float from JSON", json::parse("1194.0"), 1194},
      {"float cut toward zero", 443.9, 443},
      {"negative float cut toward zero", -1.5, -1},
      {"float beyond 64 bits", 1e19, 7},
      {"integer", 1194, 1194},
      {"unsigned beyond int64", json(std::uint64_t{18446744073709551615u}), 7},
      {"boolean", true, 7},
      {"null", nullptr, 7},
      {"list", json::array({1}), 7},
      {"object", json::object(), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each value sits under key "k", so every kind takes the same lookup path.
    EXPECT_EQ(get_int(json{{"k", c.value}}, "k", 7), c.want);
  }
  // An absent key and a null settings map both end in find returning nothing.
  EXPECT_EQ(get_int(json::object(), "k", 7), 7);
  EXPECT_EQ(get_int(nullptr, "k", 7), 7);
}

TEST(GetBool, OnlyJsonBooleansCount) {
  struct Case {
    const char* name;
    json settings;
    const char* key;
    bool def;
    bool want;
  };
  // Text and number values that look like booleans are ignored in favour of the default, whatever
  // that default is.
  const Case cases[] = {
      {"text false under verify_chain", {{"verify_chain", "false"}},
       "verify_chain", true, true},
      {"number 1 under tls_insecure", {{"tls_insecure", 1}}, "tls_insecure",
       false, false},
      {"text true under tls_insecure", {{"tls_insecure", "true"}},
       "tls_insecure", false, false},
      {"absent use_h3", json::object(), "use_h3", false, false},
      {"boolean false", {{"tls_enabled", false}}, "tls_enabled", true, false},
      {"boolean true", {{"use_h3", true}}, "use_h3", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_bool(c.settings, c.key, c.def), c.want);
  }
}

TEST(NormalizeTransport, Names) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "xhttp" maps to "tcp" here, though sing_box_transport_json treats it as a transport of its
  // own.
  const Case cases[] = {{" WS ", "ws"},   {"gRpC", "grpc"}, {"xhttp", "tcp"},
                        {"h2", "tcp"},    {"", "tcp"},      {"\tws\n", "ws"},
                        {"w s", "tcp"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_transport(c.in), c.want);
  }
}

TEST(SingBoxTransportJson, Shapes) {
  struct Case {
    const char* name;
    json settings;
    std::string want;
  };
  const Case cases[] = {
      {"xhttp in capitals, host from tls name",
       {{"transport", "XHTTP"}, {"tls_server_name", "n.example"}},
       R"({"host":["n.example"],"method":"POST","path":"/app-tcp","type":"http"})"},
      {"xhttp with nothing set", {{"transport", "xhttp"}},
       R"({"host":[""],"method":"POST","path":"/app-tcp","type":"http"})"},
      {"ws with its keys",
       {{"transport", " ws "},
        {"ws_path", "/w<s"},
        {"host", "h.example"},
        {"tls_server_name", "n.example"}},
       R"({"headers":{"Host":"h.example"},"path":"/w\u003cs","type":"ws"})"},
      {"ws defaults", {{"transport", "ws"}},
       R"({"headers":{"Host":""},"path":"/","type":"ws"})"},
      {"grpc default service", {{"transport", "grpc"}},
       R"({"service_name":"uplink","type":"grpc"})"},
      {"quic", {{"transport", "quic"}}, "null"},
      {"absent", json::object(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = sing_box_transport_json(c.settings);
    // ASSERT stops the case before *out is read from a failed result.
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.want);
  }
}

TEST(DefaultTunAddress, CodePointSum) {
  struct Case {
    std::string name;
    const char* want;
  };
  // Besides the commented cases, "tun0" sums to 391, giving 231, and "a" is 97, giving 217.
  const Case cases[] = {
      {"", "172.31.250.2/30"},
      {"tun0", "172.31.231.2/30"},
      {"a", "172.31.217.2/30"},
      // "é" is U+00E9 (233): 233 % 40 = 33.
      {"\xc3\xa9", "172.31.233.2/30"},
      // A stray byte counts as U+FFFD (65533): 65533 % 40 = 13.
      {"\xff", "172.31.213.2/30"},
      // Not trimmed: a blank adds 32.
      {" a", "172.31.209.2/30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_tun_address(c.name), c.want);
  }
}

}  // namespace
}  // namespace quarvel
