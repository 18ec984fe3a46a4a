#pragma once

#include <string>
#include <string_view>

namespace kovra::tui {

/// `text` safe to print on a terminal: C0 controls (ESC included), DEL and
/// C1 controls are dropped, as are bytes that are not valid UTF-8. Names and
/// messages from the network pass through this before they are displayed,
/// so they cannot move the cursor, retitle the window or hide text.
std::string Printable(std::string_view text);

/// The number of code points in valid UTF-8 text (each stray byte counts
/// as one).
size_t CodePoints(std::string_view text);

}  // namespace kovra::tui
