#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quarvel {

inline constexpr std::string_view kSingBoxVersion = "1.13.14";

// Where the client programs come from. Installers are only run when their
// expected SHA-256 is configured and matches what was downloaded.
struct InstallerSettings {
  std::string hysteria_installer_url = "https://get.hy2.sh/";
  std::string hysteria_installer_sha256;
  std::string xray_installer_url =
      "https://github.com/XTLS/Xray-install/raw/main/install-release.sh";
  std::string xray_installer_sha256;
  // "{version}" and "{arch}" (amd64, arm64) are replaced in this pattern.
  std::string sing_box_archive_url =
      "https://github.com/SagerNet/sing-box/releases/download/v{version}/"
      "sing-box-{version}-linux-{arch}.tar.gz";
  std::string sing_box_archive_sha256_amd64;
  std::string sing_box_archive_sha256_arm64;
  // PEM CA bundle trusted for downloads instead of the system store.
  std::string ca_file;
  std::string sing_box_path = "/usr/local/bin/sing-box";
  long download_timeout_seconds = 600;

  // The defaults above, overridden by the non-empty variables
  // QUARVEL_HYSTERIA_INSTALLER_URL, QUARVEL_HYSTERIA_INSTALLER_SHA256,
  // QUARVEL_XRAY_INSTALLER_URL, QUARVEL_XRAY_INSTALLER_SHA256,
  // QUARVEL_SING_BOX_ARCHIVE_URL, QUARVEL_SING_BOX_ARCHIVE_SHA256_AMD64,
  // QUARVEL_SING_BOX_ARCHIVE_SHA256_ARM64 and QUARVEL_INSTALLER_CA_FILE.
  static InstallerSettings from_env();
};

// Makes sure the client program of a config type is present, installing
// it when it is not. Holds only its settings; any number of threads may
// call at once, and two calls that both find a tool missing both install.
// Programs are looked up on the server's PATH.
class ToolInstaller {
 public:
  explicit ToolInstaller(InstallerSettings settings);

  // Runs the one installer the type needs when its presence test fails:
  // "hysteria"/"hysteria_l3" need `hysteria` on PATH; "xray_openvpn_tcp"/
  // "trojan_port_forward" need `xray`; "stunnel" needs `stunnel4`; the
  // sing-box types need `sing-box version` to succeed and print 1.13.14.
  // Other types need nothing. Errors come from the installers unchanged.
  [[nodiscard]] Status ensure_dependencies(std::string_view type) const;

  // Each fails with "install/update <tool>: <cause>: <output>", the output
  // part being what the installer printed (empty when nothing ran). A
  // download whose SHA-256 differs from the configured one, or with none
  // configured, runs nothing. Temporary files live in a private (0700)
  // directory under $TMPDIR (default /tmp), removed afterwards.
  [[nodiscard]] Status install_or_update_hysteria() const;
  [[nodiscard]] Status install_or_update_xray() const;
  // bash -lc "apt-get update && apt-get install -y stunnel4".
  [[nodiscard]] Status install_or_update_stunnel() const;
  // The release archive for `uname -m` (x86_64 -> amd64, aarch64/arm64 ->
  // arm64, anything else amd64), unpacked with tar and placed at
  // `sing_box_path` with mode 0755. The error context is
  // "install/update sing-box 1.13.14".
  [[nodiscard]] Status install_or_update_sing_box() const;

 private:
  InstallerSettings settings_;
};

}  // namespace quarvel
