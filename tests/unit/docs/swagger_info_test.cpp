/*
 * Tests the template filling behind SwaggerInfo::ReadDoc, the unfilled fallback that FillTemplate
 * reports, and DocRegistry lookups. infoWithTemplate fixes every field, so each expected output
 * can be written out literally.
 */
#include "docs/swagger_info.h"

#include <gtest/gtest.h>

namespace ndfs::docs {
namespace {

SwaggerInfo infoWithTemplate(std::string tpl) {
  SwaggerInfo info;
  info.version = "2.1";
  info.host = "node-1:8866";
  info.basePath = "/api/v1";
  info.title = "T";
  info.description = "d";
  info.instanceName = "test";
  info.swaggerTemplate = std::move(tpl);
  return info;
}

// Blanks inside the delimiters are ignored; marshal prints the schemes as a compact JSON array,
// "[]" when empty. Line feeds in the description become \n even without escape, and escape also
// handles tabs and quotes but leaves a backslash as it is.
TEST(ReadDoc, FillsEachPlaceholderKind) {
  struct Case {
    const char* name;
    std::vector<std::string> schemes;
    std::string description;
    std::string tpl;
    std::string want;
  } cases[] = {
      {"plain fields", {}, "d", "{{.Title}} {{.Version}} {{.Host}} {{.BasePath}}",
       "T 2.1 node-1:8866 /api/v1"},
      {"blanks inside delimiters", {}, "d", "{{ .Title }}|{{  marshal   .Schemes  }}", "T|[]"},
      {"empty schemes", {}, "d", "{{ marshal .Schemes }}", "[]"},
      {"schemes as a JSON array", {"http", "https"}, "d", "{{ marshal .Schemes }}",
       R"(["http","https"])"},
      {"line feeds become backslash n", {}, "a\nb\n", R"("{{escape .Description}}")",
       R"("a\nb\n")"},
      {"tabs and quotes escaped", {}, "say \"hi\"\tnow", R"("{{escape .Description}}")",
       R"("say \"hi\"\tnow")"},
      {"line feeds escaped even without escape", {}, "a\nb", "{{.Description}}", R"(a\nb)"},
      {"backslash kept as it stands", {}, R"(a\b)", "{{escape .Description}}", R"(a\b)"},
      {"text without placeholders", {}, "d", "{\n    \"x\": 1\n}", "{\n    \"x\": 1\n}"},
      {"single braces are text", {}, "d", "{ {.Title} }", "{ {.Title} }"},
  };
  for (const auto& c : cases) {
    auto info = infoWithTemplate(c.tpl);
    info.schemes = c.schemes;
    info.description = c.description;
    EXPECT_EQ(info.ReadDoc(), c.want) << c.name;
  }
}

// Only the descriptor's own delimiters open an action, so "{{.Title}}" stays as plain text.
TEST(ReadDoc, UsesTheDescriptorsOwnDelimiters) {
  auto info = infoWithTemplate("<%.Title%> {{.Title}}");
  info.leftDelim = "<%";
  info.rightDelim = "%>";
  EXPECT_EQ(info.ReadDoc(), "T {{.Title}}");
}

// On any fill error ReadDoc returns the template unchanged and FillTemplate returns true.
TEST(ReadDoc, ServesTheTemplateUnfilledWhenItCannotBeFilled) {
  const char* templates[] = {
      "{{.Title}} and {{.Title",        // unclosed
      "{{.Title}} {{.Nope}}",           // unknown field
      "{{.Title}} {{upper .Title}}",    // unknown function
      "{{.Title}} {{marshal .Title}}",  // marshal only knows the schemes
      "{{}}",                           // empty action
  };
  for (const char* tpl : templates) {
    EXPECT_EQ(infoWithTemplate(tpl).ReadDoc(), tpl);
    std::string out;
    EXPECT_TRUE(FillTemplate(infoWithTemplate(tpl), out)) << tpl;
  }
}

// Register replaces an entry with the same instanceName, and Find returns nullptr for unknown
// names. The local registry is separate from the process-wide one behind FindDoc, RegisterDoc and
// Docs; "other" stays registered there after this test.
TEST(DocRegistry, FindsAndReplacesByInstanceName) {
  DocRegistry docs;
  EXPECT_EQ(docs.Find("test"), nullptr);

  docs.Register(infoWithTemplate("first"));
  auto other = infoWithTemplate("other");
  other.instanceName = "other";
  docs.Register(other);
  ASSERT_NE(docs.Find("test"), nullptr);
  EXPECT_EQ(docs.Find("test")->swaggerTemplate, "first");

  docs.Register(infoWithTemplate("second"));
  EXPECT_EQ(docs.Find("test")->swaggerTemplate, "second");
  EXPECT_EQ(docs.Find("other")->swaggerTemplate, "other");
  EXPECT_EQ(docs.Find("missing"), nullptr);

  // Registries are separate: the process's one has none of these.
  EXPECT_EQ(FindDoc("other"), nullptr);
  RegisterDoc(other);
  EXPECT_EQ(Docs().Find("other")->swaggerTemplate, "other");
}

}  // namespace
}  // namespace ndfs::docs
