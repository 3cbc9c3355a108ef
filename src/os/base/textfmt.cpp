/*
 * Turns numbers into text and text into numbers, and measures, pads and trims UTF-8 strings. The
 * two padding functions rest on codePoints, so a multi-byte character takes one column of the
 * width. fmtG takes the shortest scientific digits and lays them out again, with or without an
 * exponent. parseDecimal trims with trimSpace and hands the rest to parseInt, which accepts no
 * stray character. The functions share no state and can be called in any order.
 */
#include "os/base/textfmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace kestrune {

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    // A sequence that is cut short or has a wrong continuation byte counts as one, and scanning
    // resumes at the very next byte. The bytes E4 B8 at the end of s therefore count as two.
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
    i += ok ? len : 1;
    ++n;
  }
  return n;
}

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  for (size_t n = codePoints(s); n < width; ++n) out.push_back(' ');
  return out;
}

std::string padLeft(std::string_view s, size_t width) {
  size_t n = codePoints(s);
  std::string out(n < width ? width - n : 0, ' ');
  out.append(s);
  return out;
}

std::string fmtG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out = neg ? "-" : "";
  // The digits now stand without their point, so 1234567 has digits 1234567 and exponent 6, and
  // comes out as 1.234567e+06. The exponent gets at least two digits.
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += "0";
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    // 0.00015 has digits 15 and exponent -4: three zeros go between the point and the digits.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // 1500 has digits 15 and exponent 3, so two zeros fill the places up to the units.
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // 12.5 has digits 125 and exponent 1, so the point goes after the second digit.
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
           digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

std::string fmtFixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

namespace {

// The length of the white-space character (Unicode White_Space: ASCII space,
// tab, CR, LF, VT, FF, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) that starts at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = u(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  size_t left = s.size() - i;
  // Tested before the three-byte forms, since a two-byte space may be the last thing in s. The
  // length checks keep u(1) and u(2) inside the view.
  if (c == 0xC2 && left >= 2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (left < 3) return 0;
  if (c == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && u(1) == 0x80 && (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF))
    return 3;                                               // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character that ends at s[e - 1], or 0.
size_t spaceBefore(std::string_view s, size_t b, size_t e) {
  // Tries a start one, two and three bytes back, and accepts it only if the character found there
  // ends exactly at e. For E3 80 80 the first two tries find nothing and the third returns 3.
  for (size_t n = 1; n <= 3 && n <= e - b; ++n)
    if (spaceAt(s, e - n) == n) return n;
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = spaceAt(s.substr(0, e), b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = spaceBefore(s, b, e);
    if (n == 0) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  std::uint64_t u = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), u);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  constexpr auto maxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative number may reach one further than a positive one: 9223372036854775808 is accepted
  // only after a minus sign.
  if (u > maxPos + (neg ? 1 : 0)) return std::nullopt;
  if (!neg) return static_cast<std::int64_t>(u);
  // The lowest value is returned by name because its magnitude does not fit in int64_t and could
  // not be negated.
  return u == maxPos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
}

std::optional<std::int64_t> parseDecimal(std::string_view s) { return parseInt(trimSpace(s)); }

}  // namespace kestrune
