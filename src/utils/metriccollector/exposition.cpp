/*
 * Writes the Prometheus text exposition. FormatFloat picks the number notation, and EncodeFamily
 * writes the HELP, TYPE and sample lines with escaping. EncodeGaugeFamily turns one-label samples
 * into a gauge Family and passes it to EncodeFamily. AcceptsGzip reads an Accept-Encoding value,
 * and Gzip compresses a finished page in a single deflate call.
 */
#include "utils/metriccollector/exposition.h"

#include <zlib.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ndfs::metriccollector {
namespace {

// Backslash and line feed are always escaped; the double quote only inside label values. Every
// other byte is copied unchanged.
void appendEscaped(std::string& out, std::string_view text, bool escapeQuote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && escapeQuote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // With no precision, to_chars gives the shortest text that reads back to the same double, and
  // the exponent is parsed from just after the "e".
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string scientific(buf, sci.ptr);
  int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
  // Scrapers written against the reference client expect its choice between the two
  // notations, so the threshold follows it rather than printf's %g.
  if (exponent < -4 || exponent >= 6) return scientific;
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string EncodeFamily(const Family& family) {
  std::string out;
  // A family with no series writes no HELP or TYPE line either.
  if (family.series.empty()) return out;
  out += "# HELP " + family.name + " ";
  appendEscaped(out, family.help, false);
  out += "\n# TYPE " + family.name + " " + family.type + "\n";
  for (const auto& series : family.series) {
    out += family.name;
    if (!series.labels.empty()) {
      out += '{';
      for (std::size_t i = 0; i < series.labels.size(); ++i) {
        if (i > 0) out += ',';
        out += series.labels[i].first + "=\"";
        appendEscaped(out, series.labels[i].second, true);
        out += '"';
      }
      out += '}';
    }
    out += " " + FormatFloat(series.value) + "\n";
  }
  return out;
}

std::string EncodeGaugeFamily(const Desc& desc, const std::vector<Sample>& samples) {
  Family family{desc.name, desc.help, "gauge", {}};
  family.series.reserve(samples.size());
  for (const auto& sample : samples) {
    family.series.push_back({{{desc.labelName, sample.labelValue}}, sample.value});
  }
  return EncodeFamily(family);
}

// Each comma-separated item is matched by coding name, case-insensitively, and only the text after
// the first ";" is read as a parameter. "gzip;q=0" is refused, "gzip;q=0.5" is accepted, and a
// parameter that is not "q=" or whose number does not parse counts as acceptance.
bool AcceptsGzip(std::string_view header) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view coding = trimBlank(item.substr(0, semi));
    if (!equalsNoCase(coding, "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = trimBlank(item.substr(semi + 1));
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') {
      return true;
    }
    std::string quality(trimBlank(param.substr(2)));
    char* end = nullptr;
    double q = std::strtod(quality.c_str(), &end);
    if (end == quality.c_str() || q > 0) return true;
  }
  return false;
}

ndfs::Error Gzip(std::string_view data, std::string& out) {
  z_stream stream{};
  // 15 window bits plus 16 selects the gzip wrapper instead of zlib's own.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return ndfs::NewError("gzip: deflateInit2 failed");
  }
  // deflateBound plus a margin leaves room for the whole stream, so a single Z_FINISH call ends it
  // and no output loop is needed.
  out.assign(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  // total_out is read before deflateEnd releases the stream's state.
  size_t written = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) {
    // On failure `out` is left empty rather than holding a partial stream.
    out.clear();
    return ndfs::NewError("gzip: deflate failed with code " + std::to_string(rc));
  }
  out.resize(written);
  return {};
}

}  // namespace ndfs::metriccollector
