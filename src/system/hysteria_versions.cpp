#include "system/hysteria_versions.hpp"

#include <algorithm>
#include <filesystem>
#include <regex>

#include "system/process.hpp"

namespace quarvel {

std::string system_hysteria_version(std::string_view binary) {
  ProcessResult r = run({std::string(binary), "version"}, Output::kCombined);
  if (!r.ok()) return "";
  static const std::regex kPattern(
      R"(^Version:\s*v?([0-9][0-9A-Za-z.\-]*))",
      std::regex::ECMAScript | std::regex::multiline);
  std::smatch m;
  if (!std::regex_search(r.output, m, kPattern)) return "";
  return m[1].str();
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
    if (it->is_directory(type_ec)) continue;
    if (!name.starts_with(kPrefix)) continue;
    list.push_back(
        {name.substr(kPrefix.size()), (fs::path(dir) / name).string(), false});
  }
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.version > b.version; });

  std::string system = system_hysteria_version(system_binary);
  bool marked = false;
  for (auto& v : list) {
    if (!system.empty() && v.version == system) {
      v.is_default = true;
      marked = true;
    }
  }
  if (!marked && !list.empty()) list.front().is_default = true;
  return list;
}

}  // namespace quarvel
