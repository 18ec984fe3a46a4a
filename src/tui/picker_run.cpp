// kovra-picker.so, the terminal side of the picker: ncursesw on the
// alternate screen, the list drawn by hand from the model's view.
#include <curses.h>
#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstring>

#include "tui/picker.h"
#include "tui/picker_program.h"
#include "tui/text.h"

namespace kovra::tui {
namespace {

constexpr short kHighlightPair = 1;
constexpr short kHighlightColor = 205;

// Switches the character type to UTF-8 for the screen's lifetime, so that
// ncursesw takes our UTF-8 strings as text; restores the old one after.
class Utf8Locale {
 public:
  Utf8Locale() {
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    old_ = current ? current : "C";
    if (!std::setlocale(LC_CTYPE, "") || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
      std::setlocale(LC_CTYPE, "C.UTF-8");
    }
  }
  ~Utf8Locale() { std::setlocale(LC_CTYPE, old_.c_str()); }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  std::string old_;
};

// One ncurses screen on the terminal; leaving it restores the terminal and
// its previous contents.
class Screen {
 public:
  Screen() : screen_(newterm(nullptr, stdout, stdin)) {}
  ~Screen() {
    if (!screen_) return;
    endwin();
    delscreen(screen_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  explicit operator bool() const { return screen_ != nullptr; }

 private:
  SCREEN* screen_;
};

void setUp() {
  raw();  // Ctrl+C arrives as a key, not as a signal
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  if (has_colors()) {
    start_color();
    use_default_colors();
    if (COLORS >= 256) init_pair(kHighlightPair, kHighlightColor, -1);
  }
}

attr_t attributes(Style style) {
  switch (style) {
    case Style::kTitle:
      return A_BOLD;
    case Style::kSelected:
      return COLORS >= 256 ? A_BOLD | COLOR_PAIR(kHighlightPair) : A_BOLD;
    case Style::kFaint:
      return A_DIM;
    case Style::kPlain:
      break;
  }
  return A_NORMAL;
}

void draw(const std::vector<Line>& lines) {
  erase();
  for (size_t y = 0; y < lines.size() && static_cast<int>(y) < LINES; ++y) {
    move(static_cast<int>(y), 0);
    int room = COLS;
    for (const Span& span : lines[y]) {
      // Never let text run into the next line on a narrow terminal.
      std::string text = span.text;
      while (static_cast<int>(CodePoints(text)) > room && !text.empty()) {
        do {
          text.pop_back();
        } while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80);
        text = Printable(text);
      }
      attrset(attributes(span.style));
      addstr(text.c_str());
      room -= static_cast<int>(CodePoints(text));
    }
  }
  attrset(A_NORMAL);
  refresh();
}

std::optional<Msg> readMsg() {
  int ch = getch();
  switch (ch) {
    case ERR:
      return std::nullopt;
    case KEY_RESIZE:
      return ResizeMsg{COLS, LINES};
    case KEY_UP:
      return KeyMsg{"up"};
    case KEY_DOWN:
      return KeyMsg{"down"};
    case KEY_LEFT:
      return KeyMsg{"left"};
    case KEY_RIGHT:
      return KeyMsg{"right"};
    case KEY_PPAGE:
      return KeyMsg{"pgup"};
    case KEY_NPAGE:
      return KeyMsg{"pgdown"};
    case KEY_HOME:
      return KeyMsg{"home"};
    case KEY_END:
      return KeyMsg{"end"};
    case KEY_ENTER:
    case '\r':
    case '\n':
      return KeyMsg{"enter"};
    case 27:
      return KeyMsg{"esc"};
    case 3:
      return KeyMsg{"ctrl+c"};
    default:
      if (ch > ' ' && ch < 127) return KeyMsg{std::string(1, static_cast<char>(ch))};
      return KeyMsg{""};
  }
}

kovra::Result<Picker> runScreen(Picker model) {
  std::fflush(stdout);
  Utf8Locale locale;
  Screen screen;
  if (!screen) return Fail("could not open the terminal (TERM unknown?)");
  setUp();
  if (model.Init() == Cmd::kQuit) return model;
  while (true) {
    draw(model.View());
    auto msg = readMsg();
    if (!msg) return Fail("reading the terminal failed");
    auto [next, cmd] = model.Update(*msg);
    model = std::move(next);
    if (cmd == Cmd::kQuit) return model;
  }
}

}  // namespace
}  // namespace kovra::tui

extern "C" __attribute__((visibility("default"))) kovra::tui::PickerProgram kovra_picker_program() {
  return &kovra::tui::runScreen;
}
