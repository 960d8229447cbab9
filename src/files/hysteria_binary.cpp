/*
 * Picks which Hysteria executable path a config runs, preferring a versioned install, then a
 * system one, then a bare name. It also checks whether a version text is restricted enough to
 * embed in file names and command lines.
 */
#include "files/hysteria_binary.hpp"

#include <system_error>

#include "files/utf8.hpp"

namespace quarvel {

std::string hysteria_binary(std::string_view version,
                            const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  // Filesystem errors land in ec and make exists() return false, so an unreadable candidate counts
  // as absent and the lookup falls through.
  std::error_code ec;
  const std::string_view v = trim_unicode(version);
  if (!v.empty()) {
    const fs::path candidate = root / "opt/hysteria/versions" /
                               ("hysteria-" + std::string(v));
    // An entry with the right name that is a directory is skipped.
    if (fs::exists(candidate, ec) && !fs::is_directory(candidate, ec)) {
      return candidate.string();
    }
  }
  const fs::path system = root / "usr/local/bin/hysteria";
  if (fs::exists(system, ec)) return system.string();
  return "hysteria";
}

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

}  // namespace

bool is_plain_version(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  // Because the first character must be a letter or digit, texts such as "-v" or ".." are refused.
  if (!is_ascii_alnum(version.front())) return false;
  for (char c : version) {
    const bool ok = is_ascii_alnum(c) || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quarvel
