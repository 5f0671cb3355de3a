// Fuzzes the JSON writer. An input whose first byte is even is one text to quote: the
// literal must parse back to the text, with each byte that is not part of valid UTF-8
// replaced by U+FFFD, and hold no raw control character, < > & or line separator. Any
// other input drives a sequence of writer calls (nested values, keys, numbers, raw
// values): the written text must parse and equal the value the same calls build in
// nlohmann-json. nlohmann-json's own strict UTF-8 check is the oracle for validity.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "utils/json/json_writer.h"

namespace {

using nlohmann::json;

constexpr int kMaxDepth = 8;
constexpr std::size_t kMaxText = 64;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What a text reads as after writing and parsing: valid sequences kept, every other
// byte replaced on its own.
std::string expectedText(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    const auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (len > 1 && i + len <= in.size()) {
      const std::string_view seq = in.substr(i, len);
      if (json::accept("\"" + std::string(seq) + "\"")) {
        out += seq;
        i += len;
        continue;
      }
    }
    out += kReplacement;
    ++i;
  }
  return out;
}

void checkQuoted(std::string_view text) {
  const std::string quoted = ndfs::json::Quote(text);
  if (json::parse(quoted) != json(expectedText(text))) std::abort();
  for (const char c : quoted) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
  }
  if (quoted.find("\xE2\x80\xA8") != std::string::npos ||
      quoted.find("\xE2\x80\xA9") != std::string::npos) {
    std::abort();
  }
}

// Writes one value chosen by the input into `w` and returns the same value built in
// nlohmann-json.
json writeValue(FuzzedDataProvider& in, ndfs::json::Writer& w, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, depth < kMaxDepth ? 7 : 5)) {
    case 0:
      w.Null();
      return nullptr;
    case 1: {
      const bool v = in.ConsumeBool();
      w.Bool(v);
      return v;
    }
    case 2: {
      const auto v = in.ConsumeIntegral<std::int64_t>();
      w.Int(v);
      return v;
    }
    case 3: {
      const auto v = in.ConsumeIntegral<std::uint64_t>();
      w.Uint(v);
      return v;
    }
    case 4: {
      const std::string v = in.ConsumeRandomLengthString(kMaxText);
      w.String(v);
      return expectedText(v);
    }
    case 5: {
      // An already encoded value, as callers pass parts written elsewhere.
      const json v = json::array({expectedText(in.ConsumeRandomLengthString(kMaxText)),
                                  in.ConsumeIntegral<std::int32_t>()});
      w.Raw(v.dump());
      return v;
    }
    case 6: {
      json object = json::object();
      w.BeginObject();
      for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
        const std::string key = in.ConsumeRandomLengthString(kMaxText);
        w.Key(key);
        json value = writeValue(in, w, depth + 1);
        object[expectedText(key)] = std::move(value);  // a repeated key: the last one wins
      }
      w.EndObject();
      return object;
    }
    default: {
      json array = json::array();
      w.BeginArray();
      for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
        array.push_back(writeValue(in, w, depth + 1));
      }
      w.EndArray();
      return array;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    checkQuoted(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
  }
  FuzzedDataProvider in(data + 1, size - 1);
  ndfs::json::Writer w;
  const json want = writeValue(in, w, 0);
  if (json::parse(w.str()) != want) std::abort();
  return 0;
}
