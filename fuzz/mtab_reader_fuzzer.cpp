// Fuzzes the mount-table reader and the lookups built on it with arbitrary table files.
// Every line read must be shorter than the reader's bound and hold no line feed; the
// fields must be non-empty runs without white space; decoding a field never makes it
// longer; a lookup of the first line's mount point and type finds it when that line has
// the six fields of a table entry.
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/file/mount_table.h"
#include "utils/file/mtab_reader.h"

namespace {

// An anonymous in-memory file holding the input, closed on destruction.
class MemFile {
 public:
  MemFile(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("mtab", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const MemFile table(data, size);
  std::string firstMountPoint;
  std::string firstType;
  bool firstIsEntry = false;
  {
    ndfs::file::MtabReader reader;
    if (reader.Open(table.Path())) std::abort();
    std::string line;
    bool first = true;
    while (reader.Next(line)) {
      if (line.size() >= ndfs::file::kMtabMaxLine) std::abort();
      if (line.find('\n') != std::string::npos) std::abort();
      const std::vector<std::string> fields = ndfs::file::SplitFields(line);
      for (const std::string& f : fields) {
        if (f.empty()) std::abort();
        for (const char c : f) {
          if (std::isspace(static_cast<unsigned char>(c))) std::abort();
        }
        if (ndfs::file::DecodeMtabField(f).size() > f.size()) std::abort();
      }
      if (first && fields.size() >= 3) {
        firstMountPoint = ndfs::file::DecodeMtabField(fields[1]);
        firstType = fields[2];
        firstIsEntry = fields.size() >= 6;
      }
      first = false;
    }
  }
  const ndfs::Result<bool> found = ndfs::file::IsMounted(firstMountPoint, firstType, table.Path());
  if (!found.ok()) std::abort();
  if (firstIsEntry && !*found) std::abort();
  return 0;
}
