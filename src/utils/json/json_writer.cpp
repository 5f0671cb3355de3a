/*
 * Escapes text into JSON string literals and builds compact JSON texts by appending to one string.
 * AppendQuoted checks each non-ASCII sequence with validSequenceLength and escapes ASCII itself.
 * Every Writer value method goes through beforeValue, whose needComma_ flag places the commas; the
 * caller must pair each Begin with its End and each Key with one value.
 */
#include "utils/json/json_writer.h"

#include <fmt/format.h>

namespace ndfs::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid
// (bad lead byte, truncated, overlong, surrogate or beyond U+10FFFF).
std::size_t validSequenceLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t min;
  std::uint32_t cp;
  if (b0 < 0x80) return 1;
  // The lead byte fixes the sequence length and the smallest code point that length may encode,
  // and gives its low bits to cp.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    // Continuation bytes (10xxxxxx) and 0xF8 to 0xFF cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 gives cp 0, below min 0x80) and surrogates (ED A0 80 gives
  // 0xD800).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Only the first byte of an invalid sequence is replaced and skipped, so checking resumes at
      // the very next byte.
      const std::size_t len = validSequenceLength(text, i);
      if (len == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      const std::string_view seq = text.substr(i, len);
      // Only these two valid sequences are escaped; every other one is copied as its bytes.
      if (seq == "\xE2\x80\xA8") {
        out += "\\u2028";
      } else if (seq == "\xE2\x80\xA9") {
        out += "\\u2029";
      } else {
        out += seq;
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  // Room for the quotes and unescaped text; escapes grow it further.
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

// needComma_ is false at the start, after an opening bracket and after a key, so only a value that
// follows a sibling gets a comma.
void Writer::beforeValue() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  // A closed container is itself a value, so its next sibling needs a comma.
  needComma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  // The comma between members goes before the key, not before its value.
  beforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  needComma_ = false;  // the value follows without a comma
  return *this;
}

Writer& Writer::String(std::string_view value) {
  beforeValue();
  AppendQuoted(out_, value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

Writer& Writer::Uint(std::uint64_t value) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// Counts as one value for commas; the text is not checked.
Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

}  // namespace ndfs::json
