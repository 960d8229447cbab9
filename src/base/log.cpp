/*
 * Builds the local-time prefix "YYYY/MM/DD HH:MM:SS" and writes prefixed lines to standard error,
 * adding a final newline when the message lacks one.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <ctime>

namespace quarvel {

std::string log_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buf, n);
}

void log_line(std::string_view message) {
  std::string line = log_timestamp();
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  // write(2) may accept fewer bytes than asked, so the loop resumes from the unsent part; a zero
  // or failed write drops the rest without reporting it.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace quarvel
