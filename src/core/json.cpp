/*
 * Wraps the JSON library with parsing that returns errors instead of throwing, typed field reads
 * and a byte-level scanner. Members and Elements first validate text with Parse, then walk the
 * same text with SkipString and ScanValue to slice each member or element as raw text, which keeps
 * number spellings and lets callers decode fields themselves. The Read overloads look fields up
 * through Find, so absent and null fields both leave the output untouched, and wrong types are
 * reported as errors.
 */
#include "core/json.h"

namespace kovra::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

// Position after the closing quote of the string starting at `pos`, or npos.
size_t SkipString(std::string_view text, size_t pos) {
  // A backslash skips the following character, so an escaped quote does not end the string.
  for (size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::string ParseErrorText(const std::exception& e) {
  std::string what = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (!what.empty() && what[0] == '[') {
    // Only a leading bracketed tag is removed; other messages pass through behind the "invalid
    // JSON: " prefix.
    if (auto close = what.find("] "); close != std::string::npos) {
      what.erase(0, close + 2);
    }
  }
  return "invalid JSON: " + what;
}

Error WrongType(std::string_view key, const Value& value, const char* want) {
  return Error("json: cannot read " + TypeName(value) + " into \"" + std::string(key) + "\" (" +
               want + ")");
}

const Value* Find(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // A null member is treated like an absent one.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const std::exception& e) {
    return Fail(ParseErrorText(e));
  }
}

ScanResult ScanValue(std::string_view text, bool at_eof) {
  // Leading whitespace is skipped; input that is all whitespace is incomplete.
  size_t pos = SkipSpace(text, 0);
  if (pos >= text.size()) return {Scan::kIncomplete};
  char first = text[pos];
  if (first == '"') {
    size_t end = SkipString(text, pos);
    if (end == std::string_view::npos) return {Scan::kIncomplete};
    return {Scan::kComplete, end};
  }
  if (first == '{' || first == '[') {
    // Opening and closing brackets of both kinds are counted together, and strings are skipped so
    // brackets inside them are ignored; for {"a":[1]} the depth goes 1, 2, 1, 0 and the end is
    // just past the final brace.
    int depth = 0;
    for (size_t i = pos; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') {
        i = SkipString(text, i);
        if (i == std::string_view::npos) return {Scan::kIncomplete};
        // Steps back one because the loop increment would otherwise skip the character after the
        // closing quote.
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return {Scan::kComplete, i + 1};
      }
    }
    return {Scan::kIncomplete};
  }
  if (first == '}' || first == ']' || first == ',' || first == ':') {
    return {Scan::kMalformed};
  }
  size_t i = pos;
  while (i < text.size() && !IsSpace(text[i]) && text[i] != ',' && text[i] != ']' &&
         text[i] != '}' && text[i] != '{' && text[i] != '[' && text[i] != '"') {
    ++i;
  }
  // A scalar that runs to the end of unfinished input may continue in later bytes, so 12 at the
  // buffer's end is incomplete unless at_eof is set.
  if (i == text.size() && !at_eof) return {Scan::kIncomplete};
  return {Scan::kComplete, i};
}

Result<std::vector<Member>> Members(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) {
    return Fail("json: cannot read " + TypeName(*parsed) + " as an object");
  }
  // The text is valid JSON, so the walk below needs no error checks.
  std::vector<Member> members;
  size_t pos = SkipSpace(text, 0) + 1;  // past '{'
  while (true) {
    pos = SkipSpace(text, pos);
    if (text[pos] == '}') break;
    size_t key_end = SkipString(text, pos);
    // The key is parsed as a JSON string so escapes are decoded, while the value below is kept as
    // raw text.
    std::string key = Value::parse(text.substr(pos, key_end - pos)).get<std::string>();
    pos = SkipSpace(text, key_end) + 1;  // past ':'
    pos = SkipSpace(text, pos);
    ScanResult value = ScanValue(text.substr(pos), true);
    members.push_back({std::move(key), std::string(text.substr(pos, value.end))});
    pos = SkipSpace(text, pos + value.end);
    if (text[pos] == ',') ++pos;
  }
  return members;
}

Result<std::vector<std::string>> Elements(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_array()) {
    return Fail("json: cannot read " + TypeName(*parsed) + " as an array");
  }
  std::vector<std::string> elements;
  size_t pos = SkipSpace(text, 0) + 1;  // past '['
  while (true) {
    pos = SkipSpace(text, pos);
    if (text[pos] == ']') break;
    ScanResult value = ScanValue(text.substr(pos), true);
    elements.emplace_back(text.substr(pos, value.end));
    pos = SkipSpace(text, pos + value.end);
    if (text[pos] == ',') ++pos;
  }
  return elements;
}

std::string HtmlSafe(std::string dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (char c : dumped) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string TypeName(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "boolean";
    // All three number kinds report as "number".
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

std::optional<int64_t> AsInt64(const Value& value) {
  // Signed integers pass through; unsigned ones only up to INT64_MAX, so 9223372036854775808 gives
  // none, and floats such as 12.5 give none.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return value.get<int64_t>();
  }
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

Status Read(const Value& object, std::string_view key, std::string& out) {
  const Value* v = Find(object, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(WrongType(key, *v, "string"));
  out = v->get<std::string>();
  return {};
}

Status Read(const Value& object, std::string_view key, int64_t& out) {
  const Value* v = Find(object, key);
  if (!v) return {};
  auto n = AsInt64(*v);
  if (!n) return Fail(WrongType(key, *v, "whole number"));
  out = *n;
  return {};
}

Status Read(const Value& object, std::string_view key, bool& out) {
  const Value* v = Find(object, key);
  if (!v) return {};
  if (!v->is_boolean()) return Fail(WrongType(key, *v, "boolean"));
  out = v->get<bool>();
  return {};
}

template <class T>
static Status ReadOptional(const Value& object, std::string_view key, std::optional<T>& out) {
  // Reset first, so absent or null keys leave an empty optional and a wrong type leaves it empty
  // alongside the error.
  out.reset();
  if (!Find(object, key)) return {};
  T value{};
  auto status = Read(object, key, value);
  if (!status) return status;
  out = std::move(value);
  return {};
}

Status Read(const Value& object, std::string_view key, std::optional<bool>& out) {
  return ReadOptional(object, key, out);
}
Status Read(const Value& object, std::string_view key, std::optional<int64_t>& out) {
  return ReadOptional(object, key, out);
}
Status Read(const Value& object, std::string_view key, std::optional<std::string>& out) {
  return ReadOptional(object, key, out);
}

}  // namespace kovra::json
