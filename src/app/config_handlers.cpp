/*
 * Serves the client-config HTTP API: listing, creating, updating, reading, deleting and
 * duplicating configs, running unit actions, reading logs and checking ports. Handlers that write
 * take keyed locks from locks_ on the config id and, for port-forward configs, on the local port,
 * then re-read or re-check the store under them before asking manager_ to change files and units
 * and store_ to record the result. Unit state comes from the systemd helpers, with one call for a
 * single config and one batched call for lists. Errors from the store, manager or system answer
 * 500 with their message.
 */
#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>

#include "app/manager.hpp"
#include "app/server.hpp"
#include "app/validation.hpp"
#include "base/text.hpp"
#include "files/json_encoding.hpp"
#include "http/json_reply.hpp"
#include "store/record_store.hpp"
#include "system/hysteria_versions.hpp"
#include "system/port_probe.hpp"
#include "system/systemd.hpp"

namespace quarvel {
namespace {

constexpr const char* kBadParams = "Неверные параметры";
constexpr const char* kNotFound = "Конфигурация не найдена";
constexpr const char* kPortInStore = "Порт уже используется в другой конфигурации";
constexpr const char* kPortInOs = "Локальный порт занят в ОС";
constexpr const char* kIdTaken = "Конфигурация с таким id уже существует";
constexpr const char* kNeedAction = "Нужно указать действие";

// The prefixes keep port and id lock keys apart: port 443 locks "port:443", while an id "443"
// locks "id:443".
std::string port_key(std::int64_t port) { return "port:" + std::to_string(port); }
std::string id_key(std::string_view id) { return "id:" + std::string(id); }

// Accepts an optional leading sign: "+12" gives 12 and "-3" gives -3, while "+-3", "12x" and an
// empty string give nullopt; from_chars takes no '+', so it is stripped first and a '-' right
// after it is refused.
std::optional<long long> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

nlohmann::json item_json(const ClientConfig& c, const ServiceStatus& s) {
  return ConfigListItem{c, s};
}

// Answers the port conflict, if any: the store first, then the machine.
// `check_os` false skips the probe (an update keeping its own port).
bool answer_port_conflict(http::Context& ctx, RecordStore& store, std::int64_t port,
                          std::string_view exclude_id, std::string_view host,
                          std::string_view protocol, bool check_os) {
  // Returns true when it has written a reply; the store lookup skips the config named by
  // exclude_id, so an update does not conflict with itself.
  auto holder = store.exists_local_port(int(port), exclude_id);
  if (!holder) {
    ctx.error(500, holder.error().message);
    return true;
  }
  if (*holder) {
    http::reply(ctx, 409, {{"error", kPortInStore}, {"config_id", **holder}});
    return true;
  }
  // The probe runs even when check_os is false, so a probe error still answers 500; only its
  // in_use result is then ignored.
  auto use = port_in_use(host, int(port), protocol);
  if (!use) {
    ctx.error(500, use.error().message);
    return true;
  }
  if (use->in_use && check_os) {
    http::reply(ctx, 409, {{"error", kPortInOs}, {"details", use->details}});
    return true;
  }
  return false;
}

}  // namespace

void Server::list_configs(http::Context& ctx) {
  auto configs = store_->list();
  if (!configs) return ctx.error(500, configs.error().message);
  std::vector<std::string> units;
  for (const auto& c : *configs) units.push_back(c.service_name);
  // statuses[i] is paired with configs[i], so this relies on service_statuses answering one status
  // per unit in the order given.
  auto statuses = service_statuses(units);
  nlohmann::json items = nlohmann::json::array();
  for (std::size_t i = 0; i < configs->size(); ++i) {
    items.push_back(item_json((*configs)[i], statuses[i]));
  }
  http::reply(ctx, 200, {{"items", std::move(items)}});
}

void Server::create_config(http::Context& ctx) {
  auto req = decode_create_request(ctx.request().body);
  if (!req) return ctx.error(400, kBadParams);
  if (auto st = validate_config_request(req->type, req->mode, req->local_port,
                                        req->remote_port, req->interface_name, req->mtu,
                                        req->dns_resolver_ip);
      !st) {
    return ctx.error(400, st.error().message);
  }
  if (auto st = validate_required_settings(req->type, req->settings); !st) {
    return ctx.error(400, st.error().message);
  }
  // L3 configs take no local-port lock and skip every port check.
  const bool l3 = is_l3_request(req->type, req->mode);
  std::string id(trim(req->id));
  std::vector<std::string> keys;
  if (!l3) keys.push_back(port_key(req->local_port));
  if (!id.empty()) keys.push_back(id_key(id));
  // The guard lives to the end of the handler, so the id and port checks and the writes below all
  // run under these keys.
  auto guard = locks_.lock(std::move(keys));

  // The instance directory and unit follow from the id alone: an id that a
  // stored config has must never reach the manager.
  if (!id.empty() && store_->get(id)) {
    return ctx.error(409, kIdTaken);
  }
  // An empty exclude id means every stored config counts, and the machine is probed too.
  if (!l3 && answer_port_conflict(ctx, *store_, req->local_port, "", req->local_host,
                                  req->protocol, true)) {
    return;
  }
  auto created = manager_->create_config(ctx.value("username"), *req);
  if (!created) return ctx.error(500, created.error().message);
  // Port-forward records go in only while their port is still free in the
  // store, whoever else writes to it meanwhile.
  Result<bool> saved = true;
  // L3 records are inserted plainly; for the others the store checks the port again inside
  // create_if_port_free, which answers false when another record took it.
  if (l3) {
    if (auto st = store_->create(*created); !st) saved = std::unexpected(st.error());
  } else {
    saved = store_->create_if_port_free(*created);
  }
  // On any failure, what the manager created is removed again through remove_config, and that
  // call's own result is ignored; a false answer becomes a 409 naming the holder, or an empty id
  // if the second lookup fails or finds none.
  if (!saved || !*saved) {
    (void)manager_->remove_config(*created);
    if (!saved) return ctx.error(500, saved.error().message);
    auto holder = store_->exists_local_port(created->local_port, created->id);
    return http::reply(ctx, 409, {{"error", kPortInStore},
                                  {"config_id", holder && *holder ? **holder : ""}});
  }
  http::reply(ctx, 201, {{"item", *created}});
}

void Server::update_config(http::Context& ctx) {
  const std::string id = ctx.param("id");
  // Read outside the lock only to learn the type, which decides the lock keys; a missing config
  // answers 404 before the body is decoded.
  auto first = store_->get(id);
  if (!first) return ctx.error(404, kNotFound);
  auto req = decode_update_request(ctx.request().body);
  if (!req) return ctx.error(400, kBadParams);

  // A config never changes its type, so l3 is known before the lock; the
  // record itself is read again under it.
  const bool l3 = is_l3_request(first->type, req->mode);
  std::vector<std::string> keys{id_key(id)};
  if (!l3) keys.push_back(port_key(req->local_port));
  auto guard = locks_.lock(std::move(keys));

  // Read again under the lock, since the config may have been deleted or changed in the meantime.
  auto stored = store_->get(id);
  if (!stored) return ctx.error(404, kNotFound);
  if (auto st = validate_config_request(stored->type, req->mode, req->local_port,
                                        req->remote_port, req->interface_name, req->mtu,
                                        req->dns_resolver_ip);
      !st) {
    return ctx.error(400, st.error().message);
  }
  if (auto st = validate_required_settings(stored->type, req->settings); !st) {
    return ctx.error(400, st.error().message);
  }
  if (!l3 && answer_port_conflict(ctx, *store_, req->local_port, id, req->local_host,
                                  req->protocol, req->local_port != stored->local_port)) {
    return;
  }
  // The manager applies the change before the store records it; a store failure after that point
  // answers 500.
  auto updated = manager_->update_config(*stored, *req);
  if (!updated) return ctx.error(500, updated.error().message);
  if (auto st = store_->update(*updated); !st) return ctx.error(500, st.error().message);
  http::reply(ctx, 200, {{"item", *updated}});
}

void Server::get_config(http::Context& ctx) {
  // Reads without a lock: one unit status and the settings pretty-printed.
  auto c = store_->get(ctx.param("id"));
  if (!c) return ctx.error(404, kNotFound);
  http::reply(ctx, 200,
              {{"item", *c},
               {"status", service_status(c->service_name)},
               {"settings_pretty", pretty_json(c->settings_json)}});
}

void Server::delete_config(http::Context& ctx) {
  const std::string id = ctx.param("id");
  // Checked before locking so an unknown id answers 404 at once; the record is read again under
  // the lock.
  if (!store_->get(id)) return ctx.error(404, kNotFound);
  auto guard = locks_.lock({id_key(id)});
  auto c = store_->get(id);
  if (!c) return ctx.error(404, kNotFound);
  if (auto st = manager_->remove_config(*c); !st) return ctx.error(500, st.error().message);
  if (auto st = store_->remove(id); !st) return ctx.error(500, st.error().message);
  http::reply(ctx, 200, {{"ok", true}});
}

void Server::config_action(http::Context& ctx) {
  auto c = store_->get(ctx.param("id"));
  if (!c) return ctx.error(404, kNotFound);
  auto body = nlohmann::json::parse(ctx.request().body, nullptr, false);
  std::string action;
  if (body.is_object() && body.contains("action") && body["action"].is_string()) {
    action = body["action"].get<std::string>();
  }
  if (action.empty()) return ctx.error(400, kNeedAction);
  // "status" only reads; every other action string goes to systemd_action under the id lock, and
  // the reply shows the status after it.
  if (action != "status") {
    auto guard = locks_.lock({id_key(c->id)});
    if (auto st = systemd_action(c->service_name, action); !st) {
      return ctx.error(500, st.error().message);
    }
  }
  http::reply(ctx, 200, {{"status", service_status(c->service_name)}});
}

void Server::config_logs(http::Context& ctx) {
  auto c = store_->get(ctx.param("id"));
  if (!c) return ctx.error(404, kNotFound);
  // A valid decimal count, sign allowed, else the default; read_logs turns
  // zero or less into 200 as well.
  long long lines = parse_decimal(ctx.request().query_param("lines")).value_or(200);
  // Clamped so the int cast stays in range: lines=99999999999 becomes 2147483647, and a non-number
  // such as "abc" gives 200.
  lines = std::clamp<long long>(lines, INT_MIN, INT_MAX);
  auto logs = read_logs(c->service_name, int(lines));
  if (!logs) return ctx.error(500, logs.error().message);
  http::reply(ctx, 200, {{"logs", *logs}});
}

void Server::duplicate_config(http::Context& ctx) {
  auto c = store_->get(ctx.param("id"));
  if (!c) return ctx.error(404, kNotFound);
  auto draft = manager_->duplicate_request(*c);
  if (!draft) return ctx.error(500, draft.error().message);
  http::reply(ctx, 200, {{"draft", to_json(*draft)}});
}

void Server::list_uplink_tunnels(http::Context& ctx) {
  auto configs = store_->list();
  if (!configs) return ctx.error(500, configs.error().message);
  // Pointers into *configs, which outlives both loops; kept and units stay index-aligned with
  // statuses.
  std::vector<const ClientConfig*> kept;
  std::vector<std::string> units;
  // A config counts as an uplink when its type is one of the three L3 types or its mode is
  // l3_uplink; every item reports mode l3_uplink.
  for (const auto& c : *configs) {
    if (c.type == "vless_l3" || c.type == "hysteria_l3" || c.type == "trojan_l3" ||
        c.mode == "l3_uplink") {
      kept.push_back(&c);
      units.push_back(c.service_name);
    }
  }
  auto statuses = service_statuses(units);
  nlohmann::json items = nlohmann::json::array();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const ClientConfig& c = *kept[i];
    items.push_back({{"provider", "quarvel"},
                     {"id", c.id},
                     {"name", c.name},
                     {"type", c.type},
                     {"mode", "l3_uplink"},
                     {"interface_name", c.interface_name},
                     {"unit", c.service_name},
                     {"mtu", c.mtu},
                     {"dns_resolver_ip", c.dns_resolver_ip},
                     {"dns_resolver_auto", c.dns_resolver_auto},
                     {"probe_targets", c.probe_targets},
                     {"enabled", c.enabled},
                     {"status", statuses[i]}});
  }
  http::reply(ctx, 200, {{"items", std::move(items)}});
}

