#pragma once

#include <string_view>

#include "base/error.hpp"

namespace quarvel {

// The group whose members may administer the panel.
inline constexpr std::string_view kAdminGroup = "quarvel";

// Succeeds when the user `user` belongs to a group named `group`, compared
// without regard to letter case; the user's primary group counts. Groups
// whose id cannot be resolved to a name are skipped.
//
// Every failure has status 401:
//   "find user: user: unknown user <name>" (or the lookup's error),
//   "read group ids: <cause>",
//   "доступ запрещен: пользователь не входит в группу \"<group>\"".
// Takes no lock of its own; safe to call from many threads.
[[nodiscard]] Status ensure_quarvel(std::string_view user,
                                    std::string_view group = kAdminGroup);

}  // namespace quarvel
