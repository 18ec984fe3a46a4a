/*
 * Filters and measures UTF-8 text for the terminal. sequenceLength decodes one sequence at the
 * front of a view and returns 0 for anything it rejects. Printable and CodePoints both walk the
 * view with it: they consume the sequence's length, or a single byte when it returns 0, so every
 * input shrinks and both loops end.
 */
#include "tui/text.h"

namespace kovra::tui {
namespace {

// Length of the valid UTF-8 sequence at the front of `text`, 0 if invalid.
size_t sequenceLength(std::string_view text, char32_t& code_point) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t length;
  char32_t min;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code_point = lead & 0x07;
  } else {
    return 0;
  }
  // A lead byte that promises more bytes than remain, such as a cut "\xf0\x9f", is rejected here
  // before any continuation byte is read.
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  // Comparing with `min` rejects overlong forms. For example, C0 80 decodes to 0, which is below
  // 0x80, so it returns 0; C3 A9 decodes to (3 << 6) | 0x29 = 0xE9 and is kept with length 2.
  if (code_point < min || code_point > 0x10FFFF || surrogate) return 0;
  return length;
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c = 0;
    size_t length = sequenceLength(text, c);
    if (length == 0) {
      text.remove_prefix(1);
      continue;
    }
    // A control is dropped as a whole sequence, so a C1 control encoded as C2 9B leaves nothing
    // behind. Every other sequence is copied as its original bytes.
    if (!isControl(c)) out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

size_t CodePoints(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    char32_t c = 0;
    size_t length = sequenceLength(text, c);
    text.remove_prefix(length == 0 ? 1 : length);
    ++count;
  }
  return count;
}

}  // namespace kovra::tui
