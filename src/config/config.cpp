#include "config/config.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

// yaml-cpp 0.7's node headers trip g++ 12's dangling-pointer analysis (a false positive
// inside the library); silence it for those headers only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#include <yaml-cpp/yaml.h>
#pragma GCC diagnostic pop

#include "utils/json/json_writer.h"
#include "utils/log/log.h"
#include "utils/os/io.h"

namespace ndfs::config {

Configuration dfsConfig;

namespace {

// One key of the record: either a text leaf or a section with keys of its own. The
// same table drives the YAML decoder and the JSON form, so the two cannot drift apart.
struct Field {
  std::string_view yamlKey;
  std::string_view jsonKey;
  std::string* text = nullptr;  // set for leaves only
  std::vector<Field> children;  // set for sections only
  bool echoed = true;           // false: decoded, but left out of the JSON form
};

Field leaf(std::string_view key, std::string* text) { return Field{key, key, text, {}}; }
Field leaf(std::string_view yamlKey, std::string_view jsonKey, std::string* text) {
  return Field{yamlKey, jsonKey, text, {}};
}
Field section(std::string_view key, std::vector<Field> children) {
  return Field{key, key, nullptr, std::move(children)};
}
Field section(std::string_view yamlKey, std::string_view jsonKey, std::vector<Field> children) {
  return Field{yamlKey, jsonKey, nullptr, std::move(children)};
}
Field unechoed(Field f) {
  f.echoed = false;
  return f;
}

// The record's keys in declaration order, bound to the fields of `c`.
Field fieldsOf(Configuration& c) {
  auto& d = c.Storage.Driver;
  auto& b = c.Storage.Backend;
  // clang-format off
  return section("", {
      leaf("version", &c.Version),
      section("storage", {
          leaf("directory", &c.Storage.Directory),
          section("driver", {
              leaf("mountPoint", &d.MountPoint),
              leaf("type", &d.Type),
              section("metadata", "Metadata", {
                  leaf("driver", &d.Metadata.Driver),
                  leaf("storageIp", &d.Metadata.StorageIp),
                  leaf("masterName", &d.Metadata.MasterName),
                  leaf("password", &d.Metadata.Password),
                  leaf("port", &d.Metadata.Port),
              }),
              leaf("backupMeta", &d.BackupMeta),
          }),
          section("backend", {
              leaf("type", &b.Type),
              leaf("endpoint", &b.Endpoint),
              leaf("accessKey", &b.AccessKey),
              leaf("secretKey", &b.SecretKey),
          }),
      }),
      section("http", "HTTP", {
          leaf("addr", "Addr", &c.HTTP.Addr),
          unechoed(leaf("maxConnsPerClient", &c.HTTP.MaxConnsPerClient)),
      }),
      section("metrics", "Metrics", {
          leaf("addr", "Addr", &c.Metrics.Addr),
          unechoed(leaf("listen", &c.Metrics.Listen)),
          unechoed(leaf("public", &c.Metrics.Public)),
      }),
      unechoed(section("security", {
          leaf("tokenFile", &c.Security.TokenFile),
          leaf("tlsCertFile", &c.Security.TlsCertFile),
          leaf("tlsKeyFile", &c.Security.TlsKeyFile),
          leaf("clientCAFile", &c.Security.ClientCAFile),
          leaf("allowedPaths", &c.Security.AllowedPaths),
          leaf("callbackHosts", &c.Security.CallbackHosts),
      })),
      unechoed(section("delivery", {
          leaf("spoolDir", &c.Delivery.SpoolDir),
          leaf("retryFor", &c.Delivery.RetryFor),
          leaf("spoolMax", &c.Delivery.SpoolMax),
      })),
      unechoed(section("log", {leaf("level", &c.Log.Level)})),
      unechoed(section("node", {
          leaf("redisConfig", &c.Node.RedisConfig),
          leaf("redisExporter", &c.Node.RedisExporter),
      })),
  });
  // clang-format on
}

const char* shapeName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "text";
    default:
      return "nothing";
  }
}

