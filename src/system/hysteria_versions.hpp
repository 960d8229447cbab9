#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

inline constexpr std::string_view kHysteriaVersionsDir =
    "/opt/hysteria/versions";
inline constexpr std::string_view kSystemHysteriaBinary =
    "/usr/local/bin/hysteria";

// One side-by-side Hysteria program, "<dir>/hysteria-<version>". In JSON
// the keys are "version", "path" and "default".
struct HysteriaVersion {
  std::string version;
  std::string path;
  bool is_default = false;

  friend bool operator==(const HysteriaVersion&,
                         const HysteriaVersion&) = default;
};

// The version the system program reports ("Version: v2.6.0" at the start of
// a line of `<binary> version`, stdout and stderr together), without the
// "v"; empty when it cannot be run or prints no such line.
std::string system_hysteria_version(
    std::string_view binary = kSystemHysteriaBinary);

// Every non-directory entry of `dir` named "hysteria-<version>", newest
// first by plain byte order of the version text. The entries equal to the
// system version are the default; when none is, the first entry is. An
// unreadable or missing directory gives an empty list. Only reads; safe
// from any thread.
std::vector<HysteriaVersion> list_hysteria_versions(
    std::string_view dir = kHysteriaVersionsDir,
    std::string_view system_binary = kSystemHysteriaBinary);

}  // namespace quarvel
