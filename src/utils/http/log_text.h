// How the callback client writes peer-supplied text into the log: URLs with their
// user-info masked, and control characters escaped so that no peer or caller can start a
// line of its own. Both are the agent's one escaping and one URL masker, under the names
// the client uses. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ndfs::http {

// `text` as ndfs::strings::Escaped gives it: control characters, line separators and
// invalid UTF-8 bytes as escapes; other text kept.
std::string EscapeControl(std::string_view text);

// `url` masked by ndfs::strings::MaskUrl ("user:pass@" becomes "***@", also without a
// scheme), then escaped as EscapeControl does. A URL without user-info comes back unchanged.
std::string LoggedUrl(std::string_view url);

}  // namespace ndfs::http
