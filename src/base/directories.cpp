/*
 * Creates a directory and its missing parents one path component at a time. Each directory made
 * here gets the requested mode, and a failure gives an Error naming the operation, the path
 * reached so far and the errno text.
 */
#include "base/directories.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quarvel {
namespace {

std::unexpected<Error> os_error(const char* op, const std::filesystem::path& p, int err) {
  return fail(std::string(op) + " " + p.string() + ": " + std::strerror(err));
}

}  // namespace

Status make_directories(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return os_error("mkdir", dir, ENOENT);
  std::filesystem::path built;
  // Iterating a path yields its components, so "/a/b" builds "/", "/a", "/a/b" in turn; the root
  // fails with EEXIST and passes the directory check.
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), mode) == 0) {
      // mkdir's mode is masked by the umask, so chmod sets the exact bits afterwards.
      if (::chmod(built.c_str(), mode) != 0) return os_error("chmod", built, errno);
      continue;
    }
    int err = errno;
    struct stat st {};
    // EEXIST also covers a directory another process made meanwhile.
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return os_error("mkdir", built, err);
  }
  return {};
}

}  // namespace quarvel
