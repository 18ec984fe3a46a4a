#pragma once

#include <string>

#include "core/error.h"
#include "core/json.h"

/// Output conventions shared by every handler.
namespace kovra::cli {

/// Writes `value` indented by two spaces, HTML-safe, with a newline after;
/// generic objects come out with sorted keys, records in declared order.
void emit(const json::Value& value);
void emit(const json::Record& value);

/// Writes "error: <message>" on standard error and exits with status 1.
[[noreturn]] void fail(const Error& error);
[[noreturn]] void fail(const std::string& message);

/// Makes sure a current daemon runs, or fails.
void mustDaemon();

/// The string under `key` of a JSON object, "" when absent or not a string.
std::string textField(const json::Value& object, const char* key);

}  // namespace kovra::cli
