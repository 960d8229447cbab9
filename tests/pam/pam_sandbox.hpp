#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quarvel::testing {

// A private user database and PAM configuration for a process started under
// libpam_wrapper and libnss_wrapper. The wrappers are preloaded into that
// process (they cannot be switched on after start), so a test either starts
// the program under test with env(), or re-runs itself with it.
//
// Always present:
//   users  alice (password "alice-secret"), member of group "quarvel"
//          carol (password "carol-secret"), member of group "staff" only
//   PAM    service "login": pam_matrix for auth and account, with the passdb;
//          service "other" (PAM's fallback): pam_deny
//
// The directory is removed when the sandbox is destroyed.
class PamSandbox {
 public:
  struct Options {
    std::vector<std::string> passwd;  // extra lines of the passwd file
    std::vector<std::string> group;   // extra lines of the group file
    std::vector<std::string> passdb;  // extra "user:password:service" lines
    // Extra service files by name. "@PASSDB@" in the text becomes the path
    // of the passdb file.
    std::map<std::string, std::string> services;
  };

  // Writes the files into a fresh directory below `parent`.
  [[nodiscard]] static Result<PamSandbox> create(
      const std::filesystem::path& parent, const Options& options);

  PamSandbox(PamSandbox&& other) noexcept;
  PamSandbox& operator=(PamSandbox&&) = delete;
  ~PamSandbox();

  const std::filesystem::path& dir() const { return dir_; }

  // (name, value) pairs to set in the child's environment: LD_PRELOAD of
  // both wrappers (ahead of any inherited preload), PAM_WRAPPER,
  // PAM_WRAPPER_SERVICE_DIR, PAM_MATRIX_PASSWD, NSS_WRAPPER_PASSWD,
  // NSS_WRAPPER_GROUP, the switches that let sanitizer builds run under the
  // wrappers (no RTLD_DEEPBIND, ASan link order check off), and
  // QUARVEL_PAM_SANDBOX=dir().
  std::vector<std::pair<std::string, std::string>> env() const;

 private:
  explicit PamSandbox(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace quarvel::testing
