#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/config_request.hpp"
#include "base/error.hpp"
#include "files/settings.hpp"
#include "store/client_config.hpp"
#include "system/tool_installer.hpp"

namespace quarvel {

struct Paths {
  std::string instances_root;
  std::string systemd_root;
  std::string log_root;
};

// Turns requests into instances on the machine: directory, files, unit,
// daemon-reload, enable and start. It never touches the store and keeps no
// state; callers serialise work on one config (see KeyedLocks).
class Manager {
 public:
  Manager(Paths paths, InstallerSettings installers, BuiltinHosts hosts);

  const Paths& paths() const { return paths_; }
  const BuiltinHosts& hosts() const { return hosts_; }

  // Creates the roots and installs the L3 cleanup script.
  [[nodiscard]] Status prepare() const;

  // A new record; on failure whatever was made so far stays on disk.
  [[nodiscard]] Result<ClientConfig> create_config(std::string_view user,
                                                   const CreateConfigRequest& req) const;
  // The changed record; on failure the files written so far stay.
  [[nodiscard]] Result<ClientConfig> update_config(ClientConfig stored,
                                                   const UpdateConfigRequest& req) const;
  // Runs every step; only the directory removal's failure is reported.
  [[nodiscard]] Status remove_config(const ClientConfig& config) const;
  [[nodiscard]] Result<CreateConfigRequest> duplicate_request(const ClientConfig& config) const;

  std::filesystem::path instance_dir(std::string_view id) const;

 private:
  Paths paths_;
  ToolInstaller installer_;
  BuiltinHosts hosts_;
};

// 1 to 64 characters from ASCII letters, digits, "-" and "_".
bool is_valid_config_id(std::string_view id);
// A random version 4 UUID in its canonical lower-case form.
std::string new_uuid_v4();

}  // namespace quarvel
