/*
 * Downloads a URL into a newly created file while hashing the body as it arrives. download_file
 * creates the file exclusively and passes its descriptor to fetch. fetch sets up a libcurl easy
 * handle whose write callback, write_body, writes each chunk to the file and feeds it to the
 * SHA-256 context shared through a Sink. The digest is finished only after the transfer succeeds
 * and is returned as lower-case hex; on failure download_file removes the file.
 */
#include "system/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/unique_fd.hpp"
#include "system/curl_library.hpp"

namespace quarvel {
namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reaches write_body through CURLOPT_WRITEDATA. write_errno stays 0 unless a write to fd failed,
// which lets fetch tell a local disk error from a transfer error.
struct Sink {
  int fd = -1;
  EVP_MD_CTX* digest = nullptr;
  int write_errno = 0;
};

// Loops because write may store fewer bytes than asked, retrying on EINTR. The chunk is hashed
// only after it is fully written. Returning 0 aborts the transfer; a digest failure leaves
// write_errno at 0, so curl's own text is reported then.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t total = size * count;
  size_t done = 0;
  while (done < total) {
    ssize_t n = ::write(sink->fd, data + done, total - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->write_errno = errno;
      return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    done += static_cast<size_t>(n);
  }
  if (EVP_DigestUpdate(sink->digest, data, total) != 1) return 0;
  return total;
}

std::string to_hex(const unsigned char* bytes, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    // High nibble first, so byte 0xa5 becomes "a5".
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xf];
  }
  return hex;
}

Result<std::string> fetch(const std::string& url, int fd,
                          const DownloadOptions& options) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    return fail("sha256 init failed");

  auto lib = curl_library();
  if (!lib) return std::unexpected(lib.error());
  const CurlLibrary& curl_fn = **lib;
  auto cleanup = [&curl_fn](CURL* c) { curl_fn.easy_cleanup(c); };
  std::unique_ptr<CURL, decltype(cleanup)> curl(curl_fn.easy_init(), cleanup);
  if (!curl) return fail("curl init failed");
  Sink sink{fd, digest.get(), 0};
  // Zeroed so that an empty first byte means curl left no detail, and easy_strerror supplies the
  // text instead.
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_fn.easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_fn.easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_fn.easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_fn.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // NOSIGNAL stops curl from using signals for timeouts, which matters when several threads
  // download at once.
  curl_fn.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_fn.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_fn.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // FAILONERROR makes an HTTP status of 400 or above fail the perform, so an error page is never
  // hashed and returned as the file.
  curl_fn.easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // What is fetched here gets run as root: a redirect must not step down
  // to plain HTTP, where the certificate check does not apply.
  curl_fn.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_fn.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_fn.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_fn.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_fn.easy_setopt(c, CURLOPT_TIMEOUT, options.timeout_seconds);
  if (!options.ca_file.empty())
    curl_fn.easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());

  CURLcode rc = curl_fn.easy_perform(c);
  if (rc != CURLE_OK) {
    // Checked first because curl reports only a generic write error here, while the saved errno
    // names the real cause.
    if (sink.write_errno != 0) {
      char buf[256];
      return fail(std::string("write: ") +
                  strerror_r(sink.write_errno, buf, sizeof buf));
    }
    return fail(error_text[0] ? std::string(error_text)
                              : std::string(curl_fn.easy_strerror(rc)));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(digest.get(), md, &md_len) != 1)
    return fail("sha256 final failed");
  return to_hex(md, md_len);
}

}  // namespace

Result<std::string> download_file(const std::string& url,
                                  const std::string& path,
                                  const DownloadOptions& options) {
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    char buf[256];
    return fail("download " + url + ": create " + path + ": " +
                strerror_r(errno, buf, sizeof buf));
  }
  Result<std::string> digest = fetch(url, fd.get(), options);
  // Closes the file before the unlink below and before the digest is handed back.
  fd.reset();
  if (!digest) {
    ::unlink(path.c_str());
    return wrap("download " + url, digest.error());
  }
  return digest;
}

}  // namespace quarvel
