#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/error.hpp"

namespace quarvel {

// mkdir -p where every directory made here gets exactly `mode`, whatever
// the umask; directories that exist are left as they are. Fails with
// "mkdir <first path that could not be made>: <reason>" (a file in the
// way reads "Not a directory").
[[nodiscard]] Status make_directories(const std::filesystem::path& dir, mode_t mode);

}  // namespace quarvel
