/*
 * Reads a mount table one line at a time through a FILE handle the reader owns, and splits lines
 * into fields separated by white space. Once err_ is set, Next keeps returning false.
 */
#include "utils/file/mtab_reader.h"

#include <cctype>
#include <cerrno>

namespace ndfs::file {

MtabReader::~MtabReader() {
  if (file_) std::fclose(file_);
}

ndfs::Error MtabReader::Open(const std::string& path) {
  file_ = std::fopen(path.c_str(), "re");
  if (!file_) return ndfs::ErrnoError(errno, "open " + path);
  return {};
}

bool MtabReader::Next(std::string& line) {
  // A reader that was never opened, or that already failed, reads nothing more.
  if (!file_ || err_) return false;
  line.clear();
  bool any = false;
  while (true) {
    int c = getc_unlocked(file_);  // the handle is private to this reader
    if (c == EOF) {
      if (std::ferror(file_)) {
        err_ = ndfs::ErrnoError(errno, "read");
        return false;
      }
      break;
    }
    any = true;
    if (c == '\n') {
      // A line ending in CRLF loses both characters.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // Room is kept for the line feed: a line that cannot end within the buffer is an error.
    if (line.size() + 1 >= kMtabMaxLine) {
      err_ = ndfs::NewError("line longer than " + std::to_string(kMtabMaxLine) + " bytes");
      return false;
    }
    line.push_back(static_cast<char>(c));
  }
  // Reaching the end of the file right after a line feed is the end, not an empty last line.
  if (!any) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing blanks leave an empty span, which is not pushed.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace ndfs::file
