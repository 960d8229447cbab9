/*
 * Turns request bodies into typed create, update and port-check requests, refusing any known key
 * whose JSON type is wrong. parse_object rejects bodies that are malformed or not objects, and
 * Fields reads one key at a time, with null counted as absent. Each decoder chains its reads
 * through QUARVEL_TRY, so the first bad field ends decoding. Shared fields go through read_shared,
 * and settings objects have their integers converted to doubles.
 */
#include "app/config_request.hpp"

#include <limits>

namespace quarvel {
namespace {

// Reads one optional key of a request object with the decoder's type rules.
class Fields {
 public:
  explicit Fields(const nlohmann::json& j) : j_(j) {}

  // Null and a missing key look the same to every reader, so both leave the output at its default.
  const nlohmann::json* find(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  Status text(const char* key, std::string& out) const {
    const auto* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return fail(std::string("field ") + key + ": not a string", 400);
    out = v->get<std::string>();
    return {};
  }
  Status integer(const char* key, std::int64_t& out) const {
    const auto* v = find(key);
    if (!v) return {};
    // Only whole numbers written as such: 80.0 and 1e2 are refused.
    if (!v->is_number_integer()) {
      return fail(std::string("field ") + key + ": not an integer", 400);
    }
    // Unsigned values are bounded on their own, since get<int64_t> could wrap ones above the int64
    // range; e.g. 2147483648 is refused and 2147483647 kept.
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
        return fail(std::string("field ") + key + ": out of range", 400);
      out = std::int64_t(u);
      return {};
    }
    // On the negative side, -2147483649 is refused and -2147483648 kept.
    auto i = v->get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() ||
        i > std::numeric_limits<std::int32_t>::max())
      return fail(std::string("field ") + key + ": out of range", 400);
    out = i;
    return {};
  }
  // out is set only when the key holds a boolean, which lets update requests tell an absent flag
  // from false.
  Status boolean(const char* key, std::optional<bool>& out) const {
    const auto* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return fail(std::string("field ") + key + ": not a boolean", 400);
    out = v->get<bool>();
    return {};
  }
  Status object(const char* key, nlohmann::json& out) const;

 private:
  const nlohmann::json& j_;
};

// Settings numbers are held as floating point, like every other JSON
// number a reader of settings sees.
void numbers_to_float(nlohmann::json& j) {
  // Booleans are not numbers here, so true stays true; 443 becomes 443.0, and values inside nested
  // arrays and objects are converted too.
  if (j.is_number_integer()) {
    j = j.is_number_unsigned() ? double(j.get<std::uint64_t>())
                               : double(j.get<std::int64_t>());
  } else if (j.is_structured()) {
    for (auto& v : j) numbers_to_float(v);
  }
}

Status Fields::object(const char* key, nlohmann::json& out) const {
  const auto* v = find(key);
  if (!v) return {};
  if (!v->is_object()) return fail(std::string("field ") + key + ": not an object", 400);
  // The copy is converted, leaving the request document untouched.
  out = *v;
  numbers_to_float(out);
  return {};
}

Result<nlohmann::json> parse_object(std::string_view body) {
  // Parses without exceptions; malformed text, including trailing text after the value, comes back
  // discarded.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return fail("malformed json", 400);
  if (!j.is_object()) return fail("body is not an object", 400);
  return j;
}

// Returns the failing Status's error from the enclosing function; the do/while lets the macro
// stand as one statement after an if.
#define QUARVEL_TRY(expr)                       \
  do {                                          \
    if (auto st_ = (expr); !st_) return std::unexpected(st_.error()); \
  } while (0)

Status read_shared(const Fields& f, ConfigRequestFields& r) {
  QUARVEL_TRY(f.text("name", r.name));
  QUARVEL_TRY(f.text("local_host", r.local_host));
  QUARVEL_TRY(f.integer("local_port", r.local_port));
  QUARVEL_TRY(f.text("remote_host", r.remote_host));
  QUARVEL_TRY(f.integer("remote_port", r.remote_port));
  QUARVEL_TRY(f.text("protocol", r.protocol));
  QUARVEL_TRY(f.text("mode", r.mode));
  QUARVEL_TRY(f.text("interface_name", r.interface_name));
  QUARVEL_TRY(f.integer("mtu", r.mtu));
  QUARVEL_TRY(f.text("dns_resolver_ip", r.dns_resolver_ip));
  QUARVEL_TRY(f.boolean("dns_resolver_auto", r.dns_resolver_auto));
  QUARVEL_TRY(f.text("probe_targets", r.probe_targets));
  QUARVEL_TRY(f.object("settings", r.settings));
  // Only an empty name is refused; a name of one space passes.
  if (r.name.empty()) return fail("name is required", 400);
  return {};
}

}  // namespace

