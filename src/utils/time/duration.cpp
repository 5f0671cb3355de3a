/*
 * Parses and prints Go-style durations. ParseDuration walks the text one number-and-unit pair at a
 * time and keeps the running sum unsigned, checking each step against the int64 maximum; the sign
 * is applied only once the sum is known. FormatSeconds splits whole seconds into hours, minutes
 * and seconds, leaving out the leading parts that are zero.
 */
#include "utils/time/duration.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace ndfs::timeutil {
namespace {

// Nanoseconds per unit, matched against the whole unit text, so "ms" is never read as "m".
constexpr std::pair<std::string_view, std::int64_t> kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},  // U+00B5 micro sign
    {"\xce\xbcs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ndfs::Error ParseDuration(std::string_view text, std::chrono::nanoseconds& out) {
  const std::string quoted = fmt::format("\"{}\"", text);
  auto invalid = [&] { return ndfs::NewError("time: invalid duration " + quoted); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Only a bare zero may lack a unit; "-0" and "+0" also end here.
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return {};
  }
  if (s.empty()) return invalid();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!s.empty()) {
    // The integer part, then an optional fraction; at least one digit in all.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before the multiply: whole*10+digit must stay within kMax, so kMax's own digits
      // pass and one more digit fails; reading goes on so that i ends past the number.
      if (whole > (kMax - static_cast<std::uint64_t>(s[i] - '0')) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    const bool hadWhole = i > 0;
    double fraction = 0;
    bool hadFraction = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      double scale = 0.1;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        fraction += scale * (s[i] - '0');
        scale /= 10;
        hadFraction = true;
      }
    }
    if (!hadWhole && !hadFraction) return invalid();
    if (overflow) return invalid();
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return ndfs::NewError("time: missing unit in duration " + quoted);
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    std::int64_t scale = 0;
    for (const auto& [name, ns] : kUnits) {
      if (name == unit) scale = ns;
    }
    if (scale == 0) {
      return ndfs::NewError(fmt::format("time: unknown unit \"{}\" in duration {}", unit, quoted));
    }
    const auto uscale = static_cast<std::uint64_t>(scale);
    if (whole > kMax / uscale) return invalid();
    // The fraction is scaled through a double: "2.5s" gives 2*1e9 + 0.5*1e9 = 2500000000 ns.
    const std::uint64_t value =
        whole * uscale + static_cast<std::uint64_t>(fraction * static_cast<double>(scale));
    // Compared before adding, so total never passes kMax and the signed cast below keeps its
    // value.
    if (value > kMax - total) return invalid();
    total += value;
  }
  const auto signedTotal = static_cast<std::int64_t>(total);
  out = std::chrono::nanoseconds(negative ? -signedTotal : signedTotal);
  return {};
}

std::string FormatSeconds(std::chrono::seconds d) {
  std::int64_t s = d.count();
  std::string sign;
  if (s < 0) {
    sign = "-";
    s = -s;
  }
  if (s < 60) return fmt::format("{}{}s", sign, s);
  // 65 s gives "1m5s"; from one hour on, minutes and seconds always show, as in "1h0m0s".
  if (s < 3600) return fmt::format("{}{}m{}s", sign, s / 60, s % 60);
  return fmt::format("{}{}h{}m{}s", sign, s / 3600, (s % 3600) / 60, s % 60);
}

}  // namespace ndfs::timeutil
