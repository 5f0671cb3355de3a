// The agent's one escaping of outside text (request values, program output, peer answers)
// for log lines and quoted messages: no such text can end a line early, forge a line of
// its own, or send control sequences to the terminal of whoever reads it. Every form
// below is built on the same character rule. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ndfs::strings {

// `text` with every character that could break or disguise a line escaped:
//   - line feed, carriage return and tab as "\n", "\r" and "\t";
//   - the other C0 controls and DEL as "\xNN" (two lower-case hex digits);
//   - the C1 controls and the Unicode line and paragraph separators as "\u00NN",
//     "\u2028" and "\u2029";
//   - each byte that is not part of valid UTF-8 as "\xNN".
// Everything else, backslashes and quotes included, is kept as it is, so ordinary values
// read as sent; escaping an escaped text again changes nothing.
std::string Escaped(std::string_view text);

// At most `limit` bytes of `text`, escaped as above, cut at a character boundary; when
// something was cut, "..." follows. The limit counts the bytes of `text`, not of the result.
std::string EscapedPrefix(std::string_view text, std::size_t limit);

// `text` in double quotes, escaped as above and with '"' and '\' escaped as "\"" and "\\"
// too, so that the quoted value reads back unambiguously inside a message.
std::string Quoted(std::string_view text);

// Several lines of text as one: `text` split at its line feeds, each line stripped of the
// blanks, tabs and carriage returns around it, blank lines left out, each line escaped as
// above and the lines joined with " | ". A text without a line feed is only escaped. When
// the result would be longer than `limit` bytes, only its end is kept, led by "...", cut
// so that no character or escape is split and the whole is at most `limit` bytes: a
// program's reason for failing is usually the last thing it wrote.
std::string OneLine(std::string_view text, std::size_t limit = std::string_view::npos);

}  // namespace ndfs::strings
