// Line reader for mount-table files, shared by the mount lookups and the health check.
// Owns its FILE handle (closed on destruction); one reader per thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "utils/errors/error.h"

namespace ndfs::file {

// The largest line, line feed included, that a reader accepts.
inline constexpr std::size_t kMtabMaxLine = 64 * 1024;

class MtabReader {
 public:
  MtabReader() = default;
  ~MtabReader();
  MtabReader(const MtabReader&) = delete;
  MtabReader& operator=(const MtabReader&) = delete;

  // Opens `path`. Returns "open PATH: <system reason>" on failure.
  ndfs::Error Open(const std::string& path);

  // Reads the next line without its line end (a carriage return before the line feed is
  // dropped; a last line without line feed counts). Returns false at the end of the file
  // or on a read error; Err() then tells which.
  bool Next(std::string& line);

  // The error that stopped the reading (a line over kMtabMaxLine bytes included); absent
  // at a clean end of file.
  const ndfs::Error& Err() const { return err_; }

 private:
  std::FILE* file_ = nullptr;
  ndfs::Error err_;
};

// Splits a line into fields at runs of white space.
std::vector<std::string> SplitFields(const std::string& line);

}  // namespace ndfs::file
