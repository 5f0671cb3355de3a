#include "objects/messages.h"

#include <gtest/gtest.h>

namespace ndfs::objects {
namespace {

// Keys in declaration order with the common reply fields last, no white space.
TEST(Replies, WriteTheirKeysInDeclarationOrder) {
  PingRsp ping;
  ping.UsedCapacity = 18446744073709551615u;
  ping.Config = R"({"version":"1"})";
  ping.Success = true;
  MountRsp mount;
  mount.Error = "a \"b\" <c> & d\n";
  SetQuotaRsp quota;
  quota.Success = true;

  const std::pair<const Record*, const char*> cases[] = {
      {&ping,
       R"({"usedCapacity":18446744073709551615,"config":{"version":"1"},"success":true,"error":""})"},
      {&mount, R"({"version":"","success":false,"error":"a \"b\" \u003cc\u003e \u0026 d\n"})"},
      {&quota, R"({"success":true,"error":""})"},
  };
  for (const auto& [record, want] : cases) EXPECT_EQ(ToJson(*record), want);
}

TEST(Replies, AnEmptyConfigurationIsStillAnObject) {
  EXPECT_EQ(ToJson(PingRsp()), R"({"usedCapacity":0,"config":{},"success":false,"error":""})");
}

}  // namespace
}  // namespace ndfs::objects
