// The Swagger UI files built into the binary: the icons, style sheet, scripts, source
// maps and OAuth2 redirect page of the published static distribution, and our own UI
// page. Read-only data for the life of the process; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace ndfs::docs {

struct UiFile {
  std::string_view name;     // the file's name in the distribution, such as "swagger-ui.css"
  std::string_view content;  // its bytes, unchanged
};

// Every built-in file, as copied at build time (defined in the generated source).
std::span<const UiFile> UiFiles();

// What is served for the file `name`, or nothing when there is no such file. Every file
// is served as built in, except "oauth2-redirect.html", which carries its script inline
// because that script is not served on its own.
std::optional<std::string_view> FindUiFile(std::string_view name);

}  // namespace ndfs::docs
