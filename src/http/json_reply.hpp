#pragma once

#include <nlohmann/json.hpp>

#include "http/message.hpp"

namespace quarvel::http {

// Compact JSON, UTF-8 left unescaped, invalid bytes replaced by U+FFFD.
inline std::string json_text(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline void reply(Context& ctx, int status, const nlohmann::json& j) {
  ctx.json(status, json_text(j));
}

}  // namespace quarvel::http
