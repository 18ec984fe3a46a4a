#pragma once

#include <string_view>

namespace kovra {

/// `text` without leading and trailing Unicode white space (the ASCII
/// blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
/// U+205F, U+3000).
std::string_view TrimSpace(std::string_view text);

}  // namespace kovra
