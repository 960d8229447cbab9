/*
 * Makes sure the programs a config type depends on are present, and installs them when they are
 * not. The script installers and the sing-box archive follow one path: a fresh 0700 directory from
 * PrivateDir, a download checked by fetch_verified against the configured SHA-256, then bash, or
 * tar and install. The directory goes away when PrivateDir leaves scope, so every return path
 * removes it. stunnel4 comes from apt-get in a login shell. All errors share install_failed's
 * "<context>: <cause>: <output>" shape.
 */
#include "system/tool_installer.hpp"

#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/text.hpp"
#include "system/download.hpp"
#include "system/process.hpp"

namespace quarvel {
namespace {

// These names are read by from_env and quoted in "no SHA-256 configured" errors, so the operator
// knows which variable to set.
constexpr const char* kHysteriaShaEnv = "QUARVEL_HYSTERIA_INSTALLER_SHA256";
constexpr const char* kXrayShaEnv = "QUARVEL_XRAY_INSTALLER_SHA256";
constexpr const char* kSingBoxAmd64ShaEnv =
    "QUARVEL_SING_BOX_ARCHIVE_SHA256_AMD64";
constexpr const char* kSingBoxArm64ShaEnv =
    "QUARVEL_SING_BOX_ARCHIVE_SHA256_ARM64";

// A mkdtemp directory (mode 0700) removed with its content when it goes.
class PrivateDir {
 public:
  static Result<PrivateDir> make() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/quarvel-install-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the directory's path.
    if (!::mkdtemp(pattern.data())) {
      char buf[256];
      // The return value of strerror_r is used as the message, as the GNU form returns a pointer
      // that may or may not be buf.
      return fail("make temporary directory: " +
                  std::string(strerror_r(errno, buf, sizeof buf)));
    }
    return PrivateDir(std::move(pattern));
  }
  // Empties the source, so only one object removes the directory. Result<PrivateDir> needs this
  // move.
  PrivateDir(PrivateDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateDir& operator=(PrivateDir&&) = delete;
  ~PrivateDir() {
    // A moved-from object holds an empty path and removes nothing.
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit PrivateDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// "<context>: <cause>: <output>", the installers' one error shape.
std::unexpected<Error> install_failed(std::string_view context,
                                      std::string_view cause,
                                      std::string_view output) {
  // With no output the message ends in ": ", as the tests expect.
  std::string msg(context);
  msg += ": ";
  msg += cause;
  msg += ": ";
  msg += output;
  return fail(std::move(msg));
}

// Downloads `url` to `path` and checks it against `expected`. The cause of
// a failure, ready for install_failed.
std::optional<std::string> fetch_verified(const std::string& url,
                                          const std::string& path,
                                          std::string_view expected,
                                          const char* sha_env,
                                          const InstallerSettings& settings) {
  // The configured digest is trimmed and lower-cased, so an upper-case value still matches the hex
  // digest download_file returns.
  std::string want = to_lower(trim(expected));
  // Without a digest there is nothing to hold the download against, and it
  // would run as root unchecked.
  if (want.empty())
    return "no SHA-256 configured for " + url + " (set " + sha_env + ")";
  Result<std::string> got = download_file(
      url, path, {settings.ca_file, settings.download_timeout_seconds});
  // Download errors are passed on unchanged as the cause.
  if (!got) return got.error().message;
  if (*got != want)
    return "sha256 mismatch for " + url + ": got " + *got + ", want " + want;
  // nullopt means the file is in place and matches.
  return std::nullopt;
}

Status run_installer_script(std::string_view context, const std::string& url,
                            std::string_view expected, const char* sha_env,
                            const InstallerSettings& settings,
                            const std::vector<std::string>& args) {
  // dir lives until the function returns, so the script is removed only after bash has finished,
  // on success and failure alike.
  Result<PrivateDir> dir = PrivateDir::make();
  if (!dir) return install_failed(context, dir.error().message, "");
  const std::string script = dir->path() + "/installer.sh";
  if (auto cause = fetch_verified(url, script, expected, sha_env, settings))
    return install_failed(context, *cause, "");

  // The script runs as a file under a login shell. Extra arguments follow it, so xray's installer
  // gets "install".
  std::vector<std::string> argv = {"bash", "-l", script};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = run(argv, Output::kCombined);
  if (!r.ok()) return install_failed(context, r.failure, r.output);
  return {};
}

std::string replace_all(std::string text, std::string_view from,
                        std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. "{arch}/{arch}" with "amd64" gives "amd64/amd64".
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos;
       pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

bool sing_box_is_current() {
  ProcessResult r = run({"sing-box", "version"}, Output::kStdout);
  // Matches the version anywhere in stdout. A program that is missing, fails, or prints the
  // version only on stderr counts as not current.
  return r.ok() && r.output.find(kSingBoxVersion) != std::string::npos;
}

}  // namespace

InstallerSettings InstallerSettings::from_env() {
  InstallerSettings s;
  // Values are trimmed, and an empty or unset variable keeps the default shown in the struct.
  s.hysteria_installer_url =
      env_or("QUARVEL_HYSTERIA_INSTALLER_URL", s.hysteria_installer_url);
  s.hysteria_installer_sha256 = env_or(kHysteriaShaEnv, "");
  s.xray_installer_url =
      env_or("QUARVEL_XRAY_INSTALLER_URL", s.xray_installer_url);
  s.xray_installer_sha256 = env_or(kXrayShaEnv, "");
  s.sing_box_archive_url =
      env_or("QUARVEL_SING_BOX_ARCHIVE_URL", s.sing_box_archive_url);
  s.sing_box_archive_sha256_amd64 = env_or(kSingBoxAmd64ShaEnv, "");
  s.sing_box_archive_sha256_arm64 = env_or(kSingBoxArm64ShaEnv, "");
  s.ca_file = env_or("QUARVEL_INSTALLER_CA_FILE", "");
  return s;
}

ToolInstaller::ToolInstaller(InstallerSettings settings)
    : settings_(std::move(settings)) {}

Status ToolInstaller::ensure_dependencies(std::string_view type) const {
  // Type names must match exactly; "Hysteria" or an unknown type needs nothing.
  if (type == "hysteria" || type == "hysteria_l3") {
    if (look_path("hysteria")) return {};
    return install_or_update_hysteria();
  }
  if (type == "xray_openvpn_tcp" || type == "trojan_port_forward") {
    if (look_path("xray")) return {};
    return install_or_update_xray();
  }
  if (type == "vless_l3" || type == "trojan_l3" || type == "tuic_l3" ||
      type == "tuic_port_forward") {
    // Unlike the other tools, sing-box needs the right version and not only presence.
    if (sing_box_is_current()) return {};
    return install_or_update_sing_box();
  }
  if (type == "stunnel") {
    if (look_path("stunnel4")) return {};
    return install_or_update_stunnel();
  }
  return {};
}

Status ToolInstaller::install_or_update_hysteria() const {
  return run_installer_script(
      "install/update hysteria", settings_.hysteria_installer_url,
      settings_.hysteria_installer_sha256, kHysteriaShaEnv, settings_, {});
}

Status ToolInstaller::install_or_update_xray() const {
  return run_installer_script(
      "install/update xray", settings_.xray_installer_url,
      settings_.xray_installer_sha256, kXrayShaEnv, settings_, {"install"});
}

Status ToolInstaller::install_or_update_stunnel() const {
  ProcessResult r =
      run({"bash", "-lc", "apt-get update && apt-get install -y stunnel4"},
          Output::kCombined);
  if (!r.ok())
    return install_failed("install/update stunnel4", r.failure, r.output);
  return {};
}

Status ToolInstaller::install_or_update_sing_box() const {
  const std::string context =
      "install/update sing-box " + std::string(kSingBoxVersion);
  // Runs before anything is downloaded. A failure gets the cause "uname -m: <failure>".
  ProcessResult machine = run({"uname", "-m"}, Output::kStdout);
  if (!machine.ok())
    return install_failed(context, "uname -m: " + machine.failure,
                          machine.output);
  std::string_view name = trim(machine.output);
  // Any other answer, including "armv7l" or an empty one, selects amd64.
  const bool arm = name == "aarch64" || name == "arm64";
  const std::string arch = arm ? "arm64" : "amd64";
  // The digest and its variable name follow the same arch choice.
  const std::string& expected = arm ? settings_.sing_box_archive_sha256_arm64
                                    : settings_.sing_box_archive_sha256_amd64;

  Result<PrivateDir> dir = PrivateDir::make();
  if (!dir) return install_failed(context, dir.error().message, "");
  // Must match the top directory inside the release archive, because the binary is taken from
  // <dir>/<base>/sing-box.
  const std::string base =
      "sing-box-" + std::string(kSingBoxVersion) + "-linux-" + arch;
  const std::string archive = dir->path() + "/" + base + ".tar.gz";
  // "{version}" is replaced first, then "{arch}". The default pattern then names the release
  // directory and file.
  const std::string url = replace_all(
      replace_all(settings_.sing_box_archive_url, "{version}", kSingBoxVersion),
      "{arch}", arch);
  // The digest is checked before tar ever reads the archive.
  if (auto cause = fetch_verified(
          url, archive, expected,
          arm ? kSingBoxArm64ShaEnv : kSingBoxAmd64ShaEnv, settings_))
    return install_failed(context, *cause, "");

  // Collects the output of tar and install, so a failed install step still shows what tar printed.
  std::string output;
  ProcessResult unpack =
      run({"tar", "-xzf", archive, "-C", dir->path()}, Output::kCombined);
  output += unpack.output;
  if (!unpack.ok()) return install_failed(context, unpack.failure, output);
  ProcessResult place =
      run({"install", "-m", "0755", dir->path() + "/" + base + "/sing-box",
           settings_.sing_box_path},
          Output::kCombined);
  output += place.output;
  if (!place.ok()) return install_failed(context, place.failure, output);
  return {};
}

}  // namespace quarvel
