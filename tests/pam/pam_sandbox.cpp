/*
 * Builds a temporary directory holding passwd, group and passdb files and a services directory.
 * Each file is the fixed base lines followed by the caller's extra lines. The result is handed
 * back as a move-only PamSandbox that owns the directory. env names the variables that point the
 * preloaded wrappers at those files, and the destructor deletes the whole tree.
 */
#include "pam/pam_sandbox.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace quarvel::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBasePasswd[] = {
    "root:x:0:0:root:/root:/bin/false",
    "alice:x:1001:1001:Alice:/home/alice:/bin/false",
    "carol:x:1003:1003:Carol:/home/carol:/bin/false",
};
// Only alice is listed in quarvel, and carol only in staff; the group tests rely on carol being
// outside quarvel.
constexpr const char* kBaseGroup[] = {
    "root:x:0:",          "alice:x:1001:",
    "carol:x:1003:",      "quarvel:x:2000:alice",
    "staff:x:2002:carol",
};
constexpr const char* kBasePassdb[] = {
    "alice:alice-secret:login",
    "carol:carol-secret:login",
};

// The stream state is checked after close, so a failure to open, write or flush all report one
// error naming the path. An existing file is truncated.
Status write_lines(const fs::path& path,
                   const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::trunc);
  for (const auto& line : lines) out << line << '\n';
  out.close();
  if (!out) return fail("write " + path.string());
  return {};
}

template <std::size_t N>
std::vector<std::string> join(const char* const (&base)[N],
                              const std::vector<std::string>& extra) {
  std::vector<std::string> lines(std::begin(base), std::end(base));
  lines.insert(lines.end(), extra.begin(), extra.end());
  return lines;
}

// The search resumes after the inserted text, so the replacement is not rescanned. For example,
// "@PASSDB@" at position 2 replaced by a 13-character path resumes at 15.
std::string replace_all(std::string text, const std::string& from,
                        const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

Result<PamSandbox> PamSandbox::create(const fs::path& parent,
                                      const Options& options) {
  std::string templ = (parent / "pam-sandbox-XXXXXX").string();
  // mkdtemp rewrites the six X characters in place, so templ holds the created path afterwards.
  if (mkdtemp(templ.data()) == nullptr) return fail("mkdtemp " + templ);
  // The box exists before any file is written, so every early return destroys it and removes the
  // partly written directory.
  PamSandbox box{fs::path(templ)};
  const fs::path passdb = box.dir_ / "passdb";
  const fs::path services = box.dir_ / "services";
  std::error_code ec;
  fs::create_directory(services, ec);
  if (ec) return fail("create " + services.string() + ": " + ec.message());

  if (auto s =
          write_lines(box.dir_ / "passwd", join(kBasePasswd, options.passwd));
      !s)
    return std::unexpected(s.error());
  if (auto s = write_lines(box.dir_ / "group", join(kBaseGroup, options.group));
      !s)
    return std::unexpected(s.error());
  if (auto s = write_lines(passdb, join(kBasePassdb, options.passdb)); !s)
    return std::unexpected(s.error());

  std::map<std::string, std::string> files = options.services;
  // try_emplace adds "login" and "other" only when the caller supplied no service of that name, so
  // Options.services can override them.
  files.try_emplace("login",
                    "auth required " PAM_MATRIX_MODULE
                    " passdb=@PASSDB@\n"
                    "account required " PAM_MATRIX_MODULE " passdb=@PASSDB@\n");
  // Linux-PAM complains on every start when the fallback service is missing.
  files.try_emplace("other", "auth required " PAM_DENY_MODULE
                             "\n"
                             "account required " PAM_DENY_MODULE "\n");
  // Each service's whole text is passed as one line, so it gets one more newline after its own
  // trailing one.
  for (const auto& [name, text] : files) {
    if (auto s = write_lines(services / name,
                             {replace_all(text, "@PASSDB@", passdb.string())});
        !s)
      return std::unexpected(s.error());
  }
  return box;
}

// Emptying the source path makes its destructor skip removal, so the directory now belongs to the
// new object alone.
PamSandbox::PamSandbox(PamSandbox&& other) noexcept
    : dir_(std::exchange(other.dir_, {})) {}

PamSandbox::~PamSandbox() {
  if (dir_.empty()) return;
  std::error_code ec;
  // The error code is ignored, so the destructor never throws.
  fs::remove_all(dir_, ec);
}

std::vector<std::pair<std::string, std::string>> PamSandbox::env() const {
  std::string preload = PAM_WRAPPER_LIBRARY ":" NSS_WRAPPER_LIBRARY;
  // An inherited preload is kept but placed after both wrappers. Inherited ASAN_OPTIONS are
  // likewise kept, with the link-order switch appended.
  if (const char* old = std::getenv("LD_PRELOAD"); old && *old)
    preload += std::string(":") + old;
  // ASan insists on being first in the library order, which a preload
  // breaks; and the wrappers' RTLD_DEEPBIND loads bypass its interceptors.
  std::string asan = "verify_asan_link_order=0";
  if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old)
    asan = std::string(old) + ":" + asan;
  return {
      {"LD_PRELOAD", preload},
      {"PAM_WRAPPER", "1"},
      {"PAM_WRAPPER_SERVICE_DIR", (dir_ / "services").string()},
      {"PAM_MATRIX_PASSWD", (dir_ / "passdb").string()},
      {"NSS_WRAPPER_PASSWD", (dir_ / "passwd").string()},
      {"NSS_WRAPPER_GROUP", (dir_ / "group").string()},
      {"PAM_WRAPPER_DISABLE_DEEPBIND", "1"},
      {"NSS_WRAPPER_DISABLE_DEEPBIND", "1"},
      // pam_wrapper 1.1.4 reads its deep-bind switch under this name.
      {"UID_WRAPPER_DISABLE_DEEPBIND", "1"},
      {"ASAN_OPTIONS", asan},
      {"QUARVEL_PAM_SANDBOX", dir_.string()},
  };
}

}  // namespace quarvel::testing
