// An API document descriptor (`SwaggerInfo`): the document template with the values
// that fill its placeholders, and registries of descriptors by instance name (the
// process's own, filled before start-up and only read afterwards; tests make others).
// A registry locks in every call, so it is safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/errors/error.h"

namespace ndfs::docs {

struct SwaggerInfo {
  std::string version;
  std::string host;
  std::string basePath;
  std::vector<std::string> schemes;
  std::string title;
  std::string description;
  std::string instanceName;
  std::string swaggerTemplate;
  std::string leftDelim = "{{";
  std::string rightDelim = "}}";

  // The document: the template with every placeholder filled. The template knows
  //   {{ .Version }} {{ .Host }} {{ .BasePath }} {{ .Title }}   the value as it stands,
  //   {{ .Description }}          the description, each line feed written as \n,
  //   {{ escape .Description }}   the same with tabs and double quotes escaped too,
  //   {{ marshal .Schemes }}      the schemes as a JSON array,
  // with the descriptor's own delimiters and blanks allowed inside them. If the template
  // cannot be parsed or filled (an unclosed or unknown placeholder), the template
  // itself is returned unfilled.
  std::string ReadDoc() const;
};

// Fills `info.swaggerTemplate`; fails on an unclosed or unknown placeholder.
ndfs::Error FillTemplate(const SwaggerInfo& info, std::string& out);

class DocRegistry {
 public:
  // Registers `info` under its instance name, replacing an earlier one of that name.
  void Register(SwaggerInfo info);

  // The descriptor registered under `instanceName`, or nullptr when there is none.
  std::shared_ptr<const SwaggerInfo> Find(const std::string& instanceName) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const SwaggerInfo>> docs_;  // guarded by mu_
};

// The process's registry.
DocRegistry& Docs();

// Docs().Register(info) and Docs().Find(instanceName).
void RegisterDoc(SwaggerInfo info);
std::shared_ptr<const SwaggerInfo> FindDoc(const std::string& instanceName);

}  // namespace ndfs::docs