Result<CreateConfigRequest> create_request_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return fail("request is not an object", 400);
  Fields f(j);
  CreateConfigRequest r;
  std::optional<bool> enable, start;
  QUARVEL_TRY(f.text("id", r.id));
  QUARVEL_TRY(f.text("type", r.type));
  QUARVEL_TRY(read_shared(f, r));
  QUARVEL_TRY(f.boolean("enable_on_start", enable));
  QUARVEL_TRY(f.boolean("start_now", start));
  // Unset or null flags become false for a create.
  r.enable_on_start = enable.value_or(false);
  r.start_now = start.value_or(false);
  // Type is checked after every field is read, so an error in another field is reported first.
  if (r.type.empty()) return fail("type is required", 400);
  return r;
}

Result<CreateConfigRequest> decode_create_request(std::string_view body) {
  auto j = parse_object(body);
  if (!j) return std::unexpected(j.error());
  return create_request_from_json(*j);
}

Result<UpdateConfigRequest> decode_update_request(std::string_view body) {
  auto j = parse_object(body);
  if (!j) return std::unexpected(j.error());
  Fields f(*j);
  UpdateConfigRequest r;
  // Updates require a name as well, through read_shared, but read no id or type.
  QUARVEL_TRY(read_shared(f, r));
  QUARVEL_TRY(f.boolean("enable_on_start", r.enable_on_start));
  QUARVEL_TRY(f.boolean("start_now", r.start_now));
  return r;
}

Result<PortCheckRequest> decode_port_check_request(std::string_view body) {
  auto j = parse_object(body);
  if (!j) return std::unexpected(j.error());
  Fields f(*j);
  PortCheckRequest r;
  QUARVEL_TRY(f.text("local_host", r.local_host));
  QUARVEL_TRY(f.integer("local_port", r.local_port));
  QUARVEL_TRY(f.integer("remote_port", r.remote_port));
  QUARVEL_TRY(f.text("protocol", r.protocol));
  QUARVEL_TRY(f.text("exclude_id", r.exclude_id));
  return r;
}

// dns_resolver_auto is written as null when unset, so a draft keeps the unset state.
nlohmann::json to_json(const CreateConfigRequest& r) {
  return {
      {"id", r.id},
      {"name", r.name},
      {"type", r.type},
      {"local_host", r.local_host},
      {"local_port", r.local_port},
      {"remote_host", r.remote_host},
      {"remote_port", r.remote_port},
      {"protocol", r.protocol},
      {"mode", r.mode},
      {"interface_name", r.interface_name},
      {"mtu", r.mtu},
      {"dns_resolver_ip", r.dns_resolver_ip},
      {"dns_resolver_auto",
       r.dns_resolver_auto ? nlohmann::json(*r.dns_resolver_auto) : nlohmann::json()},
      {"probe_targets", r.probe_targets},
      {"settings", r.settings},
      {"enable_on_start", r.enable_on_start},
      {"start_now", r.start_now},
  };
}

}  // namespace quarvel
