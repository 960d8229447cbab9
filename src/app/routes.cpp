/*
 * Registers every route: static files for GET and HEAD, then the /api group, where each handler is
 * a member function bound to this server with its own list of layers. Most API routes require a
 * session; the internal tunnel list is loopback only, login goes through the login gate, and nav
 * and logout take no layer.
 */
#include <filesystem>

#include "app/server.hpp"
#include "http/layers.hpp"
#include "http/static_files.hpp"

namespace quarvel {

// The whole HTTP surface on one screen.
void Server::register_routes() {
  namespace fs = std::filesystem;
  using http::Context;
  auto root = router_.root();
  // Wraps a member-function pointer in a callable that captures this, so every handler runs on
  // this Server object.
  auto bind = [this](void (Server::*h)(Context&)) {
    return [this, h](Context& ctx) { (this->*h)(ctx); };
  };

  fs::path assets = fs::path(cfg_.static_path) / "assets";
  fs::path static_root = cfg_.static_path;
  // HEAD is registered separately with the same handlers as GET.
  for (const char* method : {"GET", "HEAD"}) {
    root.handle(method, "/assets/*filepath", {}, [assets](Context& ctx) {
      http::serve_file(ctx, assets, ctx.param("filepath"));
    });
    root.handle(method, "/", {}, [static_root](Context& ctx) {
      http::serve_file(ctx, static_root, "index.html");
    });
  }

  auto api = root.group("/api");
  auto auth = http::auth_required();

  // list_uplink_tunnels is reachable twice: here for loopback callers without a session, and again
  // below under auth.
  api.get("/internal/l3-tunnels", bind(&Server::list_uplink_tunnels),
          {http::loopback_only()});
  api.get("/system/status", bind(&Server::system_status), {auth});
  api.get("/nav", bind(&Server::handle_nav), {}, http::Speed::kQuick);
  api.post("/auth/login", bind(&Server::login), {login_gate()});
  api.post("/auth/logout", bind(&Server::logout));
  api.get("/auth/me", bind(&Server::me), {auth});
  api.get("/configs", bind(&Server::list_configs), {auth});
  api.post("/configs", bind(&Server::create_config), {auth});
  api.get("/configs/:id", bind(&Server::get_config), {auth});
  api.put("/configs/:id", bind(&Server::update_config), {auth});
  api.del("/configs/:id", bind(&Server::delete_config), {auth});
  api.post("/configs/:id/actions", bind(&Server::config_action), {auth});
  api.get("/configs/:id/logs", bind(&Server::config_logs), {auth});
  api.get("/configs/:id/duplicate", bind(&Server::duplicate_config), {auth});
  api.get("/uplink-tunnels", bind(&Server::list_uplink_tunnels), {auth});
  api.post("/ports/validate", bind(&Server::validate_ports), {auth});
  api.get("/hysteria/versions", bind(&Server::hysteria_versions), {auth});
}

}  // namespace quarvel
