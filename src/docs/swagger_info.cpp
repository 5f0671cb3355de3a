/*
 * Fills the Swagger document template by replacing each text between the left and right delimiters
 * with a descriptor field: raw, quote-escaped, or, for the schemes, a JSON array. DocRegistry maps
 * instance names to immutable shared descriptors under a mutex, Docs() is the process-wide one,
 * and ReadDoc serves the unfilled template when filling fails.
 */
#include "docs/swagger_info.h"

#include <string_view>

#include "utils/json/json_writer.h"

namespace ndfs::docs {
namespace {

// Line ends count as blanks too; an all-blank action becomes empty and matches no field.
std::string_view trimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  auto pos = text.find(from);
  while (pos != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Searching resumes after the inserted text, so a replacement that contains `from` (a quote
    // becoming backslash-quote) is not matched again.
    pos = text.find(from, pos + to.size());
  }
  return text;
}

// The description lands inside a JSON string of the template; only the characters
// that would break that string's quotes are escaped here (line feeds already are).
std::string escapeText(const std::string& text) {
  return replaceAll(replaceAll(text, "\t", "\\t"), "\"", "\\\"");
}

std::string marshalSchemes(const std::vector<std::string>& schemes) {
  json::Writer w;
  w.BeginArray();
  for (const auto& s : schemes) w.String(s);
  w.EndArray();
  return w.Take();
}

// The value of one placeholder's action, such as "escape .Description".
ndfs::Error evaluate(const SwaggerInfo& info, const std::string& description,
                     std::string_view action, std::string& out) {
  std::string_view function;
  std::string_view field = action;
  // "escape .Description" splits into function "escape" and field ".Description"; an action
  // without a blank is a bare field name.
  if (const auto blank = action.find_first_of(" \t"); blank != std::string_view::npos) {
    function = action.substr(0, blank);
    field = trimBlanks(action.substr(blank));
  }
  // Description points to the copy with line feeds already escaped, not to info.description.
  const std::map<std::string_view, const std::string*> textFields = {
      {".Version", &info.version}, {".Host", &info.host},
      {".BasePath", &info.basePath}, {".Title", &info.title},
      {".Description", &description}, {".InstanceName", &info.instanceName},
  };
  if (function.empty()) {
    if (const auto it = textFields.find(field); it != textFields.end()) {
      out += *it->second;
      return {};
    }
  } else if (function == "escape") {
    if (const auto it = textFields.find(field); it != textFields.end()) {
      out += escapeText(*it->second);
      return {};
    }
  } else if (function == "marshal" && field == ".Schemes") {
    out += marshalSchemes(info.schemes);
    return {};
  }
  return NewError("unknown placeholder \"" + std::string(action) + "\"");
}

}  // namespace

ndfs::Error FillTemplate(const SwaggerInfo& info, std::string& out) {
  if (info.leftDelim.empty() || info.rightDelim.empty()) {
    return NewError("empty placeholder delimiter");
  }
  // A line feed may not stand inside a JSON string, wherever the template puts the text.
  const std::string description = replaceAll(info.description, "\n", "\\n");
  const std::string_view tpl = info.swaggerTemplate;
  std::string filled;
  filled.reserve(tpl.size() + 64);
  std::size_t pos = 0;
  while (true) {
    const auto open = tpl.find(info.leftDelim, pos);
    if (open == std::string_view::npos) break;
    const auto actionStart = open + info.leftDelim.size();
    const auto close = tpl.find(info.rightDelim, actionStart);
    // An opening delimiter without a closing one fails the whole fill; a lone closing delimiter is
    // copied as text.
    if (close == std::string_view::npos) return NewError("unclosed placeholder");
    filled.append(tpl.substr(pos, open - pos));
    const auto action = trimBlanks(tpl.substr(actionStart, close - actionStart));
    if (auto err = evaluate(info, description, action, filled)) return err;
    // Scanning resumes after the closing delimiter, so inserted values are never read as
    // placeholders.
    pos = close + info.rightDelim.size();
  }
  filled.append(tpl.substr(pos));
  out = std::move(filled);
  return {};
}

std::string SwaggerInfo::ReadDoc() const {
  std::string doc;
  // On any fill error the raw template, placeholders included, is returned.
  if (FillTemplate(*this, doc)) return swaggerTemplate;
  return doc;
}

void DocRegistry::Register(SwaggerInfo info) {
  // Registering an existing instance name replaces it; callers still holding the old pointer keep
  // the old descriptor.
  auto shared = std::make_shared<const SwaggerInfo>(std::move(info));
  std::lock_guard lock(mu_);
  docs_[shared->instanceName] = std::move(shared);
}

std::shared_ptr<const SwaggerInfo> DocRegistry::Find(const std::string& instanceName) const {
  std::lock_guard lock(mu_);
  const auto it = docs_.find(instanceName);
  return it == docs_.end() ? nullptr : it->second;
}

DocRegistry& Docs() {
  // Never destroyed: requests may still be answered while the process exits.
  static DocRegistry* registry = new DocRegistry;
  return *registry;
}

void RegisterDoc(SwaggerInfo info) { Docs().Register(std::move(info)); }

std::shared_ptr<const SwaggerInfo> FindDoc(const std::string& instanceName) {
  return Docs().Find(instanceName);
}

}  // namespace ndfs::docs
