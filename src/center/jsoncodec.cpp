/*
 * Turns text into JSON values, moves those values into typed C++ variables, and writes values back
 * as text. The fromJsonValue overloads here are the leaves to which the header's templates for
 * lists, optionals and records recurse. A mismatch returns false and leaves its message in a
 * string shared by the whole decode, so decoding can go on while the first message stands. Compact
 * and indented output share one recursive writer; valueText is a separate display form that cannot
 * be parsed back.
 */
#include "center/jsoncodec.h"

#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "os/base/textfmt.h"

namespace kestrune {

namespace {

// Folds the three number kinds into one word; the default branch also catches kinds that JSON text
// cannot express, such as binary.
std::string kindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

}  // namespace

void noteTypeError(std::string* firstError, const Json& got, std::string_view field,
                   std::string_view want) {
  // An empty string means "no error yet", so later mismatches leave the first message alone. A
  // null pointer drops the text only; the caller still returns false.
  if (firstError == nullptr || !firstError->empty()) return;
  std::string what = kindOf(got);
  // Numbers show their value: 1.5 read into an int64 field n gives "json: cannot unmarshal number
  // 1.5 into field n of type int64".
  if (got.is_number()) what = "number " + writeJSON(got, false);
  if (field.empty())
    *firstError = fmt::format("json: cannot unmarshal {} into value of type {}", what, want);
  else
    *firstError =
        fmt::format("json: cannot unmarshal {} into field {} of type {}", what, field, want);
}

bool fromJsonValue(const Json& j, std::string& out, std::string* err, std::string_view f) {
  // The comma expression records the error and then yields false; out keeps its old value.
  if (!j.is_string()) return noteTypeError(err, j, f, "string"), false;
  out = j.get<std::string>();
  return true;
}

bool fromJsonValue(const Json& j, bool& out, std::string* err, std::string_view f) {
  if (!j.is_boolean()) return noteTypeError(err, j, f, "bool"), false;
  out = j.get<bool>();
  return true;
}

// A literal such as 5.0 or 1e3 is parsed as a float, so it is refused although its value is whole.
bool fromJsonValue(const Json& j, int64_t& out, std::string* err, std::string_view f) {
  if (j.is_number_integer()) {
    out = j.get<int64_t>();
    return true;
  }
  if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(j.get<uint64_t>());
    return true;
  }
  // Integer fields take integer literals only, as the center sends them.
  noteTypeError(err, j, f, "int64");
  return false;
}

// Integer kinds are accepted too, but beyond 2^53 the double may hold only the nearest value.
bool fromJsonValue(const Json& j, double& out, std::string* err, std::string_view f) {
  if (!j.is_number()) return noteTypeError(err, j, f, "float64"), false;
  out = j.get<double>();
  return true;
}

// Takes a value of whatever kind, null included, so there is no error to report.
bool fromJsonValue(const Json& j, Json& out, std::string*, std::string_view) {
  out = j;
  return true;
}

bool fromJsonValue(const Json& j, std::map<std::string, std::string>& out, std::string* err,
                   std::string_view f) {
  // Cleared before the type check, so a mismatch leaves an empty map, whereas the scalar overloads
  // leave their target untouched.
  out.clear();
  if (!j.is_object()) return noteTypeError(err, j, f, "map[string]string"), false;
  bool ok = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string v;
    // A null entry keeps its key with an empty text and counts as no error.
    if (it->is_null()) {
      out[it.key()] = "";
      continue;
    }
    // The call stands left of && so that it still runs after an earlier entry failed. A wrong
    // entry is stored as an empty text, and the error names the map's field, not the entry's key.
    ok = fromJsonValue(*it, v, err, f) && ok;
    out[it.key()] = v;
  }
  return ok;
}

