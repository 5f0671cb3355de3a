/*
 * Checks that ServeSwagger picks its answer from the file name in the request URI, using a
 * DocRegistry that SetUp fills through RegisterSwaggerInfo. Expected bodies are read from the UI
 * files on disk and from NewSwaggerInfo().ReadDoc(), so the tests follow whatever assets are
 * installed rather than fixed text. Each answer's status, content type and body are compared in
 * turn. An empty registry is used to show that only doc.json depends on the descriptor.
 */
#include "docs/swagger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "docs/doc_template.h"
#include "docs/swagger_info.h"

namespace ndfs::docs {
namespace {

std::string readFile(const std::string& path) {
  // Binary mode keeps the bytes unchanged, so the PNG and source-map bodies can be compared byte
  // for byte.
  std::ifstream in(path, std::ios::binary);
  // A missing file fails the test but still returns an empty string, so the case shows up later as
  // a body-size mismatch instead of stopping the run.
  EXPECT_TRUE(in.good()) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string distFile(const std::string& name) {
  // NDFS_SWAGGER_UI_DIR is used as the directory of the UI files, with no trailing slash expected.
  return readFile(std::string(NDFS_SWAGGER_UI_DIR) + "/" + name);
}

class ServeSwaggerTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test starts from its own freshly registered
  // descriptor.
  void SetUp() override { RegisterSwaggerInfo(docs_); }
  // Routes through the fixture's registry; the 500 test calls ServeSwagger directly with an empty
  // one instead.
  StaticAnswer Serve(const std::string& uri) const { return ServeSwagger(uri, docs_); }
  DocRegistry docs_;
};

TEST_F(ServeSwaggerTest, AnswersByTheFileNameInTheUri) {
  constexpr const char* kJs = "application/javascript";
  constexpr const char* kCss = "text/css; charset=utf-8";
  constexpr const char* kHtml = "text/html; charset=utf-8";
  const std::string doc = NewSwaggerInfo().ReadDoc();
  const std::string page = readFile(NDFS_UI_PAGE);
  struct Case {
    std::string uri;
    int status;
    std::string contentType;
    std::string body;
  } cases[] = {
      {"/swagger/doc.json", 200, "application/json; charset=utf-8", doc},
      {"/swagger/index.html", 200, kHtml, page},
      {"/swagger/favicon-16x16.png", 200, "image/png", distFile("favicon-16x16.png")},
      {"/swagger/favicon-32x32.png", 200, "image/png", distFile("favicon-32x32.png")},
      {"/swagger/swagger-ui.css", 200, kCss, distFile("swagger-ui.css")},
      {"/swagger/swagger-ui.css.map", 200, kCss, distFile("swagger-ui.css.map")},
      {"/swagger/swagger-ui.js", 200, kJs, distFile("swagger-ui.js")},
      {"/swagger/swagger-ui.js.map", 200, kJs, distFile("swagger-ui.js.map")},
      {"/swagger/swagger-ui-bundle.js", 200, kJs, distFile("swagger-ui-bundle.js")},
      {"/swagger/swagger-ui-bundle.js.map", 200, kJs, distFile("swagger-ui-bundle.js.map")},
      {"/swagger/swagger-ui-standalone-preset.js", 200, kJs,
       distFile("swagger-ui-standalone-preset.js")},
      {"/swagger/swagger-ui-standalone-preset.js.map", 200, kJs,
       distFile("swagger-ui-standalone-preset.js.map")},
      // A query after the file name answers like the bare name, even when it names
      // another file.
      {"/swagger/doc.json?x=1", 200, "application/json; charset=utf-8", doc},
      {"/swagger/index.html?url=doc.json", 200, kHtml, page},
      {"/swagger/swagger-ui.css?v=swagger-ui.css.map", 200, kCss, distFile("swagger-ui.css")},
      {"/swagger/swagger-ui.css.map?v=1", 200, kCss, distFile("swagger-ui.css.map")},
      // Nothing the handler knows by name.
      {"/swagger/", 404, "text/plain; charset=utf-8", "Not Found"},
      {"/swagger/nope.txt", 404, "text/plain; charset=utf-8", "Not Found"},
      {"/swagger/doc.jso", 404, "text/plain; charset=utf-8", "Not Found"},
      {"/swagger/swagger-initializer.js", 404, "text/plain; charset=utf-8", "Not Found"},
      {"/swagger/swagger-ui-es-bundle.js", 404, "text/plain; charset=utf-8", "Not Found"},
      {"/swagger/oauth2-redirect.js", 404, "text/plain; charset=utf-8", "Not Found"},
      {"/swagger/xoauth2-redirect.html", 404, "text/plain; charset=utf-8", "Not Found"},
  };
  for (const auto& c : cases) {
    // Tags every failure inside the loop with the URI of the case that produced it.
    SCOPED_TRACE(c.uri);
    const StaticAnswer answer = Serve(c.uri);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.contentType, c.contentType);
    // The bodies are compared with == rather than EXPECT_EQ, so a mismatch prints only the two
    // sizes and not the full JavaScript bundles.
    EXPECT_TRUE(answer.body == c.body) << "body of " << answer.body.size() << " bytes, want "
                                       << c.body.size();
  }
}

TEST_F(ServeSwaggerTest, RedirectPageCarriesItsScriptInline) {
  const StaticAnswer answer = Serve("/swagger/oauth2-redirect.html");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.contentType, "text/html; charset=utf-8");
  // The page must not point the browser at the script file, which this handler answers with 404.
  EXPECT_EQ(answer.body.find("src=\"oauth2-redirect.js\""), std::string::npos);
  // The whole dist script must appear inside the page instead.
  EXPECT_NE(answer.body.find(distFile("oauth2-redirect.js")), std::string::npos);
  // The closing tag shows the page goes on past the inlined script.
  EXPECT_NE(answer.body.find("</html>"), std::string::npos);
}

TEST_F(ServeSwaggerTest, UiPageCarriesTheTitleAndSettings) {
  const std::string page = Serve("/swagger/index.html").body;
  for (const char* want : {
           "<title>Swagger UI</title>",
           R"(href="./swagger-ui.css")",
           R"(src="./swagger-ui-bundle.js")",
           R"(src="./swagger-ui-standalone-preset.js")",
           R"(url: "doc.json",)",
           R"(docExpansion: "list",)",
           "deepLinking: true,",
           "defaultModelsExpandDepth: 1,",
           "persistAuthorization: false,",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  // The settings must not include a default OAuth2 client id.
  EXPECT_EQ(page.find("clientId"), std::string::npos) << "no default OAuth2 client id";
}

TEST_F(ServeSwaggerTest, DocumentWithoutDescriptorAnswers500WithEmptyBody) {
  const DocRegistry empty;
  const StaticAnswer answer = ServeSwagger("/swagger/doc.json", empty);
  EXPECT_EQ(answer.status, 500);
  // On failure the body is empty, not the usual "Not Found" text.
  EXPECT_EQ(answer.body, "");
  // The static files do not depend on the descriptor.
  EXPECT_EQ(ServeSwagger("/swagger/index.html", empty).status, 200);
}

}  // namespace
}  // namespace ndfs::docs
