#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "files/settings.hpp"
#include "store/client_config.hpp"

namespace quarvel {

// Where the files of an instance go besides its own directory.
struct ArtifactRoots {
  std::filesystem::path systemd_root;  // unit files
  std::filesystem::path log_root;      // Xray access and error logs
  // Prefix of the fixed Hysteria locations ("/opt/hysteria/versions",
  // "/usr/local/bin/hysteria"); "/" in the server.
  std::filesystem::path tool_root = "/";
};

// The interface names a unit line and the API accept:
// ^[a-zA-Z0-9_.-]{1,15}$.
bool is_interface_name(std::string_view s);

// Writes the files that run `config`: the client file (or SSH script, plus
// "ssh_key" when a key is set) in `instance_dir`, which must exist, the
// Xray log files in `roots.log_root` (created empty when missing, never
// truncated), and the unit "<systemd_root>/<service_name>". `settings` is
// the map after with_defaults. Every file is replaced atomically; a new file
// gets its type's mode (client 0640, script 0750, key 0600, unit 0644), an
// existing one keeps its own.
//
// Sets on `config`, as the steps reach them (they stay set on failure):
// unit_path always; config_path for a supported type; script_path for
// "ssh_openvpn_tcp"; mode "l3_uplink" for the four L3 types.
//
// Errors: "unsupported config type: <type>"; "unsafe path for unit command
// line: <path>", "invalid interface name: <name>", "invalid
// hysteria_version: <version>" (quoted) for values a unit cannot carry
// safely; rendering errors ("execute template: ...") unchanged; "write ssh
// private key: ...", "write <kind> config: ...", "write ssh script: ...",
// "write unit: ...". Refusals and rendering errors come before any file is
// touched; a write failure leaves the files of earlier steps in place.
//
// Stateless; two calls for the same instance must be serialised by the
// caller.
[[nodiscard]] Status write_artifacts(ClientConfig& config,
                                     const nlohmann::json& settings,
                                     const std::filesystem::path& instance_dir,
                                     const ArtifactRoots& roots,
                                     const BuiltinHosts& hosts);

}  // namespace quarvel
