// libcurl loaded on first use (dlopen) rather than linked, so that a start pays nothing for it.

#include "net/curl_library.h"

#include <dlfcn.h>

namespace mewlark::net {

namespace {

// The library's name since 2006 (soname 4), the one the development package links against.
constexpr const char* kLibraryName = "libcurl.so.4";

template <typename Fn>
bool take(void* library, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(::dlsym(library, name));
  return out != nullptr;
}

std::expected<const CurlLibrary*, std::string> load() {
  // Local: its symbols serve this table alone and do not resolve anyone else's.
  void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("the HTTPS library could not be loaded: ") + (why ? why : kLibraryName));
  }
  static CurlLibrary table{};
  CURLcode (*global_init)(long) = nullptr;
  const char* missing = nullptr;
  if (!take(library, "curl_global_init", global_init)) missing = "curl_global_init";
  else if (!take(library, "curl_easy_init", table.easy_init)) missing = "curl_easy_init";
  else if (!take(library, "curl_easy_setopt", table.easy_setopt)) missing = "curl_easy_setopt";
  else if (!take(library, "curl_easy_perform", table.easy_perform)) missing = "curl_easy_perform";
  else if (!take(library, "curl_easy_getinfo", table.easy_getinfo)) missing = "curl_easy_getinfo";
  else if (!take(library, "curl_easy_cleanup", table.easy_cleanup)) missing = "curl_easy_cleanup";
  else if (!take(library, "curl_easy_strerror", table.easy_strerror)) missing = "curl_easy_strerror";
  else if (!take(library, "curl_slist_append", table.slist_append)) missing = "curl_slist_append";
  else if (!take(library, "curl_slist_free_all", table.slist_free_all)) missing = "curl_slist_free_all";
  if (missing) {
    // Kept open: a library whose initialisers ran is not unloaded.
    return std::unexpected(std::string("the HTTPS library lacks ") + missing);
  }
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return std::unexpected(std::string("the HTTPS library failed to start: ") + table.easy_strerror(code));
  return &table;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
  // Loaded once for the life of the program (curl_global_init is not to be run twice at once).
  static const std::expected<const CurlLibrary*, std::string> loaded = load();
  return loaded;
}

}  // namespace mewlark::net
