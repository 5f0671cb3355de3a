/*
 * Holds the command table in constexpr arrays with static storage, so the spans and pointers that
 * Commands and FindCommand hand out stay valid for the whole program. FindCommand compares the
 * typed text with each command's name, not its path, after dropping one leading '/'.
 */
#include "ndfsctl/commands.h"

#include <array>

#include "utils/strings/ascii.h"

namespace ndfs::ctl {
namespace {

constexpr std::array<BodyField, 2> kMountFields{{{"mount_path", true}, {"sub_dir", false}}};
constexpr std::array<BodyField, 2> kQuotaFields{{{"mount_path", true}, {"capacity", true}}};
constexpr std::array<BodyField, 2> kCloneFields{{{"src_path", true}, {"dst_path", true}}};
constexpr std::array<BodyField, 1> kBackupFields{{{"path", true}}};

// The last member is readsBody. Commands marked false have no field table, and DescribeFields
// lists them as "(body ignored)". ping reads a body but has no fields, so it is listed as "(no
// fields)".
constexpr std::array<Command, 9> kCommands{{
    {"ping", "/ping", {}, true},
    {"connect", "/connect", {}, false},
    {"clone", "/clone", kCloneFields, true},
    {"storage/connect", "/storage/connect", {}, false},
    {"mount", "/mount", kMountFields, true},
    {"umount", "/umount", {}, false},
    {"setQuota", "/setQuota", kQuotaFields, true},
    {"storage/metadata/backup", "/storage/metadata/backup", kBackupFields, true},
    {"storage/metadata/restore", "/storage/metadata/restore", {}, false},
}};

// Equal apart from letter case, with '-' in `typed` standing for '/'.
bool sameName(std::string_view typed, std::string_view name) {
  // The sizes must match because '-' stands for exactly one character; for example,
  // "Storage-Connect" matches "storage/connect" position by position.
  if (typed.size() != name.size()) return false;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    const char t = typed[i] == '-' ? '/' : typed[i];
    if (ndfs::strings::ToLowerAscii(t) != ndfs::strings::ToLowerAscii(name[i])) return false;
  }
  return true;
}

}  // namespace

std::span<const Command> Commands() { return kCommands; }

const Command* FindCommand(std::string_view name) {
  // Only one '/' is dropped, so "//ping" finds no command.
  if (name.starts_with('/')) name.remove_prefix(1);
  for (const Command& command : kCommands) {
    if (sameName(name, command.name)) return &command;
  }
  return nullptr;
}

std::string DescribeFields(const Command& command) {
  if (!command.readsBody) return "(body ignored)";
  if (command.fields.empty()) return "(no fields)";
  std::string out;
  for (const BodyField& field : command.fields) {
    if (!out.empty()) out += ", ";
    out += field.name;
    if (field.required) out += '*';
  }
  return out;
}

}  // namespace ndfs::ctl
