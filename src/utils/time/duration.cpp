#include "utils/time/duration.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace ndfs::timeutil {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative value

std::optional<std::uint64_t> unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;  // micro sign, mu
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

ndfs::Error invalid(std::string_view text) {
  return ndfs::NewError(fmt::format("time: invalid duration \"{}\"", text));
}

// Digits before the point; false on overflow.
bool leadingInt(std::string_view& s, std::uint64_t& value) {
  value = 0;
  while (!s.empty() && isDigit(s.front())) {
    if (value > kLimit / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(s.front() - '0');
    if (value > kLimit) return false;
    s.remove_prefix(1);
  }
  return true;
}

// Digits after the point. Digits beyond what 64 bits hold are read but dropped: they
// are far below a nanosecond for any unit.
void leadingFraction(std::string_view& s, std::uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool overflow = false;
  while (!s.empty() && isDigit(s.front())) {
    if (!overflow) {
      const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(s.front() - '0');
      if (value > kLimit / 10 || next > kLimit) {
        overflow = true;
      } else {
        value = next;
        scale *= 10;
      }
    }
    s.remove_prefix(1);
  }
}

// `value` as digits after a point, `places` wide with trailing zeros dropped; "" for 0.
std::string fraction(std::uint64_t value, int places) {
  if (value == 0) return "";
  std::string digits = fmt::format("{:0{}}", value, places);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

}  // namespace

ndfs::Error ParseDuration(std::string_view text, std::chrono::nanoseconds& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return {};
  }
  if (s.empty()) return invalid(text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || isDigit(s.front()))) return invalid(text);
    const std::size_t before = s.size();
    std::uint64_t whole = 0;
    if (!leadingInt(s, whole)) return invalid(text);
    const bool hasWhole = s.size() != before;

    std::uint64_t frac = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      const std::size_t atPoint = s.size();
      leadingFraction(s, frac, scale);
      hasFraction = s.size() != atPoint;
    }
    if (!hasWhole && !hasFraction) return invalid(text);  // "." or ".s"

    std::size_t unitEnd = 0;
    while (unitEnd < s.size() && s[unitEnd] != '.' && !isDigit(s[unitEnd])) ++unitEnd;
    if (unitEnd == 0) {
      return ndfs::NewError(fmt::format("time: missing unit in duration \"{}\"", text));
    }
    const std::string_view unitText = s.substr(0, unitEnd);
    s.remove_prefix(unitEnd);
    const std::optional<std::uint64_t> unit = unitNanos(unitText);
    if (!unit) {
      return ndfs::NewError(
          fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unitText, text));
    }

    if (whole > kLimit / *unit) return invalid(text);
    std::uint64_t value = whole * *unit;
    if (frac > 0) {
      value += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                          (static_cast<double>(*unit) / scale));
      if (value > kLimit) return invalid(text);
    }
    total += value;
    if (total > kLimit) return invalid(text);
  }
  if (!negative && total > kLimit - 1) return invalid(text);
  // -2^63 is representable, so the magnitude is negated in unsigned arithmetic.
  out = std::chrono::nanoseconds(
      negative ? static_cast<std::int64_t>(~total + 1) : static_cast<std::int64_t>(total));
  return {};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (negative) u = ~u + 1;
  const std::string sign = negative ? "-" : "";

  if (u == 0) return "0s";
  if (u < 1'000) return fmt::format("{}{}ns", sign, u);
  if (u < 1'000'000) return fmt::format("{}{}{}\u00b5s", sign, u / 1'000, fraction(u % 1'000, 3));
  if (u < 1'000'000'000) {
    return fmt::format("{}{}{}ms", sign, u / 1'000'000, fraction(u % 1'000'000, 6));
  }
  const std::uint64_t seconds = u / 1'000'000'000;
  const std::string secondsText =
      fmt::format("{}{}s", seconds % 60, fraction(u % 1'000'000'000, 9));
  const std::uint64_t minutes = seconds / 60;
  if (minutes == 0) return sign + secondsText;
  if (minutes < 60) return fmt::format("{}{}m{}", sign, minutes, secondsText);
  return fmt::format("{}{}h{}m{}", sign, minutes / 60, minutes % 60, secondsText);
}

std::string FormatSeconds(std::chrono::seconds d) { return FormatDuration(d); }

}  // namespace ndfs::timeutil