// Instead of a 409 this answers 200 with each conflict as a flag, and it reports the OS conflict
// even for a config's own port.
void Server::validate_ports(http::Context& ctx) {
  auto req = decode_port_check_request(ctx.request().body);
  if (!req) return ctx.error(400, kBadParams);
  // quarvel:: picks the free validation function, not this member of the same name.
  if (auto st = quarvel::validate_ports(req->local_port, req->remote_port); !st) {
    return ctx.error(400, st.error().message);
  }
  auto holder = store_->exists_local_port(int(req->local_port), req->exclude_id);
  if (!holder) return ctx.error(500, holder.error().message);
  auto use = port_in_use(req->local_host, int(req->local_port), req->protocol);
  if (!use) return ctx.error(500, use.error().message);
  http::reply(ctx, 200,
              {{"db_conflict", holder->has_value()},
               {"config_id", holder->value_or("")},
               {"os_conflict", use->in_use},
               {"os_details", use->details}});
}

void Server::hysteria_versions(http::Context& ctx) {
  nlohmann::json versions = nlohmann::json::array();
  for (const auto& v : list_hysteria_versions()) {
    versions.push_back({{"version", v.version}, {"path", v.path}, {"default", v.is_default}});
  }
  http::reply(ctx, 200, {{"versions", std::move(versions)}});
}

}  // namespace quarvel
