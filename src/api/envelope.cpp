/*
 * Splits a service answer into its success flag, message and raw data text, then gives decoders
 * the data object, nested objects and the data.error string. Field reads report through
 * FirstError, which keeps the first failure in list order.
 */
#include "api/envelope.h"

namespace kovra::api {

// Every status in the list is computed before the call, so all field reads run and fill what they
// can even when an earlier one failed.
Status FirstError(std::initializer_list<Status> reads) {
  for (const auto& read : reads) {
    if (!read) return read;
  }
  return {};
}

Status parseEnvelope(std::string_view body, Envelope& out) {
  auto members = json::Members(body);
  if (!members) return Fail(members.error());
  Status first_error;
  auto keep = [&first_error](Status status) {
    // first_error converts to true while it still holds success, so only the first failing read is
    // kept.
    if (!status && first_error) first_error = std::move(status);
  };
  for (const auto& member : *members) {
    if (member.key == "data") {
      // Data is kept as raw text for the typed decoders; with a repeated key the last one wins.
      out.Data = member.raw;
      continue;
    }
    if (member.key != "success" && member.key != "message") continue;
    // Wrapping the member in a one-key object reuses json::Read's type checks, so a wrong type is
    // reported the same way as for any other field read.
    json::Value one = json::Value::object();
    one[member.key] = json::Parse(member.raw).value();  // already validated by Members
    keep(member.key == "success" ? json::Read(one, "success", out.Success)
                                 : json::Read(one, "message", out.Message));
  }
  return first_error;
}

Result<std::optional<json::Value>> dataObject(std::string_view data) {
  if (data.empty()) return Fail("empty response data");
  auto value = json::Parse(data);
  if (!value) return Fail(value.error());
  if (value->is_null()) return std::optional<json::Value>();
  if (!value->is_object()) {
    return Fail("json: cannot read " + json::TypeName(*value) + " as an object");
  }
  return std::optional<json::Value>(std::move(*value));
}

Result<std::optional<json::Value>> nestedObject(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<json::Value>();
  if (!it->is_object()) {
    return Fail("json: cannot read " + json::TypeName(*it) + " into \"" + std::string(key) +
                "\" (object)");
  }
  return std::optional<json::Value>(*it);
}

std::string dataErrorField(std::string_view data) {
  if (data.empty()) return "";
  auto value = json::Parse(data);
  // Text that is not JSON, data that is not an object, and a missing or non-string error all give
  // "" rather than an error.
  if (!value || !value->is_object()) return "";
  auto it = value->find("error");
  if (it == value->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace kovra::api
