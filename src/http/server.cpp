/*
 * Accepts TCP connections and serves HTTP/1.1 on them with Beast. Each parsed message becomes a
 * Request, the Router runs on it, and the Response is converted back. A Connection lives on its
 * own strand and keeps itself alive through shared_ptr captures. read() arms a fresh parser and a
 * timeout; on_read() either answers a protocol error and closes, or routes the request; write()
 * sends the answer and loops back to read() on keep-alive. Requests the router calls quick are
 * answered on the I/O thread, while the rest run in the WorkerPool and return to the strand to
 * write. Impl holds the state every connection shares.
 */
#include "http/server.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "http/url.hpp"
#include "http/worker_pool.hpp"

namespace quarvel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// A dual-stack listener reports IPv4 peers as v4-mapped IPv6 addresses. These are turned back into
// dotted IPv4, so peer_ip reads the same whichever socket accepted.
std::string peer_ip_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6())
        .to_string();
  }
  return addr.to_string();
}

Request to_request(bhttp::request<bhttp::string_body>&& in,
                   const tcp::endpoint& peer) {
  Request req;
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  std::string_view target = in.target();
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  // When the path cannot be decoded, the raw text is kept and the request is not rejected.
  req.path = decode_path(raw_path).value_or(std::string(raw_path));
  for (const auto& field : in) {
    req.headers.emplace(std::string(field.name_string()),
                        std::string(field.value()));
  }
  req.body = std::move(in.body());
  req.peer_ip = peer_ip_text(peer);
  req.peer_port = peer.port();
  return req;
}

using BeastResponse = bhttp::response<bhttp::string_body>;

std::shared_ptr<BeastResponse> to_beast(Response&& res, unsigned version,
                                        bool keep_alive) {
  auto out = std::make_shared<BeastResponse>();
  out->version(version);
  out->result(static_cast<unsigned>(res.status));
  for (auto& [k, v] : res.headers) out->insert(k, v);
  out->keep_alive(keep_alive);
  // For a HEAD answer, Content-Length still announces the size of the body that would have been
  // sent, while the Beast body stays empty.
  if (res.omit_body) {
    out->content_length(res.body.size());
  } else {
    out->body() = std::move(res.body);
    out->prepare_payload();
  }
  return out;
}

std::shared_ptr<BeastResponse> plain_answer(bhttp::status status,
                                            std::string_view text) {
  // 11 means HTTP/1.1. These answers always close the connection, and callers pass keep_alive
  // false to write().
  auto out = std::make_shared<BeastResponse>(status, 11);
  out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  out->set(bhttp::field::connection, "close");
  out->keep_alive(false);
  out->body() = std::string(text);
  out->prepare_payload();
  return out;
}

}  // namespace

struct HttpServer::Impl {
  // The io_context is told how many threads will run it.
  Impl(const Router& r, ServerLimits l)
      : router(r), limits(l), ioc(l.io_threads), acceptor(ioc),
        pool(l.max_workers) {}

  const Router& router;
  ServerLimits limits;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  WorkerPool pool;
  std::atomic<bool> stopped{false};

