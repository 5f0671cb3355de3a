#include "docs/ui_files.h"

#include <string>

namespace ndfs::docs {
namespace {

std::optional<std::string_view> findBuiltIn(std::string_view name) {
  for (const auto& file : UiFiles()) {
    if (file.name == name) return file.content;
  }
  return std::nullopt;
}

// The distribution's redirect page loads "oauth2-redirect.js" beside it, a name the UI
// handler does not serve; with the script inline the page works on its own.
std::string inlineRedirectScript() {
  const std::string_view page = findBuiltIn("oauth2-redirect.html").value_or("");
  const std::string_view script = findBuiltIn("oauth2-redirect.js").value_or("");
  constexpr std::string_view kScriptTag = R"(<script src="oauth2-redirect.js"></script>)";
  const auto at = page.find(kScriptTag);
  if (at == std::string_view::npos || script.find("</") != std::string_view::npos) {
    return std::string(page);
  }
  std::string out(page.substr(0, at));
  out += "<script>\n";
  out += script;
  out += "\n</script>";
  out += page.substr(at + kScriptTag.size());
  return out;
}

}  // namespace

std::optional<std::string_view> FindUiFile(std::string_view name) {
  if (name == "oauth2-redirect.js") return std::nullopt;
  if (name == "oauth2-redirect.html") {
    static const std::string page = inlineRedirectScript();
    return std::string_view(page);
  }
  return findBuiltIn(name);
}

}  // namespace ndfs::docs
