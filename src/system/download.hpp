#pragma once

#include <string>

#include "base/error.hpp"

namespace quarvel {

struct DownloadOptions {
  // PEM file of the CAs to trust instead of the system store; empty keeps
  // the system store.
  std::string ca_file;
  // Limit for the whole transfer, connection included.
  long timeout_seconds = 600;
};

// Fetches `url` over HTTPS (redirects followed, HTTPS only, certificates
// checked) into a new file at `path`, created with mode 0600; the file must
// not exist yet. Answers the SHA-256 of the bytes received, in lower-case
// hex. An HTTP error status is a failure. On failure the file is removed
// and the error reads "download <url>: <reason>". Safe from any thread.
[[nodiscard]] Result<std::string> download_file(const std::string& url,
                                                const std::string& path,
                                                const DownloadOptions& options);

}  // namespace quarvel
