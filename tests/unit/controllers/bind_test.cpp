/*
 * Tests ShouldBindReq, which fills a request record from an AgentRequest and then checks its
 * required fields. JSON bodies are read when the content type names JSON, with keys matched
 * exactly or without regard to case. GET queries and URL-encoded bodies are read as forms keyed by
 * field name. Every failure comes back as one error whose text starts with kPrefix, followed by
 * the decoder's message or by one validation line per missing field.
 */
#include "controllers/bind.h"

#include <gtest/gtest.h>

#include <string>

namespace ndfs::controllers {
namespace {

using ndfs::objects::AgentRequest;

AgentRequest jsonPost(std::string body) {
  AgentRequest r;
  r.method = "POST";
  r.url = "/api/v1/mount";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Every binding error starts with this text, and the tests compare what follows it.
const std::string kPrefix = "bind request body failed: ";

// The validation line MountReq yields when MountPath is empty; the empty-object case expects it.
std::string mountLine() {
  return "Key: 'MountReq.MountPath' Error:Field validation for 'MountPath' failed on the "
         "'required' tag";
}

// Keys match exactly or regardless of case. A later duplicate replaces an earlier value unless it
// is null, unknown keys are ignored, and anything after the first JSON value is skipped. Blanks
// are not trimmed, so a lone space satisfies the required check.
TEST(ShouldBindReq, DecodesJsonKeysExactlyOrWithoutRegardToCase) {
  struct Case {
    const char* name;
    const char* body;
    const char* mountPath;
    const char* subDir;
  };
  const Case cases[] = {
      {"exact keys", R"({"mount_path":"/mnt/a","sub_dir":"s"})", "/mnt/a", "s"},
      {"capital keys", R"({"MOUNT_PATH":"/mnt/a","Sub_Dir":"s"})", "/mnt/a", "s"},
      {"later duplicate wins", R"({"mount_path":"/a","MOUNT_PATH":"/b"})", "/b", ""},
      {"null keeps the earlier value", R"({"mount_path":"/a","mount_path":null})", "/a", ""},
      {"unknown keys ignored", R"({"mount_path":"/a","nope":[1,{"x":2}],"sub":1})", "/a", ""},
      {"only the first value counts", R"({"mount_path":"/a"} {"mount_path":"/b"} junk)", "/a", ""},
      {"white space around", " \n\t{\"mount_path\" : \"/a\"}\n", "/a", ""},
      {"a single blank passes validation", R"({"mount_path":" "})", " ", ""},
      {"common fields",
       R"({"mount_path":"/a","taskid":"t","CBURL":"u","user":"x","ctx":null,"param":{"k":[1]}})",
       "/a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndfs::objects::MountReq req;
    ndfs::Error err = ShouldBindReq(jsonPost(c.body), req);
    // ASSERT_FALSE returns from the whole test on the first case that fails, so later cases go
    // unchecked until it passes.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(req.MountPath, c.mountPath);
    EXPECT_EQ(req.SubDir, c.subDir);
  }
}

// Key case is ignored for the common fields too, and Param keeps the raw JSON value it was given,
// compared against a freshly parsed copy.
TEST(ShouldBindReq, FillsTheCommonFieldsAndKeepsParamUninterpreted) {
  ndfs::objects::MountReq req;
  ASSERT_FALSE(ShouldBindReq(
      jsonPost(
          R"({"mount_path":"/a","TaskID":"t","cburl":"u","User":"me","Ctx":null,"Param":[1,"x",{"y":null}]})"),
      req));
  EXPECT_EQ(req.TaskID, "t");
  EXPECT_EQ(req.CbURL, "u");
  EXPECT_EQ(req.User, "me");
  EXPECT_EQ(req.Param, nlohmann::json::parse(R"([1,"x",{"y":null}])"));
}

// Empty or blank bodies give EOF, a truncated object gives unexpected EOF, and a type mismatch
// names the JSON kind and the field or record it was meant for.
TEST(ShouldBindReq, ReportsDecodingFailures) {
  struct Case {
    const char* name;
    const char* body;
    const char* startsWith;  // after the common prefix
  };
  const Case cases[] = {
      {"empty body", "", "EOF"},
      {"white space only", " \r\n\t ", "EOF"},
      {"cut short", R"({"mount_path":"/a")", "unexpected EOF"},
      {"not JSON", "mount_path=/a", "parse error"},
      {"number for a text", R"({"mount_path":"/a","sub_dir":5})",
       "json: cannot unmarshal number into field MountReq.sub_dir of type string"},
      {"object for ctx", R"({"mount_path":"/a","ctx":{}})",
       "json: cannot unmarshal object into field MountReq.Ctx"},
      {"text for ctx", R"({"mount_path":"/a","CTX":"x"})",
       "json: cannot unmarshal string into field MountReq.Ctx"},
      {"array for the record", R"([{"mount_path":"/a"}])",
       "json: cannot unmarshal array into value of type MountReq"},
      {"text for the record", R"("x")",
       "json: cannot unmarshal string into value of type MountReq"},
      {"invalid UTF-8 in a text", "{\"mount_path\":\"/a\xff\"}", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndfs::objects::MountReq req;
    ndfs::Error err = ShouldBindReq(jsonPost(c.body), req);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(kPrefix + c.startsWith)) << err.Text();
  }
}

// Nesting is bounded: 200000 levels of arrays inside param fail with exceeded max depth, while
// 9000 levels still bind, so the limit lies between them.
TEST(ShouldBindReq, BoundsTheNestingOfKeptValues) {
  // For example, nested(3) gives {"mount_path":"/a","param":[[[]]]}.
  auto nested = [](int depth) {
    return R"({"mount_path":"/a","param":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}";
  };
  ndfs::objects::MountReq deep;
  EXPECT_EQ(ShouldBindReq(jsonPost(nested(200000)), deep).Text(), kPrefix + "exceeded max depth");
  ndfs::objects::MountReq fine;
  EXPECT_FALSE(ShouldBindReq(jsonPost(nested(9000)), fine));
}

// A number given for capacity fails at decoding, and no validation lines, which start with Key:,
// are appended after it.
TEST(ShouldBindReq, ATypeMismatchSkipsValidation) {
  ndfs::objects::SetQuotaReq req;
  ndfs::Error err = ShouldBindReq(jsonPost(R"({"capacity":10})"), req);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("Key: "), std::string::npos) << err.Text();
}

// Validation writes one line per empty required field, joined by newlines in field order. An empty
// string counts as missing, as DstPath shows.
TEST(ShouldBindReq, WritesOneValidationLinePerMissingField) {
  {
    ndfs::objects::MountReq req;
    EXPECT_EQ(ShouldBindReq(jsonPost("{}"), req).Text(), kPrefix + mountLine());
  }
  {
    ndfs::objects::SetQuotaReq req;
    EXPECT_EQ(ShouldBindReq(jsonPost("{}"), req).Text(),
              kPrefix +
                  "Key: 'SetQuotaReq.MountPath' Error:Field validation for 'MountPath' failed on "
                  "the 'required' tag\n"
                  "Key: 'SetQuotaReq.Capacity' Error:Field validation for 'Capacity' failed on the "
                  "'required' tag");
  }
  {
    ndfs::objects::CloneReq req;
    EXPECT_EQ(ShouldBindReq(jsonPost(R"({"src_path":"/a","dst_path":""})"), req).Text(),
              kPrefix +
                  "Key: 'CloneReq.DstPath' Error:Field validation for 'DstPath' failed on the "
                  "'required' tag");
  }
  {
    // A null body decodes to nothing; validation then names the field.
    ndfs::objects::BackupReq req;
    EXPECT_EQ(
        ShouldBindReq(jsonPost("null"), req).Text(),
        kPrefix +
            "Key: 'BackupReq.Path' Error:Field validation for 'Path' failed on the 'required' tag");
  }
}

// PingReq has no required field, so any object binds, but an empty body still fails at decoding
// with EOF.
TEST(ShouldBindReq, PingAcceptsAnyObjectButNotAnEmptyBody) {
  ndfs::objects::PingReq req;
  EXPECT_FALSE(ShouldBindReq(jsonPost(R"({"anything":[1,2]})"), req));
  EXPECT_EQ(ShouldBindReq(jsonPost(""), req).Text(), kPrefix + "EOF");
}

// Form binding uses field names such as MountPath, not JSON keys, and turns plus into a blank. GET
// ignores the body, a URL-encoded POST body wins over the query, and without a content type only
// the query is read. The media type must match case-sensitively, parameters after it are ignored,
// and a broken percent escape drops the value so the required check fails.
TEST(ShouldBindReq, DecodesFormsByFieldName) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    const char* contentType;  // nullptr: no header
    const char* body;
    const char* mountPath;  // nullptr: binding fails
  };
  const Case cases[] = {
      {"GET reads the query", "GET", "/api/v1/mount?MountPath=%2Fmnt%2Fa&SubDir=s", nullptr, "",
       "/mnt/a"},
      {"GET ignores a JSON body", "GET", "/api/v1/mount", "application/json",
       R"({"mount_path":"/a"})", nullptr},
      {"form keys are field names", "GET", "/api/v1/mount?mount_path=/a", nullptr, "", nullptr},
      {"plus is a blank", "GET", "/api/v1/mount?MountPath=a+b", nullptr, "", "a b"},
      {"URL-encoded body", "POST", "/api/v1/mount", "application/x-www-form-urlencoded",
       "MountPath=/b", "/b"},
      {"body before query", "POST", "/api/v1/mount?MountPath=/q",
       "application/x-www-form-urlencoded", "MountPath=/b", "/b"},
      {"no content type: query only", "POST", "/api/v1/mount?MountPath=/q", nullptr, "MountPath=/b",
       "/q"},
      {"media type is case-sensitive", "POST", "/api/v1/mount", "Application/JSON",
       R"({"mount_path":"/a"})", nullptr},
      {"parameters after the media type", "POST", "/api/v1/mount",
       "application/json; charset=utf-8", R"({"mount_path":"/a"})", "/a"},
      {"broken escape dropped", "GET", "/api/v1/mount?MountPath=%zz", nullptr, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRequest r;
    r.method = c.method;
    r.url = c.url;
    // The header name is lower case here while jsonPost writes Content-Type, and both spellings
    // are found.
    if (c.contentType != nullptr) r.headers = {{"content-type", c.contentType}};
    r.body = c.body;
    ndfs::objects::MountReq req;
    ndfs::Error err = ShouldBindReq(r, req);
    // A null expectation only requires binding to fail, whatever the reason.
    if (c.mountPath == nullptr) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(req.MountPath, c.mountPath);
  }
}

}  // namespace
}  // namespace ndfs::controllers
