/*
 * Tests the request decoders' type rules, the null-versus-absent handling of update flags, the
 * float conversion of settings numbers, the draft's key set, and the L3 field and
 * required-settings validation rules.
 */
#include "app/config_request.hpp"

#include <gtest/gtest.h>

#include "app/validation.hpp"

namespace quarvel {
namespace {

// Absent and null must both give nullopt, and only explicit booleans set a value, for each of the
// three optional flags.
TEST(ConfigRequest, UpdateFlagsDistinguishAbsentNullAndFalse) {
  struct Case {
    const char* body;
    std::optional<bool> enable, start, dns_auto;
  } cases[] = {
      {R"({"name":"a"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"name":"a","enable_on_start":null,"start_now":null,"dns_resolver_auto":null})",
       std::nullopt, std::nullopt, std::nullopt},
      {R"({"name":"a","enable_on_start":false,"start_now":true,"dns_resolver_auto":false})",
       false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = decode_update_request(c.body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->enable_on_start, c.enable);
    EXPECT_EQ(r->start_now, c.start);
    EXPECT_EQ(r->dns_resolver_auto, c.dns_auto);
  }
}

TEST(ConfigRequest, DecodingRefusesWrongTypes) {
  // Each body fails for one reason: an empty, array or null body, a string mtu, an array for
  // settings, a numeric id, a string flag, an empty type, a remote_port one below the 32-bit
  // minimum, and trailing text after the object.
  for (const char* body :
       {"", "[]", "null", R"({"name":"a","type":"x","mtu":"1400"})",
        R"({"name":"a","type":"x","settings":[]})", R"({"name":"a","type":"x","id":5})",
        R"({"name":"a","type":"x","start_now":"yes"})", R"({"name":"a","type":""})",
        R"({"name":"a","type":"x","remote_port":-2147483649})", R"({"name":"a"} x)"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decode_create_request(body));
  }
  // A blank name, a negative port and an unknown key are all accepted.
  auto ok = decode_create_request(R"({"name":" ","type":"x","remote_port":-5,"extra":[1]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->remote_port, -5);
}

TEST(ConfigRequest, SettingsNumbersBecomeFloatingPoint) {
  // Covers a top-level integer, a number inside a nested array, and a string that must stay as it
  // is.
  auto r = decode_create_request(
      R"({"name":"a","type":"x","settings":{"port":443,"nested":{"n":[1,2.5]},"s":"t"}})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->settings["port"].is_number_float());
  EXPECT_EQ(r->settings["port"].get<double>(), 443.0);
  EXPECT_TRUE(r->settings["nested"]["n"][0].is_number_float());
  EXPECT_EQ(r->settings["s"], "t");
}

TEST(ConfigRequest, DraftCarriesEveryKey) {
  CreateConfigRequest r;
  r.name = "n";
  nlohmann::json j = to_json(r);
  for (const char* key : {"id", "name", "type", "local_host", "local_port", "remote_host",
                          "remote_port", "protocol", "mode", "interface_name", "mtu",
                          "dns_resolver_ip", "dns_resolver_auto", "probe_targets", "settings",
                          "enable_on_start", "start_now"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_TRUE(j["dns_resolver_auto"].is_null());
  // A default request has an empty type, so feeding the draft back in is refused.
  auto back = create_request_from_json(j);
  EXPECT_FALSE(back);  // no type: a draft is edited before it is sent
}

TEST(Validation, L3FieldRulesAndSettingsChecks) {
  // An empty error means the call must succeed; both ports are passed as 0 in every row.
  struct Case {
    std::string type, mode, iface;
    std::int64_t mtu;
    std::string dns, error;
  } cases[] = {
      {"vless_l3", "", "tun0", 0, "", ""},
      {"vless_l3", "", "tun0", 576, "2001:db8::1", ""},
      {"vless_l3", "", "tun0", 9000, "1.1.1.1", ""},
      {"tuic_l3", "", "", 0, "", "Локальный порт должен быть в диапазоне 1..65535"},
      {"hysteria", " l3_uplink ", "a b", 0, "", "Для L3 uplink нужно указать имя интерфейса до 15 символов"},
      {"vless_l3", "", "a/b", 0, "", "Для L3 uplink нужно указать имя интерфейса до 15 символов"},
      {"vless_l3", "", " ", 0, "", "Для L3 uplink нужно указать имя интерфейса до 15 символов"},
      {"vless_l3", "", "tun0", -1, "", "MTU должен быть в диапазоне 576..9000"},
      {"vless_l3", "", "tun0", 9001, "", "MTU должен быть в диапазоне 576..9000"},
      {"vless_l3", "", "tun0", 0, "dns.google", "DNS resolver должен быть IP-адресом"},
      {"vless_l3", "", "tun0", 0, "fe80::1%eth0", "DNS resolver должен быть IP-адресом"},
      {"vless_l3", "", "tun0", 0, "01.1.1.1", "DNS resolver должен быть IP-адресом"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.iface + "/" + std::to_string(c.mtu) + "/" + c.dns);
    auto st = validate_config_request(c.type, c.mode, 0, 0, c.iface, c.mtu, c.dns);
    // Messages are compared exactly, so any change to a validation text must change this table
    // too.
    EXPECT_EQ(st ? "" : st.error().message, c.error);
  }
  // Settings checks: a padded password is accepted for ssh, null settings are accepted for the
  // tuic port forward, and an SNI of spaces is refused for stunnel.
  nlohmann::json ssh = {{"ssh_host", "h"}, {"ssh_user", "u"}, {"ssh_password", " pw "}};
  EXPECT_TRUE(validate_required_settings("ssh_openvpn_tcp", ssh));
  EXPECT_TRUE(validate_required_settings("tuic_port_forward", nullptr));
  auto stunnel = validate_required_settings("stunnel", {{"connect_host", "h"}, {"sni", "  "}});
  ASSERT_FALSE(stunnel);
  EXPECT_EQ(stunnel.error().message, "Для STUNNEL нужно заполнить SNI");
}

}  // namespace
}  // namespace quarvel
