/*
 * Runs the server binary as a child process for black-box tests and talks to it over raw HTTP/1.1
 * on loopback. The ServerProcess constructor builds a private temporary tree, a filtered copy of
 * the environment and stub client programs. start() spawns the server with that environment and
 * polls until the port accepts a connection or the child exits. Tests then send requests through
 * http_request, api or request, prepare canned fake-program answers, and read the logs and the
 * recorded calls from files in that tree. The destructor stops the child and deletes the tree.
 */
#include "blackbox/harness.hpp"

#include "http/session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quarvel::test {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives -1 when nothing listens on the port; start() polls with this to tell when the server is
// up.
int connect_loopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string HttpReply::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

HttpReply http_request(unsigned short port, const std::string& method,
                       const std::string& target, const std::string& body,
                       const std::map<std::string, std::string>& headers) {
  int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("connect to server failed");
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Connection: close makes the server end the stream after one reply, so the recv loop below can
  // read until EOF without parsing the length first.
  req += "Connection: close\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // An empty POST or PUT still gets "Content-Length: 0", so the server does not wait for a body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  std::size_t off = 0;
  while (off < req.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test process.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += std::size_t(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, std::size_t(n));
  }
  ::close(fd);

  HttpReply reply;
  auto head_end = raw.find("\r\n\r\n");
  // A reply without a blank line after the head yields status 0, no headers and an empty body.
  if (head_end == std::string::npos) return reply;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // The status code sits at bytes 9 to 11: in "HTTP/1.1 404 Not Found" those are "404".
  if (line.size() >= 12) reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline keeps the '\r' of each CRLF, so it is dropped before splitting on the first colon.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace(lower(line.substr(0, colon)), value);
  }
  reply.body = raw.substr(head_end + 4);
  // A HEAD reply announces the length of a body it does not send, so its length is not applied.
  // Otherwise any bytes past Content-Length are cut off.
  if (method != "HEAD") {
    std::string len = reply.header("content-length");
    if (!len.empty() && reply.body.size() > std::stoul(len)) {
      reply.body.resize(std::stoul(len));
    }
  }
  return reply;
}

// Binding to port 0 lets the kernel pick an unused port. Closing the socket frees it again, so the
// server can take it a moment later.
unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ServerProcess::ServerProcess() {
  char tmpl[] = "/tmp/quarvel-blackbox-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl and returns that buffer, which is copied into dir_.
  dir_ = ::mkdtemp(tmpl);
  for (const char* sub : {"static/assets", "fakes"}) fs::create_directories(dir_ / sub);
  port_ = free_port();
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    std::string name = kv.substr(0, eq);
    // The server under test sees only the variables a test sets.
    if (name.starts_with("QUARVEL_") || name.starts_with("VPS_") ||
        name.starts_with("ALLOW_") || name.ends_with("_URL") ||
        name.starts_with("GTEST_")) {
      continue;
    }
    env_[name] = kv.substr(eq + 1);
  }
  std::string src = QUARVEL_SOURCE_ROOT;
  // Client programs that count as installed, so no installer ever runs.
  fs::path tools = dir_ / "toolbin";
  fs::create_directories(tools);
  // These stubs succeed with no output. sing-box prints a fixed version line instead.
  for (const char* name : {"hysteria", "xray", "stunnel4"}) {
    std::ofstream(tools / name) << "#!/bin/sh\nexit 0\n";
  }
  std::ofstream(tools / "sing-box") << "#!/bin/sh\necho 'sing-box version 1.13.14'\n";
  for (const auto& e : fs::directory_iterator(tools)) {
    // Owner rwx plus group r-x, so PATH lookups can execute the stubs.
    fs::permissions(e.path(), fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec);
  }
  // toolbin comes first, then the repository's fake programs, so both shadow any real program of
  // the same name in the inherited PATH.
  env_["PATH"] = tools.string() + ":" + src + "/tests/fakes/bin:" + env_["PATH"];
  env_["FAKE_STATE"] = fake_state();
  env_["VPS_SESSION_SECRET"] = "blackbox-secret";
  env_["QUARVEL_LISTEN"] = "127.0.0.1:" + std::to_string(port_);
  // The db directory is not created here; the server makes it itself, and startup tests rely on
  // its absence.
  env_["QUARVEL_DB"] = dir_ / "db/quarvel.db";
  env_["QUARVEL_STATIC"] = dir_ / "static";
  env_["QUARVEL_INSTANCES"] = dir_ / "instances";
  env_["QUARVEL_SYSTEMD"] = dir_ / "systemd";
  env_["QUARVEL_LOGS"] = dir_ / "logs";
  env_["QUARVEL_BOOTSTRAP_CONFIGS"] = dir_ / "bootstrap-configs.json";
}

