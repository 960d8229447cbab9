/*
 * Writes files atomically and creates empty files without truncating existing ones.
 * write_file_atomic resolves a symlinked path to its target, stats the target to choose the mode
 * and owner, then writes the data into a temporary file beside it. It then syncs, closes and
 * renames that file over the target, and finally syncs the directory. TempFile unlinks the
 * temporary file on every early return, and release after the rename keeps it from deleting the
 * new file. os_error formats every failure as "<step> <path>: <strerror>".
 */
#include "files/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/unique_fd.hpp"

namespace quarvel {

namespace {

std::unexpected<Error> os_error(std::string_view step,
                                const std::filesystem::path& path, int err) {
  std::string msg(step);
  msg += ' ';
  msg += path.string();
  msg += ": ";
  msg += std::strerror(err);
  return fail(std::move(msg));
}

// Returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Removes the temporary file unless the rename has consumed it.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

Status write_file_atomic(const std::filesystem::path& path,
                         std::string_view data, mode_t create_mode,
                         ExistingMode existing_mode) {
  std::filesystem::path target = path;
  struct stat st {};
  // lstat only detects a symbolic link; renaming onto the link would replace the link itself, so
  // the target becomes the resolved path and the link stays.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    target = std::filesystem::weakly_canonical(path, ec);
    if (ec) return os_error("resolve", path, ec.value());
  }
  bool existed = false;
  // stat follows links, and from here on st holds the target's mode, uid and gid for the steps
  // below.
  if (::stat(target.c_str(), &st) == 0) {
    existed = true;
  } else if (errno != ENOENT) {
    return os_error("stat", target, errno);
  }

  std::filesystem::path dir = target.parent_path();
  // A bare file name has an empty parent path, which mkostemp and open could not use.
  if (dir.empty()) dir = ".";
  // A hidden temporary name in the same directory keeps the rename within one file system;
  // mkostemp fills in the XXXXXX.
  std::string tmpl =
      (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return os_error("create temporary file for", target, errno);
  TempFile temp(tmpl);

  // 07777 keeps the setuid, setgid and sticky bits along with the permissions; fchmod on the
  // descriptor is not reduced by the umask.
  const mode_t mode = existed && existing_mode == ExistingMode::kKeep
                           ? (st.st_mode & 07777)
                           : (create_mode & 07777);
  if (::fchmod(fd.get(), mode) != 0) return os_error("chmod", target, errno);
  if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Only root may give a file away; anyone else rewrites files it may
    // write to but not re-own, so EPERM leaves the owner to the process.
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
      return os_error("chown", target, errno);
    }
  }
  if (const int err = write_all(fd.get(), data); err != 0) {
    return os_error("write", target, err);
  }
  // The data must reach the disk before the rename, or a crash could leave the path holding a
  // partly written file.
  if (::fsync(fd.get()) != 0) return os_error("sync", target, errno);
  // release hands the descriptor over so UniqueFd does not close it twice, and a close error is
  // still reported.
  if (::close(fd.release()) != 0) return os_error("close", target, errno);
  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    return os_error("rename", target, errno);
  }
  // After the rename the temporary path no longer exists, and unlinking it then could remove a
  // later file of the same name.
  temp.release();
  // Make the rename itself durable. Some file systems refuse fsync on a
  // directory; the new content is in place either way.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd) ::fsync(dir_fd.get());
  return {};
}

Status create_file_if_missing(const std::filesystem::path& path,
                              mode_t mode) {
  // O_EXCL checks for existence and creates the file in one step, so an existing file is never
  // opened, truncated or re-moded.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     mode & 07777));
  if (!fd) {
    if (errno == EEXIST) return {};
    return os_error("create", path, errno);
  }
  // The mode given to open is reduced by the umask, so fchmod sets the exact mode.
  if (::fchmod(fd.get(), mode & 07777) != 0) {
    return os_error("chmod", path, errno);
  }
  return {};
}

}  // namespace quarvel
