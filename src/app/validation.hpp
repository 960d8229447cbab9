#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace quarvel {

// Types that are L3 uplinks by type alone for the request checks
// ("tuic_l3" counts only through its mode here).
bool is_l3_request(std::string_view type, std::string_view mode);

// The field rules; errors carry status 400 and the user's message.
[[nodiscard]] Status validate_config_request(std::string_view type, std::string_view mode,
                                             std::int64_t local_port,
                                             std::int64_t remote_port,
                                             std::string_view interface_name,
                                             std::int64_t mtu,
                                             std::string_view dns_resolver_ip);

// The required settings of the type's family (none for types without a
// check). `settings` may be null.
[[nodiscard]] Status validate_required_settings(std::string_view type,
                                                const nlohmann::json& settings);

// Both port ranges, as the port check endpoint applies them.
[[nodiscard]] Status validate_ports(std::int64_t local_port, std::int64_t remote_port);

}  // namespace quarvel
