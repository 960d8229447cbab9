/*
 * Finds side-by-side Hysteria programs in a directory and marks which one matches the version the
 * system program reports. system_hysteria_version runs `<binary> version` and scans its combined
 * output with find_version. list_hysteria_versions collects the non-directory entries named
 * "hysteria-…", sorts them by version text, and uses that scan to choose the default.
 */
#include "system/hysteria_versions.hpp"

#include <algorithm>
#include <filesystem>

#include "system/process.hpp"

namespace quarvel {

namespace {

// The first match of "(?m)^Version:\s*v?([0-9][0-9A-Za-z.\-]*)", group 1.
// By hand: no backtracking is needed, lines start only after "\n", and
// std::regex trips g++ 12 warnings in sanitizer builds.
std::string find_version(std::string_view text) {
  auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_version_char = [&](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '.' || c == '-';
  };
  constexpr std::string_view kKey = "Version:";
  // Each pass tests the line that starts at `line`. Because `rest` runs to the end of the text,
  // the blank skip can cross line ends, so "Version:\n2.7.0" yields "2.7.0".
  for (std::size_t line = 0;;) {
    std::string_view rest = text.substr(line);
    if (rest.starts_with(kKey)) {
      std::size_t i = kKey.size();
      while (i < rest.size() && is_blank(rest[i])) ++i;
      if (i < rest.size() && rest[i] == 'v') ++i;
      // A key followed by no digit is not a match; the scan moves on to the next line, so
      // "Version: v\nVersion: 4.1" yields "4.1".
      if (i < rest.size() && is_digit(rest[i])) {
        std::size_t end = i + 1;
        while (end < rest.size() && is_version_char(rest[end])) ++end;
        return std::string(rest.substr(i, end - i));
      }
    }
    std::size_t newline = text.find('\n', line);
    if (newline == std::string_view::npos) return "";
    line = newline + 1;
  }
}

}  // namespace

std::string system_hysteria_version(std::string_view binary) {
  ProcessResult r = run({std::string(binary), "version"}, Output::kCombined);
  if (!r.ok()) return "";
  return find_version(r.output);
}

std::vector<HysteriaVersion> list_hysteria_versions(
    std::string_view dir, std::string_view system_binary) {
  namespace fs = std::filesystem;
  constexpr std::string_view kPrefix = "hysteria-";
  std::vector<HysteriaVersion> list;
  std::error_code ec;
  fs::directory_iterator it(fs::path(dir), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A symlink to a directory counts as a directory, as stat sees it.
    std::error_code type_ec;
    // Entries whose type cannot be read are not skipped here, because type_ec is not checked.
    if (it->is_directory(type_ec)) continue;
    if (!name.starts_with(kPrefix)) continue;
    list.push_back(
        {name.substr(kPrefix.size()), (fs::path(dir) / name).string(), false});
  }
  // Compares the text in descending order, not numerically: "2.6.0" comes before "2.10.0" because
  // '6' > '1'.
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.version > b.version; });

  std::string system = system_hysteria_version(system_binary);
  bool marked = false;
  for (auto& v : list) {
    // Every entry equal to the system version is marked, so duplicates would all be marked. An
    // empty system version marks nothing.
    if (!system.empty() && v.version == system) {
      v.is_default = true;
      marked = true;
    }
  }
  // With no match, the first entry in text order becomes the default.
  if (!marked && !list.empty()) list.front().is_default = true;
  return list;
}

}  // namespace quarvel
