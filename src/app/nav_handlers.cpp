/*
 * Two read-only handlers: the navigation reply gathers the configured panel URLs and this
 * machine's host name, and the status reply reports the systemd state of the panel's own unit.
 */
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/server.hpp"
#include "http/json_reply.hpp"
#include "system/systemd.hpp"

namespace quarvel {
namespace {
std::string host_name() {
  char buf[256] = {};
  // At most 255 bytes go into the zeroed buffer, so the name stays terminated; on failure the
  // hostname is an empty string.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}
}  // namespace

void Server::handle_nav(http::Context& ctx) {
  nlohmann::json body = {
      {"main_admin_url", cfg_.main_admin_url},
      {"orvanel_url", cfg_.orvanel_url},
      {"quarvel_url", cfg_.quarvel_url},
      {"stelvar_url", cfg_.stelvar_url},
      {"server_admin_url", cfg_.server_admin_url},
      {"hostname", host_name()},
  };
  http::reply(ctx, 200, body);
}

void Server::system_status(http::Context& ctx) {
  constexpr const char* kUnit = "quarvel.service";
  http::reply(ctx, 200, {{"service", kUnit}, {"status", service_status(kUnit)}});
}

}  // namespace quarvel
