#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace quarvel {

// Replaces the file at `path` with `data` so that, whatever happens (crash,
// full disk, power loss), the path holds either the old or the new content
// in full: the data goes to a temporary file in the same directory, is
// flushed to disk, and is renamed over the old file.
//
// A new file gets exactly `create_mode` (the process umask does not apply).
// An existing file keeps its permission bits and, where the process may set
// it, its owner and group. A symbolic link is written through: its target
// is replaced and the link stays.
//
// On failure nothing at `path` has changed, no temporary file is left, and
// the error reads "<step> <path>: <reason>", for instance
// "write /etc/systemd/system/x.service: No space left on device".
//
// ExistingMode::kReplace gives an existing file `create_mode` as well, for
// files that must keep a fixed mode (an executable script).
enum class ExistingMode { kKeep, kReplace };
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& path,
                                       std::string_view data,
                                       mode_t create_mode,
                                       ExistingMode existing = ExistingMode::kKeep);

// Creates an empty file with exactly `mode` when `path` does not exist. An
// existing file is neither truncated nor changed in any way.
[[nodiscard]] Status create_file_if_missing(const std::filesystem::path& path,
                                            mode_t mode);

}  // namespace quarvel
