/*
 * Normalises slash-separated paths by text alone. CleanPath splits on '/' and folds "." and ".."
 * against a stack of kept elements. JoinPath concatenates two parts and then cleans them.
 */
#include "utils/os/path.h"

#include <vector>

namespace ndfs::os {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The <= lets the element after the last slash be read. Once end reaches size, start passes it
  // and the loop stops.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == ".") {
      // skipped
    } else if (element == "..") {
      // A ".." never cancels another "..": "a/../../b" cleans to "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);  // a relative path may climb above its start
      }
    } else {
      parts.push_back(element);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view first, std::string_view second) {
  std::string joined;
  for (std::string_view part : {first, second}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += part;
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}

}  // namespace ndfs::os
