#pragma once

#include <memory>

#include "app/config.hpp"
#include "app/keyed_locks.hpp"
#include "base/error.hpp"
#include "http/router.hpp"
#include "http/session.hpp"

namespace quarvel {

class RecordStore;
class LoginLimiter;
class Manager;
namespace http {
class HttpServer;
}

// The panel: owns the store, the HTTP engine, the session codec and the
// login limiter for the life of the process. Everything is built by
// create() and only read while serving; handlers run concurrently.
class Server {
 public:
  // Builds the whole server in start-up order; the first failing step's
  // error is returned unchanged.
  [[nodiscard]] static Result<std::unique_ptr<Server>> create(Config cfg);
  ~Server();

  // Listens on the configured address and serves until the listener fails.
  [[nodiscard]] Status run();
  [[nodiscard]] Status close();

  const Config& config() const { return cfg_; }

 private:
  explicit Server(Config cfg);
  void register_routes();

  // Handlers, one group per file.
  void handle_nav(http::Context& ctx);
  void system_status(http::Context& ctx);
  void login(http::Context& ctx);
  void logout(http::Context& ctx);
  void me(http::Context& ctx);
  http::Middleware login_gate();

  void list_configs(http::Context& ctx);
  void create_config(http::Context& ctx);
  void get_config(http::Context& ctx);
  void update_config(http::Context& ctx);
  void delete_config(http::Context& ctx);
  void config_action(http::Context& ctx);
  void config_logs(http::Context& ctx);
  void duplicate_config(http::Context& ctx);
  void list_uplink_tunnels(http::Context& ctx);
  void validate_ports(http::Context& ctx);
  void hysteria_versions(http::Context& ctx);

  Config cfg_;
  std::unique_ptr<RecordStore> store_;
  std::unique_ptr<Manager> manager_;
  // Serialises the work on one config id and on one local port.
  KeyedLocks locks_;
  http::Router router_;
  std::unique_ptr<http::SessionCodec> codec_;
  std::unique_ptr<LoginLimiter> limiter_;
  std::unique_ptr<http::HttpServer> http_;
};

}  // namespace quarvel
