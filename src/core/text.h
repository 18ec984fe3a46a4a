#pragma once

#include <string>
#include <string_view>

/// Unicode-aware text helpers over UTF-8 (case and white space by code
/// point, as users of other languages expect).
namespace kovra {

/// Removes Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
/// Equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
/// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);
/// Appends the UTF-8 encoding of one code point.
void AppendRune(std::string& out, char32_t rune);
/// Two lower-case hexadecimal digits for each byte.
std::string HexEncode(std::string_view bytes);

}  // namespace kovra
