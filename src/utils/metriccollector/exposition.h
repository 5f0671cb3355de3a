// The Prometheus text exposition format 0.0.4 for gauge families, and the gzip
// encoding offered to scrapers that accept it. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/errors/error.h"

namespace ndfs::metriccollector {

inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// What a family is: its name, help text and its one label name.
struct Desc {
  std::string name;
  std::string help;
  std::string labelName;
};

// One sample of a one-label family.
struct Sample {
  std::string labelValue;
  double value = 0;
};

// One series of a family: its label pairs, in order, and its value.
struct Series {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// A metric family of any number of labels; `type` is "gauge" or "counter".
struct Family {
  std::string name;
  std::string help;
  std::string type;
  std::vector<Series> series;
};

// A sample value as the exposition writes it: "+Inf", "-Inf", "NaN", else the
// shortest text that reads back to the same double, with an exponent ("1e+06",
// "8.254459904e+09") when the decimal exponent is below -4 or at least 6.
std::string FormatFloat(double value);

// HELP and TYPE lines, then one line per sample in the given order. Help texts escape
// backslash and line feed; label values also escape the double quote. A family
// without samples writes nothing.
std::string EncodeGaugeFamily(const Desc& desc, const std::vector<Sample>& samples);

// The same for a family of any shape: HELP and TYPE lines, then one line per series in
// the given order ("name value" for a series without labels).
std::string EncodeFamily(const Family& family);

// Whether an Accept-Encoding header value lists gzip with a non-zero quality.
bool AcceptsGzip(std::string_view acceptEncoding);

// The gzip member (RFC 1952) holding `data`; fails only when zlib does.
ndfs::Error Gzip(std::string_view data, std::string& out);

}  // namespace ndfs::metriccollector