std::string shapeError(const YAML::Mark& mark, const std::string& path, const char* want,
                       const YAML::Node& got) {
  return fmt::format("line {}: cannot decode {} into {} ({} expected)", mark.line + 1,
                     shapeName(got), path, want);
}

// A key as the reader sees it, quoted and escaped: it comes from the file verbatim.
std::string quoted(const std::string& key) {
  ndfs::json::Writer w;
  w.String(key);
  return w.Take();
}

// Applies the pairs of `map` in their written order, so a key given twice is applied
// twice: the later text wins and a repeated section merges into the earlier one. Every
// value of the wrong shape is reported, not just the first, and so is every key that
// matches nothing (the agent ignores those).
void decodeSection(const YAML::Node& map, const Field& fields, const std::string& path,
                   DecodeReport& report) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    // The iterator hands out a temporary pair: copy the nodes (they share their data),
    // a reference would dangle.
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    const Field* match = nullptr;
    if (key.IsScalar()) {
      for (const Field& f : fields.children) {
        if (key.Scalar() == f.yamlKey) match = &f;
      }
    }
    if (match == nullptr) {
      const std::string name = key.IsScalar() ? key.Scalar() : std::string("?");
      report.unknownKeys.push_back(fmt::format("line {}: unknown key {}", key.Mark().line + 1,
                                               quoted(path.empty() ? name : path + "." + name)));
      continue;
    }
    const Field& f = *match;
    const std::string where =
        path.empty() ? std::string(f.yamlKey) : path + "." + std::string(f.yamlKey);
    report.keyLines[where] = key.Mark().line + 1;
    if (f.text != nullptr) {
      if (value.IsNull()) {
        f.text->clear();
      } else if (value.IsScalar()) {
        *f.text = value.Scalar();
      } else {
        report.errors.push_back(shapeError(key.Mark(), where, "text", value));
      }
    } else if (value.IsMap()) {
      decodeSection(value, f, where, report);
    } else if (!value.IsNull()) {
      report.errors.push_back(shapeError(key.Mark(), where, "a mapping", value));
    }
  }
}

// Whether the quoted scalar starting at text[pos] has its closing quote. Inside single
// quotes '' is an escaped quote; inside double quotes a backslash escapes the next byte.
bool quoteClosed(const std::string& text, std::size_t pos) {
  const char quote = text[pos];
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
      } else {
        return true;
      }
    }
  }
  return false;
}

// yaml-cpp ends a quoted scalar that is never closed at the end of the text and accepts
// the file, swallowing every line after the quote into the value. Such a file is
// malformed YAML, so every quoted scalar is checked for its closing quote here. A node's
// mark is the byte offset of its first character (the quote) in the text it was read from.
//
// Anchors and aliases make the document a graph, possibly with cycles (`a: &x {b: *x}`):
// each mapping and sequence is walked once, so neither a cycle nor a fan of aliases can
// exhaust the stack or the time.
void findUnclosedQuotes(const YAML::Node& node, const std::string& text,
                        std::vector<std::string>& errors, std::vector<YAML::Node>& walked) {
  if (node.IsScalar()) {
    const YAML::Mark mark = node.Mark();
    if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= text.size()) return;
    const auto pos = static_cast<std::size_t>(mark.pos);
    if ((text[pos] == '\'' || text[pos] == '"') && !quoteClosed(text, pos)) {
      errors.push_back(fmt::format("line {}, column {}: found unexpected end of stream in a "
                                   "quoted scalar",
                                   mark.line + 1, mark.column + 1));
    }
    return;
  }
  if (!node.IsMap() && !node.IsSequence()) return;
  for (const YAML::Node& seen : walked) {
    if (seen.is(node)) return;
  }
  walked.push_back(node);
  if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      const YAML::Node key = it->first;
      const YAML::Node value = it->second;
      findUnclosedQuotes(key, text, errors, walked);
      findUnclosedQuotes(value, text, errors, walked);
    }
  } else {
    for (auto it = node.begin(); it != node.end(); ++it) {
      findUnclosedQuotes(*it, text, errors, walked);
    }
  }
}

