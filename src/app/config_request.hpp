#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace quarvel {

// The fields a create and an update request share.
struct ConfigRequestFields {
  std::string name;
  std::string local_host;
  std::int64_t local_port = 0;
  std::string remote_host;
  std::int64_t remote_port = 0;
  std::string protocol;
  std::string mode;
  std::string interface_name;
  std::int64_t mtu = 0;
  std::string dns_resolver_ip;
  std::optional<bool> dns_resolver_auto;
  std::string probe_targets;
  nlohmann::json settings;  // an object, or null when absent
};

// A new client config as the API, import, bootstrap and sync hand it over.
struct CreateConfigRequest : ConfigRequestFields {
  std::string id;  // empty: a new id is made
  std::string type;
  bool enable_on_start = false;
  bool start_now = false;
};

// A change to a stored config: no id (it comes from the path) and no type
// (a config keeps its type). Absent flags mean "keep".
struct UpdateConfigRequest : ConfigRequestFields {
  std::optional<bool> enable_on_start;
  std::optional<bool> start_now;
};

// The body of the port check: nothing required.
struct PortCheckRequest {
  std::string local_host;
  std::int64_t local_port = 0;
  std::int64_t remote_port = 0;
  std::string protocol;
  std::string exclude_id;
};

// Decode a JSON body strictly: every known key must hold its JSON type (or
// null, which counts as absent), integers must be whole numbers within 32
// bits, "name" (and "type" for creates) must not be empty. Unknown keys are
// ignored. Settings numbers become floating point, as every reader of
// settings expects. The error is the cause, for logs; callers answer 400
// "Неверные параметры".
[[nodiscard]] Result<CreateConfigRequest> decode_create_request(std::string_view body);
[[nodiscard]] Result<UpdateConfigRequest> decode_update_request(std::string_view body);
[[nodiscard]] Result<PortCheckRequest> decode_port_check_request(std::string_view body);

// The draft form: every key present, "dns_resolver_auto" true/false/null.
nlohmann::json to_json(const CreateConfigRequest& r);

// Field checks shared by the decoders and import: `j` must be an object.
[[nodiscard]] Result<CreateConfigRequest> create_request_from_json(const nlohmann::json& j);

}  // namespace quarvel
