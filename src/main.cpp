#include <csignal>

#include "app/config.hpp"
#include "app/server.hpp"
#include "base/log.hpp"
#include "files/templates.hpp"

int main() {
  using namespace quarvel;
  // A reader of our standard output going away (the journal restarting)
  // must not end the panel; children get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  Config cfg = default_config();
  // Parse the built-in file templates once, so a broken one stops the
  // start instead of the first create.
  (void)templates();
  auto server = Server::create(cfg);
  if (!server) {
    log_line("инициализация сервера: " + server.error().message);
    return 1;
  }
  log_line("quarvel backend запускается на " + cfg.listen_address);
  if (auto st = (*server)->run(); !st) {
    log_line("ошибка сервера: " + st.error().message);
    return 1;
  }
  (void)(*server)->close();
  return 0;
}
