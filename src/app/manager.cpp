/*
 * Turns create, update, remove and duplicate requests into instance state on disk and in systemd,
 * using only the roots, installer settings and hosts it was built with. create_config and
 * update_config follow one order: fill the record, merge settings with the type's defaults and
 * store the start-now flag inside them, ensure dependencies, write artifacts, daemon-reload, then
 * enable or disable, and start or restart. The first failing step's error is returned, and earlier
 * effects stay. remove_config ignores every systemd failure, and duplicate_request turns a stored
 * record back into a create request.
 */
#include "app/manager.hpp"

#include <openssl/rand.h>

#include "base/directories.hpp"
#include "base/text.hpp"
#include "files/artifact_writer.hpp"
#include "files/json_encoding.hpp"
#include "system/prepare.hpp"
#include "system/systemd.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// These four types always run as l3_uplink, whatever mode was requested.
bool is_l3_type(std::string_view type) {
  return type == "tuic_l3" || type == "vless_l3" || type == "trojan_l3" ||
         type == "hysteria_l3";
}

// Types listed here default to tcp; every other type, unknown ones included, defaults to udp.
std::string default_protocol(std::string_view type) {
  for (std::string_view tcp : {"xray_openvpn_tcp", "ssh_openvpn_tcp", "stunnel",
                               "trojan_port_forward", "trojan_l3", "vless_l3"}) {
    if (type == tcp) return "tcp";
  }
  return "udp";
}

// Only an L3 type or an explicit l3_uplink request gives l3_uplink; any other mode, empty
// included, becomes port_forward, e.g. type stunnel with mode "foo" gives port_forward.
std::string mode_for(std::string_view type, std::string_view requested) {
  if (is_l3_type(type) || trim(requested) == "l3_uplink") return "l3_uplink";
  return "port_forward";
}

std::string local_host_or_default(const std::string& host) {
  return trim(host).empty() ? "127.0.0.1" : host;
}

// Zero or negative means unset: 0 gives 1280, while 1400 stays 1400.
int mtu_or_default(std::int64_t mtu) { return mtu > 0 ? int(mtu) : 1280; }

// Settings that are null, an array or a scalar are treated as an empty object, so keys can still
// be merged into them.
nlohmann::json as_object(const nlohmann::json& j) {
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

// Limiting the id to these characters lets it serve as a single path element under instances_root
// and inside the unit name.
bool is_valid_config_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string new_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The kernel's generator does not fail once the system is up; a
    // predictable id would only be a collision risk, never a secret.
    for (auto& x : b) x = static_cast<unsigned char>(std::rand());
  }
  // Sets the version nibble to 4 and the two variant bits to binary 10, as RFC 4122 specifies for
  // version 4 UUIDs.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // Each byte becomes two hex digits, high nibble first.
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

Manager::Manager(Paths paths, InstallerSettings installers, BuiltinHosts hosts)
    : paths_(std::move(paths)), installer_(std::move(installers)), hosts_(std::move(hosts)) {}

Status Manager::prepare() const {
  return quarvel::prepare(paths_.instances_root, paths_.systemd_root, paths_.log_root);
}

fs::path Manager::instance_dir(std::string_view id) const {
  return fs::path(paths_.instances_root) / std::string(id);
}

Result<ClientConfig> Manager::create_config(std::string_view user,
                                            const CreateConfigRequest& req) const {
  // A blank id, after trimming, gets a fresh UUID; a supplied id must pass is_valid_config_id
  // before it reaches the filesystem.
  std::string id(trim(req.id));
  if (id.empty()) id = new_uuid_v4();
  if (!is_valid_config_id(id)) return fail("invalid config id");

  ClientConfig c;
  c.id = id;
  c.service_name = "quarvel-" + id + ".service";
  fs::path dir = instance_dir(id);
  // The directory is the first effect on disk and is made with mode 0750.
  if (auto st = make_directories(dir, 0750); !st) return wrap("create instance dir", st.error());

  c.name = req.name;
  c.type = req.type;
  c.local_host = local_host_or_default(req.local_host);
  c.local_port = int(req.local_port);
  c.remote_host = req.remote_host;
  c.remote_port = int(req.remote_port);
  // An empty protocol falls back on the type's default, e.g. stunnel gives tcp and hysteria gives
  // udp.
  c.protocol = req.protocol.empty() ? default_protocol(req.type) : req.protocol;
  c.enabled = req.enable_on_start;
  c.mode = mode_for(req.type, req.mode);
  c.interface_name = std::string(trim(req.interface_name));
  c.mtu = mtu_or_default(req.mtu);
  c.dns_resolver_ip = std::string(trim(req.dns_resolver_ip));
  // An absent dns_resolver_auto means true on create.
  c.dns_resolver_auto = req.dns_resolver_auto.value_or(true);
  c.probe_targets = std::string(trim(req.probe_targets));
  c.created_by = std::string(user);
  c.created_at = Timestamp::now_utc();
  c.updated_at = c.created_at;

  // The start-now flag is stored inside the settings, so update_config can later read the last
  // choice back from settings_json.
  nlohmann::json settings = with_defaults(req.type, as_object(req.settings), hosts_);
  settings[std::string(kStartNowKey)] = req.start_now;
  auto text = encode_json(settings);
  if (!text) return std::unexpected(text.error());
  c.settings_json = *text;

  // Dependencies are ensured before any artifact is written, so a failure here leaves only the
  // directory behind.
  if (auto st = installer_.ensure_dependencies(c.type); !st) return std::unexpected(st.error());
  ArtifactRoots roots{paths_.systemd_root, paths_.log_root};
  if (auto st = write_artifacts(c, settings, dir, roots, hosts_); !st)
    return std::unexpected(st.error());
  // The reload comes after the files are written, so systemd sees the new unit before enable and
  // start.
  if (auto st = systemd_daemon_reload(); !st) return std::unexpected(st.error());
  if (c.enabled) {
    if (auto st = systemd_enable(c.service_name); !st) return std::unexpected(st.error());
  }
  // A unit that fails to start still leaves a saved config; its state
  // shows what happened.
  if (req.start_now) (void)systemd_start(c.service_name);
  return c;
}

