#pragma once

#include <optional>
#include <vector>

#include "core/json.h"
#include "country/country.h"

namespace kovra::cli {

/// The rows of a countries.list result. Nothing when the result is not an
/// array; an element or a field of the wrong type is left empty, and keys a
/// row does not have are dropped.
std::optional<std::vector<country::Row>> decodeRows(const json::Value& result);

}  // namespace kovra::cli