// Counts open brackets without matching their kinds, which is left to the parser. Exactly limit
// levels pass: with limit 2, "[[" is accepted and the third '[' returns true.
bool jsonTooDeep(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string and brackets after it are
      // not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // The exception's byte position counts from 1, with 0 for unknown. For "<html>" it is 1,
    // giving index 0 and '<'; for input cut short it lies past the last byte, which selects the
    // "unexpected end" message.
    size_t at = e.byte == 0 ? 0 : e.byte - 1;
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t'))
      ++at;
    if (at >= text.size()) return fail("unexpected end of JSON input");
    char c = text[at];
    // Control and non-ASCII bytes are shown in hex, so the message cannot contain half of a UTF-8
    // character.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      return fail(fmt::format("invalid character '\\x{:02x}' in JSON input",
                              static_cast<unsigned char>(c)));
    return fail(fmt::format("invalid character '{}' looking for beginning of value", c));
  } catch (const std::exception& e) {
    // A number too large for a double, such as 1e999, raises out_of_range instead of parse_error
    // and arrives here.
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

namespace {

void writeNumber(std::string& out, double f) {
  // JSON has no form for infinities or NaN.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double a = std::fabs(f);
  char buf[64];
  std::to_chars_result r;
  // Zero is excluded because it is below 1e-6 and would otherwise get an exponent. The upper bound
  // also keeps the fixed form short enough for buf.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7", as the center's peers write exponents.
    auto n = s.size();
    // Positive exponents start at 21 here, so only negative ones can have a leading zero; "1e-10"
    // stays as it is.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void writeString(std::string& out, const std::string& s, bool html) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals; escape them.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // With the loop's own ++i this passes all three bytes of the character.
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

void writeValue(std::string& out, const Json& j, bool html, int indent, int depth) {
  // Does nothing without an indent, which lets one code path write both forms. With indent 2, the
  // members of the outermost object get 2 spaces and the elements of an array inside it 4.
  auto newline = [&](int d) {
    if (indent <= 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(d), ' ');
  };
  switch (j.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    // Signed and unsigned integers are printed from their own types, since a detour through double
    // would round large ones.
    case Json::value_t::number_integer:
      out += std::to_string(j.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(j.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      writeNumber(out, j.get<double>());
      return;
    case Json::value_t::string:
      writeString(out, j.get_ref<const std::string&>(), html);
      return;
    case Json::value_t::array: {
      // Returns early so that an empty array stays "[]" in the indented form as well.
      if (j.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        writeValue(out, e, html, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (j.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      // Json is an ordered type, so members come out in insertion order.
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        writeString(out, it.key(), html);
        out += indent > 0 ? ": " : ":";
        writeValue(out, it.value(), html, indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    default:
      out += "null";
      return;
  }
}

}  // namespace

std::string writeJSON(const Json& j, bool escapeHTML) {
  std::string out;
  writeValue(out, j, escapeHTML, 0, 0);
  return out;
}

// An indent of 0 or less gives the same text as writeJSON; no newline follows the last bracket.
std::string writeJSONIndent(const Json& j, int indent, bool escapeHTML) {
  std::string out;
  writeValue(out, j, escapeHTML, indent, 0);
  return out;
}

// Recurses through arrays and objects: {"b":true,"a":null} becomes "map[a:<nil> b:true]". Texts
// are not quoted at any level, so ["a b"] and ["a","b"] both print as "[a b]".
std::string valueText(const nlohmann::ordered_json* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return fmtG(v->get<double>());
  std::string out;
  if (v->is_array()) {
    out = "[";
    bool first = true;
    for (const auto& e : *v) {
      if (!first) out += " ";
      first = false;
      out += valueText(&e);
    }
    return out + "]";
  }
  // Objects print with their keys sorted, as a map's default form does.
  std::map<std::string, const nlohmann::ordered_json*> sorted;
  // The map holds pointers into *v, which stay valid because v is not changed while they are used.
  for (auto it = v->begin(); it != v->end(); ++it) sorted[it.key()] = &it.value();
  out = "map[";
  bool first = true;
  for (const auto& [k, e] : sorted) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + valueText(e);
  }
  return out + "]";
}

}  // namespace kestrune
