#include "system/group_check.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace quarvel {
namespace {

constexpr int kUnauthorized = 401;
// Entries with thousands of members need more than the usual hint; beyond
// this something is wrong with the database rather than the buffer.
constexpr std::size_t kMaxEntryBuffer = std::size_t{1} << 24;
constexpr std::size_t kMaxGroups = 65536;

std::string errno_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

// POSIX has the *_r lookups return the error number; some implementations
// (nss_wrapper among them) return -1 and set errno instead.
int lookup_error(int rc) { return rc == -1 ? errno : rc; }

std::size_t initial_buffer(int which) {
  const long hint = sysconf(which);
  return hint > 0 ? std::size_t(hint) : 1024;
}

struct Account {
  std::string name;
  gid_t primary_gid = 0;
};

Result<Account> find_account(const std::string& user) {
  // A C lookup would stop at an embedded NUL and find somebody else.
  if (user.find('\0') != std::string::npos)
    return fail("user: unknown user " + user, kUnauthorized);
  std::vector<char> buf(initial_buffer(_SC_GETPW_R_SIZE_MAX));
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    errno = 0;
    const int rc = lookup_error(
        getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found));
    if (rc == ERANGE && buf.size() < kMaxEntryBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Some NSS modules report "not found" as an errno value.
    if ((rc == 0 && found == nullptr) || rc == ENOENT || rc == ESRCH)
      return fail("user: unknown user " + user, kUnauthorized);
    if (rc != 0)
      return fail("user: lookup of " + user + " failed: " + errno_text(rc),
                  kUnauthorized);
    return Account{found->pw_name, found->pw_gid};
  }
}

Result<std::vector<gid_t>> group_ids(const Account& account) {
  std::vector<gid_t> ids(32);
  for (;;) {
    int count = int(ids.size());
    if (getgrouplist(account.name.c_str(), account.primary_gid, ids.data(),
                     &count) >= 0) {
      ids.resize(std::size_t(count));
      return ids;
    }
    if (ids.size() >= kMaxGroups)
      return fail("user " + account.name + " is in more than " +
                      std::to_string(kMaxGroups) + " groups",
                  kUnauthorized);
    // glibc reports the needed size in `count`; other implementations may
    // not, so at least double.
    ids.resize(std::min(
        kMaxGroups, std::max(std::size_t(std::max(count, 0)), ids.size() * 2)));
  }
}

// The group's name, or nullopt when the id cannot be looked up.
std::optional<std::string> group_name(gid_t gid) {
  std::vector<char> buf(initial_buffer(_SC_GETGR_R_SIZE_MAX));
  for (;;) {
    group entry{};
    group* found = nullptr;
    errno = 0;
    const int rc =
        lookup_error(getgrgid_r(gid, &entry, buf.data(), buf.size(), &found));
    if (rc == ERANGE && buf.size() < kMaxEntryBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return std::string(found->gr_name);
  }
}

}  // namespace

Status ensure_quarvel(std::string_view user, std::string_view group) {
  auto account = find_account(std::string(user));
  if (!account) return wrap("find user", account.error());
  auto ids = group_ids(*account);
  if (!ids) return wrap("read group ids", ids.error());
  for (gid_t gid : *ids) {
    auto name = group_name(gid);
    if (name && iequals(*name, group)) return {};
  }
  return fail(
      "доступ запрещен: пользователь не входит в группу " + quote(group),
      kUnauthorized);
}

}  // namespace quarvel
