#include "system/prepare.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/unique_fd.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kScript =
    R"(#!/bin/sh
# Installed by quarvel. Fixes DNS and routing after L3 tunnel (sing-box/hysteria2) start.
IFACE="$1"
i=0
while [ "$i" -lt 15 ]; do
  i=$((i + 1))
  sleep 1
  if resolvectl status "$IFACE" 2>/dev/null | grep -q DefaultRoute; then break; fi
done
resolvectl default-route "$IFACE" false >/dev/null 2>&1 || true
resolvectl dns "$IFACE" "" >/dev/null 2>&1 || true
while /sbin/ip rule del priority 9002 2>/dev/null; do :; done
exit 0
)";

std::string system_message(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

std::unexpected<Error> os_error(std::string_view op, const std::string& path,
                                int err) {
  return fail(std::string(op) + " " + path + ": " + system_message(err));
}

// mkdir -p, where every directory made here gets exactly 0755.
Status make_directories(const std::string& path) {
  for (std::size_t pos = 0; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0755) == 0) {
      if (::chmod(prefix.c_str(), 0755) != 0)
        return os_error("chmod", prefix, errno);
      continue;
    }
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return os_error("mkdir", prefix, err);
  }
  if (path.empty()) return os_error("mkdir", path, ENOENT);
  return {};
}

Status write_whole(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status install_script(const std::string& path) {
  const std::string pattern = path + ".XXXXXX";
  std::string tmp = pattern;
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return os_error("create", pattern, errno);
  auto discard = [&tmp](Status s) {
    ::unlink(tmp.c_str());
    return s;
  };
  if (::fchmod(fd.get(), 0755) != 0)
    return discard(os_error("chmod", tmp, errno));
  if (Status s = write_whole(fd.get(), kScript, tmp); !s) return discard(s);
  if (::fsync(fd.get()) != 0) return discard(os_error("sync", tmp, errno));
  if (::close(fd.release()) != 0) return discard(os_error("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return discard(os_error("rename", tmp, errno));
  return {};
}

}  // namespace

std::string_view cleanup_script() { return kScript; }

Status prepare(std::string_view instances_root, std::string_view systemd_root,
               std::string_view log_root, std::string_view script_path) {
  for (std::string_view root : {instances_root, systemd_root, log_root}) {
    std::string dir(root);
    if (Status s = make_directories(dir); !s)
      return wrap("create directory " + dir, s.error());
  }
  std::string path(script_path);
  if (Status s = install_script(path); !s)
    return wrap("install " + path, s.error());
  return {};
}

}  // namespace quarvel