  void accept();
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket&& socket, HttpServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
  }

  void start() {
    asio::dispatch(stream_.get_executor(),
                   [self = shared_from_this()] { self->read(true); });
  }

 private:
  void read(bool first) {
    // A Beast request parser handles only one message, so a new one is built for each request on
    // the connection, with its limits set before reading starts.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.header_bytes));
    parser_->body_limit(server_.limits.body_bytes);
    // A kept-alive connection may sit idle longer than a request may take
    // to arrive; both are bounded.
    stream_.expires_after(first ? server_.limits.read_timeout
                                : server_.limits.idle_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec,
                                                  std::size_t) {
                        self->on_read(ec);
                      });
  }

  void on_read(beast::error_code ec) {
    // These errors mean the peer left, went idle or the socket was closed, so nobody is left to
    // answer.
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof) {
      return close();
    }
    // Over-limit and malformed requests get a plain-text answer, and write() then closes because
    // keep_alive is false.
    if (ec == bhttp::error::body_limit) {
      return write(plain_answer(bhttp::status::payload_too_large,
                                "413 request body too large"), false);
    }
    if (ec == bhttp::error::header_limit) {
      return write(plain_answer(bhttp::status::request_header_fields_too_large,
                                "431 request header fields too large"), false);
    }
    if (ec) {
      return write(plain_answer(bhttp::status::bad_request, "400 bad request"),
                   false);
    }
    auto msg = parser_->release();
    unsigned version = msg.version();
    bool keep_alive = msg.keep_alive();
    Request req = to_request(std::move(msg), peer_);
    // Handler time is not bounded by the read timeout; write() sets its own deadline.
    stream_.expires_never();
    // Quick routes answer on the I/O thread; everything else may block and
    // goes to the worker pool.
    if (server_.router.is_quick(req.method, req.path)) {
      write(respond(std::move(req), version, keep_alive), keep_alive);
      return;
    }
    // The lambda holds self, so the connection stays alive while the worker runs. The finished
    // response is dispatched back to the connection's strand, so the stream is used from that
    // strand only.
    server_.pool.post([self = shared_from_this(), req = std::move(req), version,
                       keep_alive]() mutable {
      auto out = self->respond(std::move(req), version, keep_alive);
      asio::dispatch(self->stream_.get_executor(),
                     [self, out, keep_alive] { self->write(out, keep_alive); });
    });
  }

  std::shared_ptr<BeastResponse> respond(Request&& req, unsigned version,
                                         bool keep_alive) {
    // Exceptions that escape the router and its layers become an empty-bodied 500 that closes the
    // connection, instead of unwinding into the pool or the I/O loop.
    try {
      Context ctx(std::move(req));
      server_.router.dispatch(ctx);
      return to_beast(std::move(ctx.response()), version, keep_alive);
    } catch (const std::exception& e) {
      log_line(std::string("http: request failed: ") + e.what());
      return plain_answer(bhttp::status::internal_server_error, "");
    }
  }

  void write(std::shared_ptr<BeastResponse> res, bool keep_alive) {
    stream_.expires_after(server_.limits.write_timeout);
    // res is captured by the completion handler, so the response outlives the asynchronous write.
    bhttp::async_write(stream_, *res,
                       [self = shared_from_this(), res, keep_alive](
                           beast::error_code ec, std::size_t) {
                         // After a successful keep-alive write, the next read uses the idle
                         // timeout instead of the read timeout.
                         if (ec || !keep_alive) return self->close();
                         self->read(false);
                       });
  }

  void close() {
    beast::error_code ec;
    // Errors are ignored because the peer may already have closed the socket.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  tcp::endpoint peer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(
      asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (stopped) return;
        if (ec) {
          // Running out of descriptors is passing; log and keep accepting.
          log_line("http: accept: " + ec.message());
          // Retrying after 50 ms, not at once, keeps the loop from spinning while an error such as
          // descriptor exhaustion lasts.
          auto timer = std::make_shared<asio::steady_timer>(
              ioc, std::chrono::milliseconds(50));
          timer->async_wait([this, timer](beast::error_code) { accept(); });
          return;
        }
        std::make_shared<Connection>(std::move(socket), *this)->start();
        accept();
      });
}

HttpServer::HttpServer(const Router& router, ServerLimits limits)
    : impl_(std::make_unique<Impl>(router, limits)) {}

HttpServer::~HttpServer() { stop(); }

Status HttpServer::listen(std::string_view address) {
  // The last colon separates host from port. "[::1]:8080" yields host "::1" once the brackets are
  // removed, and ":8080" yields an empty host.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return fail("listen tcp " + std::string(address) + ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  beast::error_code ec;
  tcp::endpoint endpoint;
  // An empty host binds the IPv6 wildcard with v6_only off, so one socket accepts both IPv4 and
  // IPv6 peers.
  if (host.empty()) {
    unsigned long p = 0;
    try {
      p = std::stoul(port);
    } catch (...) {
      return fail("listen tcp " + std::string(address) + ": invalid port");
    }
    if (p > 65535) return fail("listen tcp " + std::string(address) + ": invalid port");
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver resolver(impl_->ioc);
    // numeric_service makes a non-numeric port an error instead of a service-name lookup.
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return fail("listen tcp " + std::string(address) + ": " +
                  (ec ? ec.message() : "no address"));
    }
    endpoint = results.begin()->endpoint();
  }
  auto& acc = impl_->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  // reuse_address lets a restarted server bind the port while old connections are still in
  // TIME_WAIT.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // The acceptor is closed on any failure, so a later run() reports that the server is not
    // listening.
    beast::error_code ignored;
    acc.close(ignored);
    return fail("listen tcp " + std::string(address) + ": " + ec.message());
  }
  return {};
}

// After listening on port 0, this gives the port that was chosen; errors are discarded.
unsigned short HttpServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

Status HttpServer::run() {
  if (!impl_->acceptor.is_open()) return fail("server is not listening");
  impl_->accept();
  std::vector<std::thread> threads;
  // The calling thread counts as one of io_threads. With the default of 2, one extra thread
  // starts; with 1 or less, only the caller runs the loop.
  for (int i = 1; i < impl_->limits.io_threads; ++i) {
    threads.emplace_back([this] { impl_->ioc.run(); });
  }
  impl_->ioc.run();
  for (auto& t : threads) t.join();
  return {};
}

void HttpServer::stop() {
  // exchange makes stop() act only once, whether called directly or from the destructor. Setting
  // stopped also makes a pending accept handler return without accepting again.
  if (impl_->stopped.exchange(true)) return;
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->ioc.stop();
}

}  // namespace quarvel::http
