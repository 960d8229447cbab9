#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "http/router.hpp"

namespace quarvel::http {

// Bounds against slow or hostile clients. The body limit leaves room for a
// multi-megabyte import file; cookies are at most 4 KiB, so 16 KiB of
// headers is plenty.
struct ServerLimits {
  std::size_t header_bytes = 16 * 1024;
  std::size_t body_bytes = 32 * 1024 * 1024;
  // Time to receive one whole request, and to wait for the next one on a
  // kept-alive connection.
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds idle_timeout{75};
  std::chrono::seconds write_timeout{60};
  std::size_t max_workers = 1024;
  int io_threads = 2;
};

// The HTTP/1.1 server. I/O runs on `io_threads` threads; every request's
// handler chain runs on a worker pool thread, so handlers may block. The
// router must outlive the server.
class HttpServer {
 public:
  explicit HttpServer(const Router& router, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port", "[v6]:port" or ":port" (every address).
  [[nodiscard]] Status listen(std::string_view address);
  unsigned short port() const;

  // Serves until stop(); fails when accepting fails for good.
  [[nodiscard]] Status run();
  void stop();

  struct Impl;  // opaque: keeps the transport out of this header

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarvel::http
