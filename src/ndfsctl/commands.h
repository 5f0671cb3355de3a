// The agent's nine commands as the command-line client knows them: the name typed on the
// command line, the path sent after "/api/v1", and the body fields each command reads.
// Immutable tables; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ndfs::ctl {

struct BodyField {
  const char* name;  // the JSON key
  bool required;     // the agent refuses the command without a non-empty value
};

struct Command {
  const char* name;  // as typed, and as listed by -h
  const char* path;  // appended to "/api/v1"
  std::span<const BodyField> fields;
  bool readsBody;  // false: the agent ignores whatever body is sent
};

// Every command, in the agent's registration order.
std::span<const Command> Commands();

// The command typed as `name`: its exact name or path ("ping", "/ping",
// "storage/connect"), in any letter case, with '-' allowed for '/' ("storage-connect",
// "storage-metadata-backup"). nullptr when there is none.
const Command* FindCommand(std::string_view name);

// "src_path*, dst_path*" ('*' marks required fields), "(no fields)" for a command that
// reads an empty record, "(body ignored)" for one that reads no body.
std::string DescribeFields(const Command& command);

}  // namespace ndfs::ctl
