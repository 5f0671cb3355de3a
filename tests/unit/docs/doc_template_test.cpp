/*
 * Checks the API document that NewSwaggerInfo().ReadDoc() serves: byte for byte against the golden
 * file named by NDFS_DOC_GOLDEN, then parsed with nlohmann ordered_json, which keeps keys in
 * document order so that keysOf can compare their order. The parsed checks cover the top-level and
 * info keys, the nine POST commands with their headers, body and responses, and the definitions,
 * including that every $ref under paths names one of them.
 */
#include "docs/doc_template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace ndfs::docs {
namespace {

using nlohmann::ordered_json;

std::string readFile(const std::string& path) {
  // Binary mode keeps line ends as they are in the file; a missing file reads as "", which the
  // assertion after the call catches.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> keysOf(const ordered_json& object) {
  // Keys come out in the order they appear in the document, since ordered_json keeps insertion
  // order.
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(AgentDocument, MatchesTheGoldenTextByteForByte) {
  const std::string golden = readFile(NDFS_DOC_GOLDEN);
  ASSERT_FALSE(golden.empty()) << NDFS_DOC_GOLDEN;
  const std::string doc = NewSwaggerInfo().ReadDoc();
  EXPECT_EQ(doc, golden);
  // The document must end exactly at the closing brace, with no trailing newline.
  EXPECT_EQ(doc.back(), '}') << "no line end after the closing brace";
}

TEST(AgentDocument, DescriptorHoldsTheAgentsValues) {
  const SwaggerInfo info = NewSwaggerInfo();
  EXPECT_EQ(info.version, "1.0");
  EXPECT_EQ(info.host, "");
  EXPECT_EQ(info.basePath, "/api/v1");
  EXPECT_TRUE(info.schemes.empty());
  EXPECT_EQ(info.title, "NIMBRA-DFS API");
  EXPECT_EQ(info.description, "nimbra-dfs");
  EXPECT_EQ(info.instanceName, "swagger");
  EXPECT_EQ(info.leftDelim, "{{");
  EXPECT_EQ(info.rightDelim, "}}");
  std::string filled;
  // FillTemplate returns true when it fails and the template would be served unfilled, so false
  // here means the template filled.
  EXPECT_FALSE(FillTemplate(info, filled)) << "the template must fill, not fall back";
}

class ParsedDocument : public ::testing::Test {
 protected:
  // parse throws on text that is not valid JSON, which fails each case in SetUp.
  void SetUp() override { doc_ = ordered_json::parse(NewSwaggerInfo().ReadDoc()); }
  ordered_json doc_;
};

TEST_F(ParsedDocument, TopLevelAndInfoKeysComeInOrder) {
  // No "host": Swagger UI sends its requests to the agent that served the page.
  EXPECT_EQ(keysOf(doc_), (std::vector<std::string>{"schemes", "swagger", "info", "basePath",
                                                    "paths", "definitions"}));
  EXPECT_EQ(doc_["schemes"], ordered_json::array());
  EXPECT_EQ(doc_["swagger"], "2.0");
  const auto& info = doc_["info"];
  EXPECT_EQ(keysOf(info), (std::vector<std::string>{"description", "title", "termsOfService",
                                                    "contact", "version"}));
  EXPECT_EQ(info["title"], "NIMBRA-DFS API");
  EXPECT_EQ(info["contact"]["name"], "API Support");
  EXPECT_TRUE(info["termsOfService"].get<std::string>().starts_with("https://"));
}

TEST_F(ParsedDocument, ListsTheNineCommandsWithTheirOperations) {
  struct Want {
    const char* path;
    const char* summary;
    const char* body;  // nullptr when the command declares no body
    const char* ok;
  } wants[] = {
      {"/clone", "Clone", "objects.CloneReq", "objects.CloneRsp"},
      {"/connect", "Connect", nullptr, "objects.PingRsp"},
      {"/mount", "Mount", "objects.MountReq", "objects.MountRsp"},
      {"/ping", "Ping", nullptr, "objects.PingRsp"},
      {"/setQuota", "SetQuota", "objects.SetQuotaReq", "objects.SetQuotaRsp"},
      {"/storage/connect", "ConnectStorage", nullptr, "objects.PingRsp"},
      {"/storage/metadata/backup", "SetupStorageMetadataBackup", "objects.BackupReq",
       "objects.BackupRsp"},
      {"/storage/metadata/restore", "RestoreStorageMetadata", nullptr, "objects.PingRsp"},
      {"/umount", "UMount", nullptr, "objects.PingRsp"},
  };
  std::vector<std::string> wantPaths;
  for (const auto& w : wants) wantPaths.push_back(w.path);
  // The paths must appear in exactly this order, which is also sorted.
  ASSERT_EQ(keysOf(doc_["paths"]), wantPaths);

  for (const auto& w : wants) {
    SCOPED_TRACE(w.path);
    const auto& item = doc_["paths"][w.path];
    ASSERT_EQ(keysOf(item), std::vector<std::string>{"post"});
    const auto& op = item["post"];
    EXPECT_EQ(keysOf(op), (std::vector<std::string>{"description", "consumes", "produces",
                                                    "summary", "parameters", "responses"}));
    EXPECT_EQ(op["summary"], w.summary);
    EXPECT_EQ(op["consumes"], ordered_json::array({"application/json"}));
    EXPECT_EQ(op["produces"], ordered_json::array({"application/json"}));
    // Every command answers through a callback: without both headers it is refused.
    const auto& params = op["parameters"];
    // The two headers always come first; a body parameter is a third entry only when the command
    // declares one.
    ASSERT_EQ(params.size(), w.body ? 3u : 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& header = params[i];
      EXPECT_EQ(keysOf(header), (std::vector<std::string>{"description", "name", "in",
                                                          "required", "type"}));
      EXPECT_EQ(header["name"], i == 0 ? "callbackurl" : "taskuuid");
      EXPECT_EQ(header["in"], "header");
      EXPECT_EQ(header["required"], true);
      EXPECT_EQ(header["type"], "string");
    }
    if (w.body) {
      const auto& param = params[2];
      EXPECT_EQ(keysOf(param), (std::vector<std::string>{"description", "name", "in",
                                                         "required", "schema"}));
      EXPECT_EQ(param["name"], "data");
      EXPECT_EQ(param["in"], "body");
      EXPECT_EQ(param["required"], true);
      EXPECT_EQ(param["schema"]["$ref"], std::string("#/definitions/") + w.body);
    }
    const auto& responses = op["responses"];
    EXPECT_EQ(keysOf(responses), (std::vector<std::string>{"200", "400", "404", "500"}));
    EXPECT_EQ(responses["200"]["description"], "OK");
    EXPECT_EQ(responses["200"]["schema"]["$ref"], std::string("#/definitions/") + w.ok);
    for (const char* code : {"400", "404", "500"}) {
      EXPECT_EQ(responses[code]["schema"]["$ref"], "#/definitions/utils.HttpPostError") << code;
    }
  }
  // The two commands share one description text.
  EXPECT_EQ(doc_["paths"]["/umount"]["post"]["description"],
            doc_["paths"]["/mount"]["post"]["description"]);
}

// Walks every value and collects the "$ref" texts.
void collectRefs(const ordered_json& value, std::vector<std::string>& refs) {
  // A "$ref" value is read with get<std::string>, which throws if it is not a string; recursing
  // into it afterwards adds nothing because a string has no children.
  if (value.is_object()) {
    for (const auto& item : value.items()) {
      if (item.key() == "$ref") refs.push_back(item.value().get<std::string>());
      collectRefs(item.value(), refs);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) collectRefs(element, refs);
  }
}

// Each schema keeps "required" between "type" and "properties" when it has one, lists only names
// that are properties, sorts its properties, and puts a property's description first.
TEST_F(ParsedDocument, DefinitionsAreOrderedAndEveryRefResolves) {
  const auto& defs = doc_["definitions"];
  EXPECT_EQ(keysOf(defs),
            (std::vector<std::string>{"objects.BackupReq", "objects.BackupRsp",
                                      "objects.CloneReq", "objects.CloneRsp", "objects.MountReq",
                                      "objects.MountRsp", "objects.PingRsp",
                                      "objects.SetQuotaReq", "objects.SetQuotaRsp",
                                      "utils.HttpPostError"}));
  for (const auto& def : defs.items()) {
    SCOPED_TRACE(def.key());
    const auto& schema = def.value();
    EXPECT_EQ(schema["type"], "object");
    auto keys = keysOf(schema);
    if (schema.contains("required")) {
      EXPECT_EQ(keys, (std::vector<std::string>{"type", "required", "properties"}));
      for (const auto& name : schema["required"]) {
        EXPECT_TRUE(schema["properties"].contains(name.get<std::string>())) << name;
      }
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"type", "properties"}));
    }
    auto props = keysOf(schema["properties"]);
    EXPECT_TRUE(std::is_sorted(props.begin(), props.end()));
    for (const auto& prop : schema["properties"].items()) {
      if (prop.value().contains("description")) {
        EXPECT_EQ(keysOf(prop.value()).front(), "description") << prop.key();
      }
    }
  }

  std::vector<std::string> refs;
  collectRefs(doc_["paths"], refs);
  // Without this the loop below would pass with no refs checked at all.
  ASSERT_FALSE(refs.empty());
  for (const auto& ref : refs) {
    ASSERT_TRUE(ref.starts_with("#/definitions/")) << ref;
    // The name after the "#/definitions/" prefix must be a key of definitions.
    EXPECT_TRUE(defs.contains(ref.substr(std::string("#/definitions/").size()))) << ref;
  }
}

}  // namespace
}  // namespace ndfs::docs