ServerProcess::~ServerProcess() {
  stop();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing inside a destructor.
  fs::remove_all(dir_, ec);
}

void ServerProcess::set_env(const std::string& name,
                            std::optional<std::string> value) {
  // env_ is copied only at start(), so changes affect the next start and not a running server.
  if (value) {
    env_[name] = *value;
  } else {
    env_.erase(name);
  }
}

bool ServerProcess::start() {
  // The server runs through isolate.sh inside a new mount namespace made by unshare.
  std::vector<std::string> args = {
      "unshare", "--mount", "--",
      std::string(QUARVEL_SOURCE_ROOT) + "/tests/blackbox/isolate.sh",
      QUARVEL_SERVER_BINARY};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  // env_strings must stay alive until posix_spawnp returns, because envp points into their
  // buffers.
  for (auto& [k, v] : env_) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin is /dev/null; stdout and stderr go to log files that each start truncates.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string out = dir_ / "stdout.log", err = dir_ / "stderr.log";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn server: " + std::string(strerror(rc)));
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A child that has already exited is reaped here, so a server that fails at startup returns
    // false at once, with exit_status_ saved for wait_exit, instead of waiting out the 30 seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
      return false;
    }
    int fd = connect_loopback(port_);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After 30 seconds with no listener, the child is sent SIGTERM and reaped.
  stop();
  return false;
}

int ServerProcess::wait_exit() {
  // When start() has already reaped the child, or it never ran, this returns the stored status
  // without blocking.
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  return exit_status_;
}

void ServerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ServerProcess::stderr_text() const { return read_file(dir_ / "stderr.log"); }
std::string ServerProcess::stdout_text() const { return read_file(dir_ / "stdout.log"); }

void ServerProcess::fake_answer(const std::string& prog, const std::string& text,
                                int exit_code) {
  // Writes <prog>.stdout and <prog>.exit under FAKE_STATE, the same file names FakeEnv uses for
  // canned answers.
  std::ofstream(fake_state() / (prog + ".stdout")) << text;
  std::ofstream(fake_state() / (prog + ".exit")) << exit_code;
}

std::vector<std::string> ServerProcess::fake_calls(const std::string& prog) const {
  std::vector<std::string> calls;
  std::ifstream in(fake_state() / (prog + ".calls"));
  // Returns one entry per line of <prog>.calls. If the program never ran and the file is absent,
  // the result is empty.
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

std::string ServerProcess::session_cookie(const std::string& user) const {
  // Signs with the secret the server will receive. If a test removed VPS_SESSION_SECRET, an empty
  // secret is used.
  http::SessionCodec codec(env_.count("VPS_SESSION_SECRET") ? env_.at("VPS_SESSION_SECRET")
                                                            : "");
  auto value = codec.encode({{"username", user}}, std::chrono::system_clock::now());
  return codec.cookie_name() + "=" + value.value();
}

HttpReply ServerProcess::api(const std::string& method, const std::string& target,
                             const std::string& body, const std::string& user) const {
  return http_request(port_, method, target, body,
                      {{"Cookie", session_cookie(user)},
                       {"Content-Type", "application/json"}});
}

std::string cookie_of(const HttpReply& reply) {
  std::string sc = reply.header("set-cookie");
  // Keeps only the name=value part before the first ';'. Without a Set-Cookie header the result is
  // empty.
  return sc.substr(0, sc.find(';'));
}

}  // namespace quarvel::test