void visitLeaves(const Field& fields, const std::string& path,
                 const std::function<void(const std::string&, const std::string&)>& visit) {
  for (const Field& f : fields.children) {
    const std::string key =
        path.empty() ? std::string(f.yamlKey) : path + "." + std::string(f.yamlKey);
    if (f.text != nullptr) {
      visit(key, *f.text);
    } else {
      visitLeaves(f, key, visit);
    }
  }
}

void writeJson(ndfs::json::Writer& w, const Field& fields) {
  w.BeginObject();
  for (const Field& f : fields.children) {
    if (!f.echoed) continue;
    w.Key(f.jsonKey);
    if (f.text != nullptr) {
      w.String(*f.text);
    } else {
      writeJson(w, f);
    }
  }
  w.EndObject();
}

}  // namespace

DecodeReport DecodeConfigText(const std::string& input, Configuration& out) {
  DecodeReport report;
  // yaml-cpp skips a UTF-8 byte order mark without counting it in its marks; drop it
  // here so that the marks are byte offsets into `text`.
  const std::string_view bom = "\xEF\xBB\xBF";
  const std::string text =
      std::string_view(input).substr(0, bom.size()) == bom ? input.substr(bom.size()) : input;
  YAML::Node root;
  try {
    root = YAML::Load(text);
    std::vector<YAML::Node> walked;
    findUnclosedQuotes(root, text, report.errors, walked);
  } catch (const YAML::Exception& e) {
    report.errors.push_back(
        fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  if (!report.errors.empty()) return report;
  if (!root.IsDefined() || root.IsNull()) return report;  // an empty file sets nothing
  if (!root.IsMap()) {
    report.errors.push_back(
        fmt::format("line {}: cannot decode {} into the configuration (a mapping expected)",
                    root.Mark().line + 1, shapeName(root)));
    return report;
  }
  try {
    decodeSection(root, fieldsOf(out), "", report);
  } catch (const YAML::Exception& e) {
    report.errors.push_back(e.what());
  }
  return report;
}

ndfs::Error DecodeConfig(const std::string& text, Configuration& out) {
  const DecodeReport report = DecodeConfigText(text, out);
  if (report.errors.empty()) return {};
  return ndfs::NewError(fmt::format("{}", fmt::join(report.errors, "; ")));
}

ndfs::Result<std::string> ReadConfigFile(const std::string& path) {
  return ndfs::os::ReadFile(path);
}

ndfs::Error ParseConfig(const std::string& path, DecodeReport* report) {
  const ndfs::Result<std::string> text = ndfs::os::ReadFile(path);
  if (!text) return text.error();
  DecodeReport decoded = DecodeConfigText(*text, dfsConfig);
  if (!decoded.errors.empty()) {
    ndfs::log::Fatalf("Error unmarshaling YAML: {}", fmt::join(decoded.errors, "; "));
  }
  if (report != nullptr) *report = std::move(decoded);
  return {};
}

void ForEachSetting(const Configuration& config,
                    const std::function<void(const std::string&, const std::string&)>& visit) {
  // The field table binds to a record it may write; the walk only reads the copy.
  Configuration copy = config;
  visitLeaves(fieldsOf(copy), "", visit);
}

std::string ConfigToJson(const Configuration& config, bool includeSecrets) {
  Configuration copy = config;
  if (!includeSecrets) {
    copy.Storage.Driver.Metadata.Password.clear();
    copy.Storage.Backend.SecretKey.clear();
  }
  ndfs::json::Writer w;
  writeJson(w, fieldsOf(copy));
  return w.Take();
}

}  // namespace ndfs::config
