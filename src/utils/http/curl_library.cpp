/*
 * Loads libcurl with dlopen on first use, fills one table with the entry points the client needs
 * and runs curl_global_init. std::call_once runs load exactly once whichever thread asks first;
 * Curl and CurlLoadError then only read what it left. On any failure, loadError holds the reason,
 * loaded stays null and the error is logged once.
 */
#include "utils/http/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "utils/log/log.h"

namespace ndfs::http {
namespace {

CurlLibrary library;
// Points at library only after every symbol resolved and initialisation succeeded; on failure
// library may be half filled, so callers see only this pointer.
const CurlLibrary* loaded = nullptr;
std::string loadError;
std::once_flag once;

// Resolves `name` into `slot`; false (with the reason in loadError) when it is missing.
template <typename Fn>
bool resolve(void* handle, const char* name, Fn& slot) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    loadError = std::string("unable to load ") + kCurlSoname + ": no " + name;
    return false;
  }
  slot = reinterpret_cast<Fn>(symbol);
  return true;
}

void load() {
  // Never closed: handles and the connection cache live until the process ends.
  void* handle = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    loadError = std::string("unable to load ") + kCurlSoname + ": " +
                (reason != nullptr ? reason : "unknown error");
    ndfs::log::Errorf("{}", loadError);
    return;
  }
  // Called only here, so it is not kept in the table.
  decltype(&::curl_global_init) globalInit = nullptr;
  CurlLibrary& l = library;
  // The && chain stops at the first missing symbol, so loadError names that one, e.g. "no
  // curl_multi_poll".
  const bool all =
      resolve(handle, "curl_global_init", globalInit) &&
      resolve(handle, "curl_easy_init", l.easy_init) &&
      resolve(handle, "curl_easy_setopt", l.easy_setopt) &&
      resolve(handle, "curl_easy_getinfo", l.easy_getinfo) &&
      resolve(handle, "curl_easy_cleanup", l.easy_cleanup) &&
      resolve(handle, "curl_easy_strerror", l.easy_strerror) &&
      resolve(handle, "curl_slist_append", l.slist_append) &&
      resolve(handle, "curl_slist_free_all", l.slist_free_all) &&
      resolve(handle, "curl_free", l.free) && resolve(handle, "curl_url", l.url) &&
      resolve(handle, "curl_url_set", l.url_set) && resolve(handle, "curl_url_get", l.url_get) &&
      resolve(handle, "curl_url_cleanup", l.url_cleanup) &&
      resolve(handle, "curl_url_strerror", l.url_strerror) &&
      resolve(handle, "curl_multi_init", l.multi_init) &&
      resolve(handle, "curl_multi_add_handle", l.multi_add_handle) &&
      resolve(handle, "curl_multi_remove_handle", l.multi_remove_handle) &&
      resolve(handle, "curl_multi_perform", l.multi_perform) &&
      resolve(handle, "curl_multi_poll", l.multi_poll) &&
      resolve(handle, "curl_multi_wakeup", l.multi_wakeup) &&
      resolve(handle, "curl_multi_timeout", l.multi_timeout) &&
      resolve(handle, "curl_multi_info_read", l.multi_info_read);
  if (!all) {
    ndfs::log::Errorf("{}", loadError);
    return;
  }
  // Runs only once every symbol is resolved.
  if (const CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    loadError = std::string("unable to initialise ") + kCurlSoname + ": error " +
                std::to_string(static_cast<int>(rc));
    ndfs::log::Errorf("{}", loadError);
    return;
  }
  // Set last, so every earlier return leaves it null.
  loaded = &library;
}

}  // namespace

const CurlLibrary* Curl() {
  std::call_once(once, load);
  return loaded;
}

const char* CurlLoadError() {
  std::call_once(once, load);
  // loadError is written only inside load, so after call_once the string no longer changes and the
  // returned pointer stays valid; it is empty on success.
  return loadError.c_str();
}

}  // namespace ndfs::http
