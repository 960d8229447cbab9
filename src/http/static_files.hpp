#pragma once

#include <filesystem>
#include <string_view>

#include "http/message.hpp"

namespace quarvel::http {

// Answers GET/HEAD for one file below `root`: content type by extension,
// Last-Modified with If-Modified-Since (304), one byte range (206, or 416
// when it cannot be satisfied). `relative` is the decoded path below root;
// anything that would leave root (a ".." segment, a symlink pointing out),
// a directory or a missing file answers the plain 404.
void serve_file(Context& ctx, const std::filesystem::path& root,
                std::string_view relative);

// "text/html; charset=utf-8" and the like, by extension.
std::string_view content_type_for(std::string_view filename);

}  // namespace quarvel::http
