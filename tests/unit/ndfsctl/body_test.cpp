/*
 * Tests BuildBody, which turns the words after a command into the JSON request body, and
 * FindCommand, which maps a typed name to a registered command, together with the list that
 * Commands and DescribeFields give. Words of the form key=value become a JSON object of string
 * values in the order typed, while one word that is itself a JSON object is passed on exactly as
 * typed. A refused call returns an error naming the cause and leaves the output string as it was.
 */
#include "ndfsctl/body.h"

#include <gtest/gtest.h>

#include "ndfsctl/commands.h"

namespace ndfs::ctl {
namespace {

// With no words the body is "{}", even for a command that has required fields. A JSON object is
// not checked against the command's fields, so connect takes any object.
TEST(BuildBody, TurnsArgumentsIntoTheJsonBody) {
  struct Case {
    const char* command;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {"ping", {}, "{}"},
      {"umount", {}, "{}"},
      {"mount", {"mount_path=/data/a"}, R"({"mount_path":"/data/a"})"},
      // Order as typed; a value may hold '=' and blanks and may be empty.
      {"mount", {"sub_dir=x=y z", "mount_path="}, R"({"sub_dir":"x=y z","mount_path":""})"},
      {"setQuota", {"mount_path=/a", "capacity=10G"}, R"({"mount_path":"/a","capacity":"10G"})"},
      {"clone", {"src_path=/s", "dst_path=/d"}, R"({"src_path":"/s","dst_path":"/d"})"},
      {"storage/metadata/backup", {"path=/b/m.json"}, R"({"path":"/b/m.json"})"},
      // Quotes, backslashes and controls are escaped, so a value cannot add keys.
      {"mount", {"mount_path=a\"b\\c\n"}, R"({"mount_path":"a\"b\\c\n"})"},
      // A JSON object is sent exactly as typed, even with keys the command lacks.
      {"setQuota", {R"( {"capacity": 10, "x": [1]} )"}, R"( {"capacity": 10, "x": [1]} )"},
      {"connect", {R"({"anything":true})"}, R"({"anything":true})"},
  };
  // FindCommand's result is dereferenced directly, so every name in the table must be a registered
  // command.
  for (const auto& c : cases) {
    std::string body;
    const ndfs::Error err = BuildBody(*FindCommand(c.command), c.args, body);
    EXPECT_FALSE(err) << c.command << ": " << err.Text();
    EXPECT_EQ(body, c.want) << c.command;
  }
}

// Refused: a field the command lacks (the message lists the fields it has), any field for a
// command that has none, the same key twice, a word without '=' or with an empty key, an option
// after the command, JSON that fails to parse or is not an object, and more words after a JSON
// body.
TEST(BuildBody, RefusesArgumentsTheCommandCannotTake) {
  struct Case {
    const char* command;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"mount", {"mountpath=/a"},
       R"(mount has no body field "mountpath" (fields: mount_path, sub_dir))"},
      {"ping", {"x=1"}, R"(ping takes no body fields (got "x"))"},
      {"umount", {"mount_path=/a"}, R"(umount takes no body fields (got "mount_path"))"},
      {"mount", {"mount_path=/a", "mount_path=/b"}, R"(body field "mount_path" given twice)"},
      {"mount", {"/data/a"},
       R"(invalid BODY argument "/data/a": want key=value or one JSON object)"},
      {"mount", {"=x"}, R"(invalid BODY argument "=x": want key=value or one JSON object)"},
      {"ping", {"-timeout", "5s"},
       R"(unexpected "-timeout" after the command: options go before COMMAND)"},
      {"mount", {"{\"mount_path\":"}, "BODY is not valid JSON"},
      {"mount", {"[1,2]"}, "BODY must be a JSON object"},
      {"mount", {"{}", "sub_dir=a"},
       "a JSON BODY must be one argument (quote it); found more after it"},
  };
  for (const auto& c : cases) {
    // Presetting the output proves that a refused call writes nothing into it.
    std::string body = "unchanged";
    const ndfs::Error err = BuildBody(*FindCommand(c.command), c.args, body);
    EXPECT_EQ(err.Text(), c.message) << c.command;
    EXPECT_EQ(body, "unchanged") << c.command;
  }
}

// Lookup ignores a leading "/" and letter case ("setquota" finds "/setQuota") and reads '-' as
// '/', so "storage-connect" finds "/storage/connect". A bare prefix such as "storage", a longer
// name, an empty string or "/" alone find nothing.
TEST(FindCommand, AcceptsNamePathCaseAndDashForms) {
  struct Case {
    const char* typed;
    const char* path;  // nullptr: unknown
  } cases[] = {
      {"ping", "/ping"},
      {"/ping", "/ping"},
      {"setQuota", "/setQuota"},
      {"setquota", "/setQuota"},
      {"storage/connect", "/storage/connect"},
      {"storage-connect", "/storage/connect"},
      {"/storage/metadata/backup", "/storage/metadata/backup"},
      {"storage-metadata-restore", "/storage/metadata/restore"},
      {"storage", nullptr},
      {"pingx", nullptr},
      {"", nullptr},
      {"/", nullptr},
  };
  for (const auto& c : cases) {
    const Command* command = FindCommand(c.typed);
    // A null path in the table marks a name that must not be found.
    if (c.path == nullptr) {
      EXPECT_EQ(command, nullptr) << c.typed;
    } else {
      // ASSERT, since the next line dereferences the command.
      ASSERT_NE(command, nullptr) << c.typed;
      EXPECT_STREQ(command->path, c.path) << c.typed;
    }
  }
}

// The exact list pins the count (nine), the registration order and each command's field text; "*"
// marks a required field, and ping shows "(no fields)" where connect, storage/connect, umount and
// restore show "(body ignored)".
TEST(Commands, AreTheNineInRegistrationOrderWithTheirFields) {
  std::vector<std::string> lines;
  for (const Command& command : Commands()) {
    lines.push_back(std::string(command.path) + " " + DescribeFields(command));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "/ping (no fields)",
                       "/connect (body ignored)",
                       "/clone src_path*, dst_path*",
                       "/storage/connect (body ignored)",
                       "/mount mount_path*, sub_dir",
                       "/umount (body ignored)",
                       "/setQuota mount_path*, capacity*",
                       "/storage/metadata/backup path*",
                       "/storage/metadata/restore (body ignored)",
                   }));
}

}  // namespace
}  // namespace ndfs::ctl
