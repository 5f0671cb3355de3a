// Request values (bodies, paths, URLs, header values) made safe to put into a log line: a
// caller must not be able to end the line early, forge a line of its own, or send control
// sequences to the terminal of whoever reads the log. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ndfs::log {

// `text` with every character that could break or disguise a log line escaped:
//   - line feed, carriage return and tab as "\n", "\r" and "\t";
//   - the other C0 controls and DEL as "\xNN" (two lower-case hex digits);
//   - the C1 controls and the Unicode line and paragraph separators as "\u00NN",
//     "\u2028" and "\u2029";
//   - each byte that is not part of valid UTF-8 as "\xNN".
// Everything else, backslashes included, is kept as it is, so ordinary values read as sent.
std::string Escaped(std::string_view text);

// At most `limit` bytes of `text`, escaped as above, cut at a character boundary; when
// something was cut, "..." follows. The log line of a request body uses it with
// kMaxLoggedBody.
std::string EscapedPrefix(std::string_view text, std::size_t limit);

inline constexpr std::size_t kMaxLoggedBody = 4096;

// `url` with the user-information part of its authority ("user:password@") replaced by
// "***@", so that no credential in a callback URL reaches the log. Anything that does not
// look like "scheme://authority" is returned unchanged. Not escaped: a log message needs
// Escaped(MaskedUrl(url)); a log field (JSON-encoded) needs only this.
std::string MaskedUrl(std::string_view url);

}  // namespace ndfs::log
