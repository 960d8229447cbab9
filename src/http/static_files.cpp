/*
 * Serves one regular file from below a root directory for GET and HEAD. serve_file first confines
 * the path by rejecting ".." segments and then comparing canonical paths, so symlinks are
 * resolved. It then opens and stats the file and sets Last-Modified, Accept-Ranges and a type from
 * content_type_for. Last it picks one answer: 304 when If-Modified-Since is not older than the
 * file, 416 for an unsatisfiable range, 206 for one range read by read_range, otherwise 200 with
 * the whole file; refusals go through not_found.
 */
#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "http/http_date.hpp"

namespace quarvel::http {
namespace {

namespace fs = std::filesystem;

// Clears every header first, so nothing set earlier leaks into the 404 answer.
void not_found(Context& ctx) {
  Response& res = ctx.response();
  res.status = 404;
  res.headers.clear();
  res.set_header("Content-Type", "text/plain");
  res.body = "404 page not found";
}

// Reads "bytes=a-b", "bytes=a-" or "bytes=-n". nullopt: no usable single
// range (answer the whole file); {-1,-1}: unsatisfiable.
std::optional<std::pair<long long, long long>> parse_range(std::string_view h,
                                                           long long size) {
  h = trim(h);
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  // Multiple ranges are not supported; nullopt makes the caller send the whole file with 200.
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = trim(h.substr(0, dash)), b = trim(h.substr(dash + 1));
  auto num = [](std::string_view s, long long& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // Accepts only a whole non-negative decimal: for "5x" from_chars stops before 'x', so the ptr
    // check fails; a leading '-' fails on out >= 0.
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && out >= 0;
  };
  long long first = 0, last = 0;
  if (a.empty()) {
    if (!num(b, last)) return std::nullopt;
    // "bytes=-0" asks for zero bytes, which nothing can satisfy.
    if (last == 0) return std::pair{-1LL, -1LL};
    // Suffix form, the last n bytes: size 10 and "bytes=-2" give first 8, last 9; a suffix longer
    // than the file starts at 0.
    first = last >= size ? 0 : size - last;
    last = size - 1;
  } else {
    if (!num(a, first)) return std::nullopt;
    if (b.empty()) {
      last = size - 1;
    } else if (!num(b, last) || last < first) {
      return std::nullopt;
    }
    // For size 10, "bytes=10-" is unsatisfiable; an end past the file is clipped, so "bytes=5-100"
    // becomes 5-9.
    if (first >= size) return std::pair{-1LL, -1LL};
    if (last >= size) last = size - 1;
  }
  // An empty file satisfies no range, including the suffix form, which reached here with first 0
  // and last -1.
  if (size == 0) return std::pair{-1LL, -1LL};
  return std::pair{first, last};
}

// Fills out with length bytes from offset, looping over short pread results without moving the
// descriptor's offset. If the file ends early, out is cut to what was read and the call still
// succeeds; only a read error fails.
bool read_range(int fd, long long offset, long long length, std::string& out) {
  out.resize(static_cast<std::size_t>(length));
  long long done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, std::size_t(length - done),
                        offset + done);
    if (n < 0) return false;
    if (n == 0) {
      out.resize(std::size_t(done));
      return true;
    }
    done += n;
  }
  return true;
}

}  // namespace

// Looks up the lowercased text after the last dot, so "APP.JS" matches "js"; no dot or an unknown
// extension gives application/octet-stream.
std::string_view content_type_for(std::string_view filename) {
  auto dot = filename.rfind('.');
  std::string ext = dot == std::string_view::npos
                        ? std::string()
                        : to_lower(filename.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"xml", "text/xml; charset=utf-8"},
      {"pdf", "application/pdf"},
  };
  for (auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

void serve_file(Context& ctx, const fs::path& root, std::string_view relative) {
  // Refuse ".." segments outright, then confirm with the resolved path so
  // a symlink inside the tree cannot point outside it either.
  for (std::string_view seg : split(relative, '/')) {
    if (seg == "..") return not_found(ctx);
  }
  std::error_code ec;
  // The root is canonicalised too, so the component comparison below holds even when root itself
  // contains symlinks.
  fs::path base = fs::canonical(root, ec);
  if (ec) return not_found(ctx);
  std::string rel(relative);
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  fs::path full = fs::canonical(base / rel, ec);
  if (ec) return not_found(ctx);
  // full lies inside base only if all of base's components start full; comparing components keeps
  // "/srv/www2" from passing as inside "/srv/www".
  auto [end, _] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  if (end != base.end()) return not_found(ctx);

  UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return not_found(ctx);
  struct stat st{};
  // Directories and other non-regular files answer 404.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found(ctx);

  const Request& req = ctx.request();
  Response& res = ctx.response();
  res.headers.clear();
  res.set_header("Last-Modified", format_http_date(st.st_mtime));
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("Content-Type", std::string(content_type_for(full.filename().string())));
  // The body is still read for HEAD, so its length matches GET; omit_body marks it as not to be
  // sent.
  res.omit_body = req.method == "HEAD";

  // A file no newer than the client's date is unchanged; an absent or unparsable header yields no
  // date and falls through to a full answer.
  if (auto since = parse_http_date(req.header("If-Modified-Since"));
      since && st.st_mtime <= *since) {
    res.status = 304;
    // A 304 carries no body, so the type goes while Last-Modified stays.
    res.headers.erase("Content-Type");
    res.body.clear();
    return;
  }

  long long size = st.st_size;
  std::string_view range_header = req.header("Range");
  auto range = range_header.empty() ? std::nullopt : parse_range(range_header, size);
  if (range && range->first < 0) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    res.set_header("Content-Type", "text/plain; charset=utf-8");
    res.body = "requested range not satisfiable";
    return;
  }
  long long first = range ? range->first : 0;
  long long last = range ? range->second : size - 1;
  // Without a range this reads size bytes from 0; an empty file gives length 0 and an empty body.
  if (!read_range(fd.get(), first, last - first + 1, res.body)) {
    res.status = 500;
    res.body.clear();
    return;
  }
  if (range) {
    res.status = 206;
    // For "bytes=-2" on a 10-byte file this writes "bytes 8-9/10".
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                        std::to_string(last) + "/" +
                                        std::to_string(size));
  } else {
    res.status = 200;
  }
}

}  // namespace quarvel::http
