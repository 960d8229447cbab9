/*
 * create builds the server in a fixed order (store, manager with prepared roots, global layers,
 * session codec, limiter, routes) and returns on the first failure. run then starts the HTTP
 * engine on the finished router, and close closes the store if one was opened.
 */
#include "app/server.hpp"

#include "app/login_limiter.hpp"
#include "app/manager.hpp"
#include "http/layers.hpp"
#include "http/server.hpp"
#include "store/record_store.hpp"

namespace quarvel {

Server::Server(Config cfg) : cfg_(std::move(cfg)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::create(Config cfg) {
  // The constructor is private, so plain new is used instead of make_unique.
  std::unique_ptr<Server> s(new Server(std::move(cfg)));

  auto store = RecordStore::open(s->cfg_.db_path);
  if (!store) return std::unexpected(store.error());
  s->store_ = std::move(*store);

  const Config& c = s->cfg_;
  s->manager_ = std::make_unique<Manager>(
      Paths{c.instances_root, c.systemd_root, c.log_root},
      InstallerSettings::from_env(), builtin_hosts_from_env());
  if (auto st = s->manager_->prepare(); !st) return std::unexpected(st.error());

  // The access log and recovery come first so they see every request,
  // found or not; the session layer follows, ahead of all routes.
  s->router_.use_quick(http::access_log());
  s->router_.use_quick(http::recovery());
  s->codec_ = std::make_unique<http::SessionCodec>(s->cfg_.session_secret);
  s->router_.use_quick(http::session_layer(*s->codec_));

  s->limiter_ = std::make_unique<LoginLimiter>();
  s->register_routes();
  return s;
}

Status Server::run() {
  http_ = std::make_unique<http::HttpServer>(router_);
  // A listen failure is returned without entering the serving loop.
  if (auto st = http_->listen(cfg_.listen_address); !st) return st;
  return http_->run();
}

Status Server::close() {
  if (store_) return store_->close();
  return {};
}

}  // namespace quarvel
