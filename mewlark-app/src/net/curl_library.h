#pragma once
// libcurl's functions, loaded on first use rather than linked, so that a start that makes no
// request does not pay for the libraries libcurl brings.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace mewlark::net {

// The few libcurl functions the app calls, taken from the library once it is first needed.
// libcurl brings TLS, Kerberos, LDAP and SSH libraries with it; linked into the program they
// would be loaded, relocated and initialised at every start (about 4 MiB and tens of milliseconds)
// for requests that many runs never make.
struct CurlLibrary {
  CURL* (*easy_init)();
  // Variadic like the library's own: pass long, pointer or curl_off_t values as the option's
  // type asks (there is no compile-time check through a pointer).
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Loads libcurl and runs its global set-up on the first call; every call returns the same table,
// or the same error when the library cannot be loaded. Safe from any thread.
std::expected<const CurlLibrary*, std::string> curl_library();

}  // namespace mewlark::net
