// Number and padding rules of the user-facing texts, in one place.
//
// Padding counts code points (as the texts count characters), not display
// width. `fmtG` is the shortest round-trip "%g" form; `fmtFixed` is "%.Nf".
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// Number of UTF-8 code points in s (invalid bytes count one each).
size_t codePoints(std::string_view s);

// s followed by spaces up to `width` code points; longer texts are not cut.
std::string padRight(std::string_view s, size_t width);
// spaces then s, up to `width` code points.
std::string padLeft(std::string_view s, size_t width);

// Shortest digits that read back as v, written in the %g manner: exponent form
// ("1e+06", "1.5e-05") when the decimal exponent is below -4 or at least 6.
std::string fmtG(double v);

// "%.Nf" with round-half-even on the exact binary value, as printf does.
std::string fmtFixed(double v, int decimals);

// Lower-cased copy (ASCII only).
std::string lower(std::string_view s);

// Removes every trailing '/'.
std::string trimTrailingSlashes(std::string s);

// Removes surrounding white space: the ASCII kind (space, tab, CR, LF, VT,
// FF) and the Unicode kind (no-break and ideographic spaces, U+2000..U+200A,
// line and paragraph separators; UTF-8).
std::string trimSpace(std::string_view s);

// A whole decimal integer: an optional sign, then digits only, nothing around
// them; none for anything else, overflow included.
std::optional<std::int64_t> parseInt(std::string_view s);
// The same after trimSpace.
std::optional<std::int64_t> parseDecimal(std::string_view s);

}  // namespace kestrune
