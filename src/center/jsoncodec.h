// The JSON codec of the center's records.
//
// Records are plain structs with a member `visit(v)` that names each field
// with its JSON key in field order; one visitor writes, another reads, so the
// two can never disagree on keys or order.
//
// Reading: absent and null keys leave the zero value (optional: no value;
// list: empty and "not present"); unknown keys are ignored; a value of the
// wrong type is an error, but decoding goes on and the first error is kept.
// Writing: keys in field order; no value as null; a list that was never
// present (absent or null when read, or never filled) as null, else an array.
//
// `writeJSON`/`writeJSONIndent` write the wire form used by the center's
// peers: shortest round-trip numbers ("1", "0.5", "1e+21", "1e-7"), non-ASCII
// as it stands, and optionally <, > and & as \u003c, \u003e and \u0026.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/base/error.h"

namespace kestrune {

using Json = nlohmann::ordered_json;

// A list that remembers whether it was present on the wire (null vs []).
template <class T>
struct List : std::vector<T> {
  using std::vector<T>::vector;
  bool present = false;
  List() = default;
  List(std::vector<T> v)
      : std::vector<T>(std::move(v)), present(true) {}  // NOLINT: implicit on purpose
};

// Field options for `visit`.
struct FieldOpt {
  bool omitEmpty = false;  // leave the key out when the value is empty
};
inline constexpr FieldOpt kOmitEmpty{true};

template <class T>
concept Visitable = requires(T& t) {
  t.visit(std::declval<struct JsonWriter&>());
};

// --- writing ---------------------------------------------------------------

struct JsonWriter {
  Json& j;
  template <class T>
  void operator()(const char* key, const T& v, FieldOpt opt = {});
};

template <class T>
Json toJson(const T& v);

inline Json toJsonValue(const std::string& v) { return v; }
inline Json toJsonValue(bool v) { return v; }
inline Json toJsonValue(int64_t v) { return v; }
inline Json toJsonValue(double v) { return v; }
inline Json toJsonValue(const Json& v) { return v; }
inline Json toJsonValue(const std::map<std::string, std::string>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}
template <class T>
Json toJsonValue(const std::optional<T>& v) {
  return v ? toJsonValue(*v) : Json(nullptr);
}
template <class T>
Json toJsonValue(const List<T>& v) {
  if (!v.present && v.empty()) return Json(nullptr);
  Json a = Json::array();
  for (const auto& e : v) a.push_back(toJsonValue(e));
  return a;
}
template <Visitable T>
Json toJsonValue(const T& v) {
  Json o = Json::object();
  JsonWriter w{o};
  const_cast<T&>(v).visit(w);  // the writer only reads
  return o;
}

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else
    return false;
}

template <class T>
void JsonWriter::operator()(const char* key, const T& v, FieldOpt opt) {
  if (opt.omitEmpty && isEmptyValue(v)) return;
  j[key] = toJsonValue(v);
}

template <class T>
Json toJson(const T& v) {
  return toJsonValue(v);
}

// --- reading ---------------------------------------------------------------

struct JsonReader {
  const Json& j;
  std::string* firstError;
  std::string where;  // record name, for error texts
  template <class T>
  void operator()(const char* key, T& v, FieldOpt opt = {});
};

void noteTypeError(std::string* firstError, const Json& got, std::string_view field,
                   std::string_view want);

bool fromJsonValue(const Json& j, std::string& out, std::string* err, std::string_view f);
bool fromJsonValue(const Json& j, bool& out, std::string* err, std::string_view f);
bool fromJsonValue(const Json& j, int64_t& out, std::string* err, std::string_view f);
bool fromJsonValue(const Json& j, double& out, std::string* err, std::string_view f);
bool fromJsonValue(const Json& j, Json& out, std::string* err, std::string_view f);
bool fromJsonValue(const Json& j, std::map<std::string, std::string>& out, std::string* err,
                   std::string_view f);

template <class T>
bool fromJsonValue(const Json& j, std::optional<T>& out, std::string* err, std::string_view f) {
  if (j.is_null()) {
    out.reset();
    return true;
  }
  T v{};
  bool ok = fromJsonValue(j, v, err, f);
  out = std::move(v);
  return ok;
}

template <class T>
bool fromJsonValue(const Json& j, List<T>& out, std::string* err, std::string_view f) {
  out.clear();
  out.present = false;
  if (j.is_null()) return true;
  if (!j.is_array()) {
    noteTypeError(err, j, f, "array");
    return false;
  }
  out.present = true;
  bool ok = true;
  for (const auto& e : j) {
    T v{};
    ok = fromJsonValue(e, v, err, f) && ok;
    out.push_back(std::move(v));
  }
  return ok;
}

template <Visitable T>
bool fromJsonValue(const Json& j, T& out, std::string* err, std::string_view f) {
  if (j.is_null()) return true;
  if (!j.is_object()) {
    noteTypeError(err, j, f, "object");
    return false;
  }
  std::string before = err ? *err : std::string();
  JsonReader r{j, err, std::string(f)};
  out.visit(r);
  return !err || *err == before;
}

template <class T>
void JsonReader::operator()(const char* key, T& v, FieldOpt) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    v = T{};  // absent and null both mean the zero value (or no value)
    return;
  }
  std::string field = where.empty() ? std::string(key) : where + "." + key;
  fromJsonValue(*it, v, firstError, field);
}

// How deeply a request body may nest arrays and objects.
constexpr int kMaxJsonDepth = 64;
// Whether `text` nests arrays and objects deeper than `limit` (strings
// skipped); a cheap pass before the parser allocates anything.
bool jsonTooDeep(std::string_view text, int limit = kMaxJsonDepth);

// Parses text into a JSON value; the error reads like "invalid character '<'
// looking for beginning of value" or "unexpected end of JSON input".
Result<Json> parseJson(std::string_view text);

// Decodes text into `out`. `out` keeps whatever was read even when an error
// is returned (the first type error).
template <class T>
Status decodeJson(std::string_view text, T& out) {
  auto j = parseJson(text);
  if (!j) return std::unexpected(j.error());
  std::string err;
  fromJsonValue(*j, out, &err, "");
  if (!err.empty()) return fail(err);
  return {};
}

template <class T>
Status decodeJsonValue(const Json& j, T& out) {
  std::string err;
  fromJsonValue(j, out, &err, "");
  if (!err.empty()) return fail(err);
  return {};
}

// Compact wire form. `escapeHTML` writes <, > and & as \u003c, \u003e, \u0026.
// The default text form of a loosely typed JSON value: a text as it stands,
// numbers in the %g form, true/false, "<nil>" for null or absent, and
// "map[k:v ...]" / "[a b]" for objects and arrays.
std::string valueText(const nlohmann::ordered_json* v);

std::string writeJSON(const Json& j, bool escapeHTML = true);
// Indented wire form (`indent` spaces per level), as stored files use.
std::string writeJSONIndent(const Json& j, int indent, bool escapeHTML = true);

}  // namespace kestrune
