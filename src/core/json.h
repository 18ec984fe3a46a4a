#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

/// The project's JSON facility.
///
/// - `Value` is a generic JSON value; its objects keep their keys in byte
///   order, so generic objects come out sorted.
/// - `Record` keeps members in insertion order: build records field by field
///   in their declared order.
/// - Absent, null and zero stay apart: a key is absent when `contains` says
///   no, null is `is_null()`, optional fields read into `std::optional`.
/// - Raw values: `Members` and `Elements` hand out each member's text exactly
///   as written, numbers included (12.50 stays "12.50").
/// - Output is HTML-safe: <, > and & are written as \u003c, \u003e, \u0026.
namespace kovra::json {

using Value = nlohmann::json;
using Record = nlohmann::ordered_json;

/// Parses one complete JSON text (white space around it allowed).
Result<Value> Parse(std::string_view text);

/// Where the first JSON value in `text` ends.
enum class Scan { kComplete, kIncomplete, kMalformed };
struct ScanResult {
  Scan state;
  size_t end = 0;  // one past the value's last byte when complete
};
/// Finds the end of the value that starts after leading white space. A
/// scalar that runs to the end of `text` is complete only when `at_eof`.
ScanResult ScanValue(std::string_view text, bool at_eof);

struct Member {
  std::string key;
  std::string raw;  // the value's text exactly as written
};
/// The members of a JSON object text, in the order written. Fails when the
/// text is not valid JSON or not an object.
Result<std::vector<Member>> Members(std::string_view object_text);
/// The elements of a JSON array text, each as written.
Result<std::vector<std::string>> Elements(std::string_view array_text);

/// Replaces <, > and & with their \u escapes; exact on dumped JSON, where
/// those bytes occur only inside strings.
std::string HtmlSafe(std::string dumped);

/// Compact form: no insignificant white space.
template <class J>
std::string Compact(const J& value) {
  return HtmlSafe(value.dump(-1, ' ', false, J::error_handler_t::replace));
}

/// Indented by two spaces per level.
template <class J>
std::string Indented(const J& value) {
  return HtmlSafe(value.dump(2, ' ', false, J::error_handler_t::replace));
}

/// The JSON type of a value in words ("string", "number", ...).
std::string TypeName(const Value& value);

/// Field readers for records decoded from an object. A missing key or a null
/// value leaves `out` as it was (an optional becomes empty on null); a value
/// of the wrong JSON type is an error naming the key.
Status Read(const Value& object, std::string_view key, std::string& out);
Status Read(const Value& object, std::string_view key, int64_t& out);
Status Read(const Value& object, std::string_view key, bool& out);
Status Read(const Value& object, std::string_view key, std::optional<bool>& out);
Status Read(const Value& object, std::string_view key, std::optional<int64_t>& out);
Status Read(const Value& object, std::string_view key, std::optional<std::string>& out);

/// A whole number held by `value`, if it holds one that fits in 64 bits.
std::optional<int64_t> AsInt64(const Value& value);

}  // namespace kovra::json
