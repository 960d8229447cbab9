/*
 * Builds the route table through Groups and answers requests from it. A Group carries a path
 * prefix and its layers, and handle() appends a Route whose segments come from the joined path and
 * whose layers are the group's followed by the route's own. dispatch() wraps route() inside the
 * global layers, so the globals run even for unknown paths. route() asks find() for the first
 * registered match; on a miss it tries the same path with a trailing slash added or removed, and
 * otherwise answers 404. Given a Context, find() also fills in the path parameters.
 */
#include "http/router.hpp"

#include "base/text.hpp"

namespace quarvel::http {
namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (std::string_view s : split(path, '/')) out.emplace_back(s);
  return out;
}

// Drops one slash where both sides supply it: "/api/" and "/stop" give "/api/stop", while "" and
// "/boom" give "/boom".
std::string join_paths(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() == '/' && !b.empty() && b.front() == '/')
    out.pop_back();
  out += b;
  return out;
}

}  // namespace

Router::Group Router::Group::group(std::string_view prefix,
                                   std::vector<Middleware> layers) {
  // Parent layers come first, so an outer group's layers run outside an inner group's.
  std::vector<Middleware> all = layers_;
  for (auto& l : layers) all.push_back(std::move(l));
  return Group(router_, join_paths(prefix_, prefix), std::move(all));
}

void Router::Group::handle(std::string method, std::string_view path,
                           std::vector<Middleware> layers, Handler handler,
                           Speed speed) {
  std::vector<Middleware> all = layers_;
  for (auto& l : layers) all.push_back(std::move(l));
  router_.routes_.push_back(Route{std::move(method),
                                  split_path(join_paths(prefix_, path)),
                                  std::move(all), std::move(handler), speed});
}

const Router::Route* Router::find(std::string_view method,
                                  std::string_view path, Context* ctx) const {
  if (path.empty() || path.front() != '/') return nullptr;
  std::vector<std::string_view> parts = split(path.substr(1), '/');
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    bool ok = true;
    std::size_t i = 0;
    for (; i < r.segments.size() && ok; ++i) {
      const std::string& seg = r.segments[i];
      if (!seg.empty() && seg[0] == '*') {
        i = r.segments.size();
        break;
      }
      if (i >= parts.size()) {
        ok = false;
      } else if (!seg.empty() && seg[0] == ':') {
        // A ':' segment needs a non-empty part, so "/api/configs//logs" matches no ":id" route.
        ok = !parts[i].empty();
      } else {
        ok = seg == parts[i];
      }
    }
    if (!ok) continue;
    bool catch_all = !r.segments.empty() && !r.segments.back().empty() &&
                     r.segments.back()[0] == '*';
    if (!catch_all && parts.size() != r.segments.size()) continue;
    if (catch_all && parts.size() < r.segments.size()) continue;
    // Parameters are written only after the whole match succeeds, so a route that fails partway
    // leaves the context untouched.
    if (ctx) {
      for (std::size_t k = 0; k < r.segments.size(); ++k) {
        const std::string& seg = r.segments[k];
        if (seg.empty()) continue;
        if (seg[0] == ':') {
          ctx->set_param(seg.substr(1), std::string(parts[k]));
        } else if (seg[0] == '*') {
          std::string rest;
          for (std::size_t m = k; m < parts.size(); ++m) {
            rest += '/';
            rest += parts[m];
          }
          ctx->set_param(seg.substr(1), rest);
        }
      }
    }
    return &r;
  }
  return nullptr;
}

bool Router::is_quick(std::string_view method, std::string_view path) const {
  // Requests count as quick only when every global layer was added with use_quick(); a single
  // plain use() sends every request to the pool.
  if (quick_globals_ != global_.size()) return false;
  const Route* r = find(method, path, nullptr);
  return r == nullptr || r->speed == Speed::kQuick;
}

void Router::run_chain(Context& ctx, const std::vector<Middleware>& layers,
                       std::size_t i, const std::function<void()>& last) {
  if (i == layers.size()) {
    last();
    return;
  }
  // The next callback captures this frame by reference, so a layer must call it before returning
  // and must not keep it.
  layers[i](ctx, [&] { run_chain(ctx, layers, i + 1, last); });
}

void Router::route(Context& ctx) const {
  const Request& req = ctx.request();
  if (const Route* r = find(req.method, req.path, &ctx)) {
    run_chain(ctx, r->layers, 0, [&] { r->handler(ctx); });
    return;
  }
  // "/api/configs/" misses the two-segment "/api/configs" route because its parts end in an empty
  // one. Stripping the slash finds the route and answers 301 with Location "/api/configs?x=1". The
  // probe passes no context, so no parameters are set.
  if (req.path.size() > 1) {
    std::string other = req.path;
    if (other.back() == '/') {
      other.pop_back();
    } else {
      other += '/';
    }
    if (find(req.method, other, nullptr)) {
      std::string location = other;
      if (!req.query.empty()) location += "?" + req.query;
      ctx.empty(req.method == "GET" ? 301 : 307);
      ctx.response().set_header("Location", location);
      return;
    }
  }
  ctx.response().status = 404;
  ctx.response().set_header("Content-Type", "text/plain");
  ctx.response().body = "404 page not found";
}

void Router::dispatch(Context& ctx) const {
  run_chain(ctx, global_, 0, [&] { route(ctx); });
}

}  // namespace quarvel::http