Result<ClientConfig> Manager::update_config(ClientConfig c,
                                            const UpdateConfigRequest& req) const {
  // Unlike create, the protocol is taken as sent with no default, type and id stay as stored, and
  // the optional fields below keep their stored values when absent.
  c.name = req.name;
  c.local_host = local_host_or_default(req.local_host);
  c.local_port = int(req.local_port);
  c.remote_host = req.remote_host;
  c.remote_port = int(req.remote_port);
  c.protocol = req.protocol;
  c.mode = mode_for(c.type, req.mode);
  c.interface_name = std::string(trim(req.interface_name));
  c.dns_resolver_ip = std::string(trim(req.dns_resolver_ip));
  c.probe_targets = std::string(trim(req.probe_targets));
  c.mtu = mtu_or_default(req.mtu);
  if (req.dns_resolver_auto) c.dns_resolver_auto = *req.dns_resolver_auto;
  c.updated_at = Timestamp::now_utc();

  // Keys of the request replace stored ones; nothing is ever removed, so a
  // form that sends only what changed keeps the rest.
  nlohmann::json stored = nlohmann::json::parse(c.settings_json, nullptr, false);
  nlohmann::json settings = as_object(stored);
  if (req.settings.is_object()) {
    for (auto& [k, v] : req.settings.items()) settings[k] = v;
  }
  // Defaults are applied again after the merge, so a type's defaults cover keys that neither the
  // store nor the request holds.
  settings = with_defaults(c.type, settings, hosts_);
  const std::string start_key(kStartNowKey);
  // The start flag is the merged settings' boolean if there is one, otherwise true; an explicit
  // start_now wins. E.g. stored false with no start_now gives false, and the restart is skipped.
  bool start = settings.contains(start_key) && settings[start_key].is_boolean()
                   ? settings[start_key].get<bool>()
                   : true;
  if (req.start_now) start = *req.start_now;
  settings[start_key] = start;
  if (req.enable_on_start) c.enabled = *req.enable_on_start;

  auto text = encode_json(settings);
  if (!text) return std::unexpected(text.error());
  c.settings_json = *text;

  if (auto st = installer_.ensure_dependencies(c.type); !st) return std::unexpected(st.error());
  ArtifactRoots roots{paths_.systemd_root, paths_.log_root};
  if (auto st = write_artifacts(c, settings, instance_dir(c.id), roots, hosts_); !st)
    return std::unexpected(st.error());
  if (auto st = systemd_daemon_reload(); !st) return std::unexpected(st.error());
  // Enable or disable runs on every update to match c.enabled, and its failure is returned; a
  // failed restart is ignored, as the start is on create.
  auto toggled = c.enabled ? systemd_enable(c.service_name) : systemd_disable(c.service_name);
  if (!toggled) return std::unexpected(toggled.error());
  if (start) (void)systemd_restart(c.service_name);
  return c;
}

Status Manager::remove_config(const ClientConfig& c) const {
  (void)systemd_stop(c.service_name);
  (void)systemd_disable(c.service_name);
  // An empty unit_path skips removing the file, and an error while removing it is discarded.
  if (!c.unit_path.empty()) {
    std::error_code ignored;
    fs::remove(c.unit_path, ignored);
  }
  (void)systemd_daemon_reload();
  // A record that did not come through create (an old database) could
  // carry an id that is not a single plain path element.
  if (!is_valid_config_id(c.id)) return fail("remove instance dir: invalid config id");
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing.
  fs::remove_all(instance_dir(c.id), ec);
  if (ec) return fail("remove instance dir: " + ec.message());
  return {};
}

Result<CreateConfigRequest> Manager::duplicate_request(const ClientConfig& c) const {
  // Unlike update_config, stored settings that are not valid JSON, or not an object, are reported
  // as an error rather than replaced.
  nlohmann::json settings = nlohmann::json::parse(c.settings_json, nullptr, false);
  if (settings.is_discarded()) {
    return fail("parse settings json: invalid JSON in stored settings");
  }
  if (!settings.is_object()) {
    return fail("parse settings json: stored settings are not a JSON object");
  }
  CreateConfigRequest r;
  // No id, enable_on_start or start_now is set here; the start-now choice travels inside the
  // copied settings.
  r.name = c.name + " (копия)";
  r.type = c.type;
  r.local_host = c.local_host;
  r.local_port = c.local_port;
  r.remote_host = c.remote_host;
  r.remote_port = c.remote_port;
  r.protocol = c.protocol;
  r.mode = c.mode;
  r.interface_name = c.interface_name;
  r.mtu = c.mtu;
  r.dns_resolver_ip = c.dns_resolver_ip;
  r.dns_resolver_auto = c.dns_resolver_auto;
  r.probe_targets = c.probe_targets;
  r.settings = std::move(settings);
  return r;
}

}  // namespace quarvel
