// The one JSON writer for every JSON text the agent writes: replies, callback bodies,
// the configuration echo and log fields. Output is compact (no white space), keys come
// in the order they are written, and strings use HTML-safe escapes. Not thread-safe;
// use one writer per text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ndfs::json {

// Appends `text` as a JSON string literal: short escapes for \" \\ \b \f \n \r \t,
// other control characters as \u00xx, < > & as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, and every invalid UTF-8 byte as \ufffd.
void AppendQuoted(std::string& out, std::string_view text);
// The JSON string literal for `text` (see AppendQuoted).
std::string Quote(std::string_view text);

// Builds one JSON text. Commas are placed automatically.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Bool(bool value);
  Writer& Int(std::int64_t value);
  Writer& Uint(std::uint64_t value);
  Writer& Null();
  // Inserts an already encoded JSON value unchanged.
  Writer& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  bool needComma_ = false;
};

}  // namespace ndfs::json
