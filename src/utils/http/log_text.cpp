/*
 * Forwards the callback client's log text to the agent's shared escaping and URL masking, masking
 * before escaping.
 */
#include "utils/http/log_text.h"

#include "utils/strings/escape.h"
#include "utils/strings/mask.h"

namespace ndfs::http {

std::string EscapeControl(std::string_view text) { return ndfs::strings::Escaped(text); }

std::string LoggedUrl(std::string_view url) {
  return ndfs::strings::Escaped(ndfs::strings::MaskUrl(url));
}

}  // namespace ndfs::http
