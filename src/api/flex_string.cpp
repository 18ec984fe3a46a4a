/*
 * Reads a JSON string or number into text, keeping a number's written form, and turns such text
 * into a load figure. Anything unreadable becomes 999, so it ranks last.
 */
#include "api/flex_string.h"

#include <charconv>

#include "core/json.h"
#include "core/text.h"

namespace kovra::api {
namespace {

constexpr double kUnknownLoad = 999;

}  // namespace

Status FlexString::UnmarshalJSON(std::string_view raw) {
  if (raw.empty() || raw == "null") {
    text_.clear();
    return {};
  }
  auto value = json::Parse(raw);
  // A quoted value is a string whose parse errors pass through unwrapped; anything else must be a
  // number, and its errors gain the flexString prefix. On failure text_ keeps its earlier value.
  if (raw.front() == '"') {
    if (!value) return Fail(value.error());
    if (!value->is_string())
      return Fail("json: cannot read " + json::TypeName(*value) + " as a string");
    text_ = value->get<std::string>();
    return {};
  }
  if (!value) return Fail(Wrap("flexString", value.error()));
  if (!value->is_number()) {
    return Fail(
        Wrap("flexString", Error("json: cannot read " + json::TypeName(*value) + " as a number")));
  }
  // The trimmed raw text is kept, not the parsed number, so 12.50 is not turned into 12.5.
  text_ = std::string(TrimSpace(raw));
  return {};
}

double LoadPercentFloat(const std::optional<FlexString>& value) {
  if (!value) return kUnknownLoad;
  std::string_view text = TrimSpace(value->String());
  // from_chars takes no leading plus, so one is stripped; "+-1" would then parse as -1, hence its
  // own check.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return kUnknownLoad;
  }
  if (text.empty()) return kUnknownLoad;
  double number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be consumed, so "45.5%" fails, and out-of-range values such as 1e999 fail
  // through the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return kUnknownLoad;
  return number;
}

}  // namespace kovra::api
