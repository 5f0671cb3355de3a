/*
 * Looks up mount points in a mount-table file, and creates missing directories along a checked
 * path. IsMounted reads the table line by line through MtabReader and splits each line with
 * SplitFields. It then decodes the mount-point field with DecodeMtabField and compares it,
 * cleaned, with the cleaned wanted path. CreateDirIfNotExist walks the path with WalkTrustedPath
 * and passes that walk to CreateMissingDirs only when the walk ends in missing elements.
 */
#include "utils/file/mount_table.h"

#include <fmt/format.h>

#include "utils/file/mtab_reader.h"
#include "utils/file/trusted_path.h"
#include "utils/log/log.h"
#include "utils/os/path.h"
#include "utils/strings/escape.h"

namespace ndfs::file {
namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string DecodeMtabField(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The kernel writes blank, tab, line feed and backslash as three octal digits.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        isOctal(field[i + 2]) && isOctal(field[i + 3])) {
      // Limiting the first digit to 0–3 keeps the value within one byte: "\040" gives 0*64 + 4*8 +
      // 0 = 32, a blank.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      // This skips the three digits, and the loop's ++i then moves to the character after them.
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

ndfs::Result<bool> IsMounted(const std::string& mountPath, const std::string& mountType,
                             const std::string& mtabPath) {
  MtabReader reader;
  if (ndfs::Error err = reader.Open(mtabPath)) return err;
  const std::string want = ndfs::os::CleanPath(mountPath);
  std::string line;
  // A read error (an over-long line included) quietly ends the search with "not mounted";
  // only a table that cannot be opened is reported.
  while (reader.Next(line)) {
    std::vector<std::string> fields = SplitFields(line);
    // Fields 1 and 2 are the mount point and the type, so shorter lines cannot be compared.
    if (fields.size() < 6) continue;
    if (ndfs::os::CleanPath(DecodeMtabField(fields[1])) != want) continue;
    // The type is compared undecoded, and only as a prefix.
    if (fields[2].compare(0, mountType.size(), mountType) != 0) continue;
    log::Infof("find mounted path: {}", ndfs::strings::Escaped(fields[1]));
    return true;
  }
  return false;
}

ndfs::Error CreateDirIfNotExist(const std::string& dirName) {
  TrustedWalk walk = WalkTrustedPath(dirName, WalkEnd::kMountPoint);
  // This is tested before walk.err because an untrusted walk carries its reason in err, which is
  // then wrapped with the quoted name.
  if (walk.untrusted) {
    return ndfs::NewError(
        fmt::format("{} is not a trusted path: {}", ndfs::strings::Quoted(dirName), walk.err.Text()));
  }
  if (walk.err) return walk.err;
  if (walk.end == EndState::kMissing) {
    // The new directory's descriptor is dropped here; only success matters.
    ndfs::Result<ndfs::os::UniqueFd> made = CreateMissingDirs(walk);
    if (!made.ok()) return made.error();
    log::Infof("Directory {} created.", ndfs::strings::Escaped(dirName));
    return {};
  }
  // Every end other than kMissing, from a plain directory to a dead mount, lands here.
  log::Infof("Directory {} already exists.", ndfs::strings::Escaped(dirName));
  return {};
}

}  // namespace ndfs::file
