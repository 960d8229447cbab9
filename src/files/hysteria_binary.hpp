#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quarvel {

// The Hysteria program for a config: "<root>/opt/hysteria/versions/
// hysteria-<version>" when `version` (trimmed) names an installed file
// there, else "<root>/usr/local/bin/hysteria" when that exists, else the
// bare name "hysteria" for systemd to find. `root` is "/" in the server;
// tests point it at a scratch tree.
std::string hysteria_binary(std::string_view version,
                            const std::filesystem::path& root = "/");

// A version text safe to put into a file name and a unit command line:
// 1 to 64 characters from letters, digits, ".", "_", "+", "-", starting with
// a letter or digit ("2.6.0", "v2.5.1-rc1"). No "/", blanks, "%" or quotes.
bool is_plain_version(std::string_view version);

}  // namespace quarvel
