// libcurl, loaded the first time a callback needs it instead of at start: the library
// and its TLS, compression, Kerberos and directory dependencies are most of the pages
// an idle agent would otherwise keep resident, and an agent that sends no callback never
// uses them. The library is loaded and initialised (curl_global_init) in this one place,
// once, by whichever thread comes first; afterwards the table never changes and is safe
// to read from any thread.
#pragma once

#include <curl/curl.h>

namespace ndfs::http {

// The entry points the callback client uses, resolved from the loaded library.
struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_free) free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_timeout) multi_timeout;
  decltype(&::curl_multi_info_read) multi_info_read;
};

// The soname loaded: the one the libcurl4 package installs.
inline constexpr const char* kCurlSoname = "libcurl.so.4";

// The loaded and initialised library, or nullptr when it cannot be loaded, lacks an
// entry point or fails to initialise. The first failure is logged as an error with its
// reason; the load is not retried (the package is broken until it is repaired).
const CurlLibrary* Curl();

// Why Curl() returns nullptr ("unable to load libcurl.so.4: ..."); empty when the
// library is loaded. Loads it first if no call has yet.
const char* CurlLoadError();

}  // namespace ndfs::http
