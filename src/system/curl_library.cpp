/*
 * Loads libcurl at run time and fills one process-wide CurlLibrary with function pointers looked
 * up by name. The first call does the dlopen, the symbol lookups and curl_global_init under
 * std::call_once, and records any failure as text. Every later call only reads that text or
 * returns the same table.
 */
#include "system/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace quarvel {
namespace {

template <class Fn>
bool bind(void* handle, const char* name, Fn& out) {
  // Casts the dlsym address to the pointer type of `out`. A missing symbol leaves `out` null and
  // gives false, so the chain of binds stops at the first gap.
  out = reinterpret_cast<Fn>(::dlsym(handle, name));
  return out != nullptr;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  static CurlLibrary lib;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      error = why ? why : "dlopen failed";
      return;
    }
    CURLcode (*global_init)(long) = nullptr;
    if (!bind(handle, "curl_global_init", global_init) ||
        !bind(handle, "curl_easy_init", lib.easy_init) ||
        !bind(handle, "curl_easy_setopt", lib.easy_setopt) ||
        !bind(handle, "curl_easy_perform", lib.easy_perform) ||
        !bind(handle, "curl_easy_cleanup", lib.easy_cleanup) ||
        !bind(handle, "curl_easy_strerror", lib.easy_strerror)) {
      error = "missing symbol in libcurl.so.4";
      return;
    }
    // Not safe to race with the first easy handle, hence inside call_once.
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) error = "curl_global_init failed";
  });
  // The once-block never runs again, so a failed load is reported with the same text on every
  // later call and is not retried.
  if (!error.empty()) return fail("load libcurl: " + error);
  return &lib;
}

}  // namespace quarvel
