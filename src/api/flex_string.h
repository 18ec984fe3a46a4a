#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kovra::api {

/// Text read from either a JSON string or a JSON number; a number keeps the
/// characters it was written with (12.50 stays "12.50").
class FlexString {
 public:
  FlexString() = default;
  explicit FlexString(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  /// Reads one raw JSON value: empty input and null give the empty string.
  Status UnmarshalJSON(std::string_view raw);

  friend bool operator==(const FlexString&, const FlexString&) = default;

 private:
  std::string text_;
};

/// A server's load in percent for ranking; 999 when absent or unreadable.
double LoadPercentFloat(const std::optional<FlexString>& value);

}  // namespace kovra::api
