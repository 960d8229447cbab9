#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace quarvel::http {

using Handler = std::function<void(Context&)>;
using Next = std::function<void()>;
// A layer runs before and after the rest of the chain by calling next(); a
// layer that answers and does not call next() stops the chain.
using Middleware = std::function<void(Context&, const Next&)>;

// Whether a route's whole chain is quick and never blocks (no child
// process, no PAM, no database): such routes run on the I/O thread.
enum class Speed { kMayBlock, kQuick };

// Routes by method and path. Patterns are made of literal segments,
// ":name" segments (one path segment, handed over as a parameter) and a
// final "*name" segment (the rest of the path). Built once before serving,
// then only read: dispatch() is safe from many threads.
class Router {
 public:
  class Group {
   public:
    Group group(std::string_view prefix, std::vector<Middleware> layers = {});
    void handle(std::string method, std::string_view path,
                std::vector<Middleware> layers, Handler handler,
                Speed speed = Speed::kMayBlock);
    void get(std::string_view path, Handler h, std::vector<Middleware> l = {},
             Speed speed = Speed::kMayBlock) {
      handle("GET", path, std::move(l), std::move(h), speed);
    }
    void post(std::string_view path, Handler h, std::vector<Middleware> l = {}) {
      handle("POST", path, std::move(l), std::move(h));
    }
    void put(std::string_view path, Handler h, std::vector<Middleware> l = {}) {
      handle("PUT", path, std::move(l), std::move(h));
    }
    void del(std::string_view path, Handler h, std::vector<Middleware> l = {}) {
      handle("DELETE", path, std::move(l), std::move(h));
    }

   private:
    friend class Router;
    Group(Router& r, std::string prefix, std::vector<Middleware> layers)
        : router_(r), prefix_(std::move(prefix)), layers_(std::move(layers)) {}
    Router& router_;
    std::string prefix_;
    std::vector<Middleware> layers_;
  };

  // Layers for every request, found or not, in the order added.
  void use(Middleware m) { global_.push_back(std::move(m)); }
  Group root() { return Group(*this, "", {}); }

  // Runs the global layers, then the matching route, a trailing-slash
  // redirect (301 for GET, 307 otherwise) or the plain-text 404.
  void dispatch(Context& ctx) const;

  // Whether the request may run on an I/O thread: a quick route, or no
  // route at all (a 404 or a redirect), provided every global layer is
  // quick too.
  bool is_quick(std::string_view method, std::string_view path) const;
  void use_quick(Middleware m) {
    use(std::move(m));
    quick_globals_++;
  }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    std::vector<Middleware> layers;
    Handler handler;
    Speed speed;
  };

  const Route* find(std::string_view method, std::string_view path,
                    Context* ctx) const;
  void route(Context& ctx) const;
  static void run_chain(Context& ctx, const std::vector<Middleware>& layers,
                        std::size_t i, const std::function<void()>& last);

  std::vector<Middleware> global_;
  std::size_t quick_globals_ = 0;
  std::vector<Route> routes_;
};

}  // namespace quarvel::http
