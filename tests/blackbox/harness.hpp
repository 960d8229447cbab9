#pragma once

// Starts the real server binary with a private directory for every path,
// fake system programs first on PATH, and speaks HTTP to it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::test {

struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& lower_name) const;
};

// One HTTP/1.1 request on a fresh connection to 127.0.0.1:port.
HttpReply http_request(unsigned short port, const std::string& method,
                       const std::string& target, const std::string& body = "",
                       const std::map<std::string, std::string>& headers = {});

// A loopback port that was free a moment ago.
unsigned short free_port();

class ServerProcess {
 public:
  // Makes the temporary directory and the default environment (session
  // secret set, every path inside the directory, FAKE_STATE, PATH).
  ServerProcess();
  ~ServerProcess();  // stops the server, removes the directory

  std::filesystem::path dir() const { return dir_; }
  std::filesystem::path fake_state() const { return dir_ / "fakes"; }
  unsigned short port() const { return port_; }

  // Sets or removes (nullopt) one variable of the server's environment.
  void set_env(const std::string& name, std::optional<std::string> value);

  // Starts the server; true once it accepts connections. False when it
  // exits first (exit_status() then tells how).
  bool start();
  // Waits for the process to end; its exit status, or -1 when killed.
  int wait_exit();
  void stop();

  std::string stderr_text() const;
  std::string stdout_text() const;

  // Canned answers and recorded calls of a fake program.
  void fake_answer(const std::string& prog, const std::string& stdout_text,
                   int exit_code = 0);
  std::vector<std::string> fake_calls(const std::string& prog) const;

  // A session cookie ("vps-session=...") for `user`, signed with the
  // server's secret as another panel of the suite would issue it.
  std::string session_cookie(const std::string& user = "admin") const;

  // A request with the session cookie of `user` and a JSON body.
  HttpReply api(const std::string& method, const std::string& target,
                const std::string& body = "", const std::string& user = "admin") const;

  HttpReply request(const std::string& method, const std::string& target,
                    const std::string& body = "",
                    const std::map<std::string, std::string>& headers = {}) const {
    return http_request(port_, method, target, body, headers);
  }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
  unsigned short port_ = 0;
  int pid_ = -1;
  int exit_status_ = -1;
};

// The cookie pair ("vps-session=...") of a Set-Cookie header, for replay.
std::string cookie_of(const HttpReply& reply);

}  // namespace quarvel::test
