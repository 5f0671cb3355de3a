// Text from the agent made safe to show on a terminal. Stateless; thread-safe.
#pragma once

#include <string>

namespace ndfs::ctl {

// `text` with control characters that could drive a terminal written as \u00XX: C0
// controls other than line feed and tab, DEL, and the C1 controls U+0080..U+009F. Inside
// a JSON string the result is still the same JSON string.
std::string TerminalSafe(const std::string& text);

}  // namespace ndfs::ctl
