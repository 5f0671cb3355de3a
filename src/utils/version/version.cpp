#include "utils/version/version.h"

// Defined in the revision file generated at build time (see revision.cmake).
extern const char* const kNdfsRevision;

namespace ndfs {

const std::string& Version() {
  static const std::string version = NDFS_VERSION;
  return version;
}

const std::string& Revision() {
  static const std::string revision = kNdfsRevision;
  return revision;
}

}  // namespace ndfs
