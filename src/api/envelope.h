#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kovra::api {

/// The {"success", "message", "data"} wrapper of every JSON answer.
struct Envelope {
  bool Success = false;
  std::string Message;
  /// The raw text of "data": empty when the key is missing, "null" when null.
  std::string Data;
};

/// Fills `out` from a JSON body. On a type error the other fields are still
/// filled; on a body that is not JSON nothing is.
Status parseEnvelope(std::string_view body, Envelope& out);

/// The "error" string inside `data`, or "" when there is none.
std::string dataErrorField(std::string_view data);

}  // namespace kovra::api

#include <initializer_list>
#include <optional>

#include "core/json.h"

namespace kovra::api {

/// The common start of every decodeData: "empty response data" for empty
/// data, none for JSON null (the target stays as it was), else the object.
Result<std::optional<json::Value>> dataObject(std::string_view data);

/// The nested object under `key`, none when absent or null.
Result<std::optional<json::Value>> nestedObject(const json::Value& object, std::string_view key);

/// The first failure among field reads, in order.
Status FirstError(std::initializer_list<Status> reads);

}  // namespace kovra::api
