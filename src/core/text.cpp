/*
 * UTF-8 helpers that decode one code point at a time with DecodeRune. DecodeRune never fails: a
 * bad byte becomes one U+FFFD of size 1, so every loop moves forward at least one byte. Beyond
 * ASCII, case mapping goes through a C.UTF-8 locale created on first use, and AppendRune encodes
 * the results again.
 */
#include "core/text.h"

#include <locale.h>
#include <wctype.h>

namespace kovra {
namespace {

constexpr char32_t kInvalid = 0xFFFD;

struct Decoded {
  char32_t rune;
  size_t size;
};

// Decodes the code point at the start of s; an invalid sequence is one
// byte of U+FFFD.
Decoded DecodeRune(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte gives the length: 0xC0–0xDF means two bytes, 0xE0–0xEF three and 0xF0–0xF4 four.
  // A lone continuation byte gets size 0 and is treated as invalid.
  size_t size = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (size == 0 || b0 > 0xF4 || s.size() < size) return {kInvalid, 1};
  // Keeps the payload bits of the lead byte. For size 2 the mask is 0x1F, so 0xC3 gives 3, and the
  // continuation byte 0xA9 then makes the rune 3<<6 | 0x29 = 0xE9.
  char32_t rune = b0 & (0x7F >> size);
  for (size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kInvalid, 1};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, values above U+10FFFF and surrogates, each as a single invalid byte.
  if (rune < kMin[size] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {kInvalid, 1};
  }
  return {rune, size};
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

locale_t Utf8Locale() {
  // Created once, on first use, and shared by every later call.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), Utf8Locale()));
}

char32_t Upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), Utf8Locale()));
}

template <class F>
std::string MapRunes(std::string_view s, F map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    AppendRune(out, map(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    size_t start = s.size() - 1;
    // Walks back over at most three continuation bytes. If the sequence decoded from there does
    // not end exactly at the end of s, the last byte counts as invalid, and the loop stops because
    // U+FFFD is not a blank.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    Decoded d = DecodeRune(s.substr(start));
    if (start + d.size != s.size()) d = {kInvalid, 1};
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string ToLower(std::string_view s) { return MapRunes(s, Lower); }
std::string ToUpper(std::string_view s) { return MapRunes(s, Upper); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Decoded x = DecodeRune(a), y = DecodeRune(b);
    // Runes match when they are equal, equal after lowering, or equal after upper-casing. Either
    // mapping alone can miss a pair that maps in one direction only.
    if (x.rune != y.rune && Lower(x.rune) != Lower(y.rune) && Upper(x.rune) != Upper(y.rune)) {
      return false;
    }
    a.remove_prefix(x.size);
    b.remove_prefix(y.size);
  }
  // Both strings must run out together, so a strict prefix is never equal.
  return a.empty() && b.empty();
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++count;
  }
  return count;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

}  // namespace kovra
