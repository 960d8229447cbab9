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
  auto bind = [this](void (Server::*h)(Context&)) {
    return [this, h](Context& ctx) { (this->*h)(ctx); };
  };

  fs::path assets = fs::path(cfg_.static_path) / "assets";
  fs::path static_root = cfg_.static_path;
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

  api.get("/system/status", bind(&Server::system_status), {auth});
  api.get("/nav", bind(&Server::handle_nav), {}, http::Speed::kQuick);
  api.post("/auth/login", bind(&Server::login), {login_gate()});
  api.post("/auth/logout", bind(&Server::logout));
  api.get("/auth/me", bind(&Server::me), {auth});
}

}  // namespace quarvel
