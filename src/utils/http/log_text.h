// How the callback client writes peer-supplied text into the log: URLs with their
// user-info masked, and control characters escaped so that no peer or caller can start a
// line of its own. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ndfs::http {

// `text` escaped as every log line escapes request values (ndfs::log::Escaped): control
// characters, line separators and invalid UTF-8 bytes as escapes; other text kept.
std::string EscapeControl(std::string_view text);

// `url` with the user-info part ("user:pass@") replaced by "***@", then escaped as
// EscapeControl does. A URL without user-info comes back unchanged.
std::string LoggedUrl(std::string_view url);

}  // namespace ndfs::http
