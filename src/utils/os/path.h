// Lexical path helpers: one home for cleaning and joining slash-separated paths.
// Pure functions, safe from any thread; they never touch the file system.
#pragma once

#include <string>
#include <string_view>

namespace ndfs::os {

// Cleans a slash-separated path lexically: repeated slashes, "." elements and ".."
// elements (with the element before them) are removed; "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins the parts with one "/", skipping empty parts, and cleans the result; a second
// part that begins with "/" is still placed under the first. All parts empty gives "".
std::string JoinPath(std::string_view first, std::string_view second);

}  // namespace ndfs::os
