#pragma once

#include <curl/curl.h>

#include "base/error.hpp"

namespace quarvel {

// libcurl, loaded on first use. Linked normally, it and the TLS, LDAP and
// Kerberos libraries it pulls in cost the idle server about 3.5 MB of
// resident memory, while only tool installation ever downloads anything.
// The functions are those of libcurl itself; the library stays loaded.
struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
};

// Loads "libcurl.so.4" and runs its global set-up once; safe from any
// thread. Error: "load libcurl: <reason>".
[[nodiscard]] Result<const CurlLibrary*> curl_library();

}  // namespace quarvel
