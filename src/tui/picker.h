#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "country/country.h"

/// The interactive country picker and the plain numbered country table.
/// The model (`Picker` with its `List`) knows nothing of the terminal; the
/// terminal program in picker_run.cpp feeds it key names and draws its view.
namespace kovra::tui {

/// One entry of the list.
struct item {
  country::Row row;
  /// "✓ " for the connected country, two spaces otherwise; then the flag,
  /// two spaces and the name, with control characters removed.
  std::string Title() const;
  std::string Description() const { return ""; }
  std::string FilterValue() const { return row.CountryName; }
};

/// A key by name ("up", "down", "enter", "esc", "ctrl+c", "q", ...).
struct KeyMsg {
  std::string name;
};
struct ResizeMsg {
  int width = 0;
  int height = 0;
};
using Msg = std::variant<KeyMsg, ResizeMsg>;

enum class Cmd { kNone, kQuit };

enum class Style { kPlain, kTitle, kSelected, kFaint };
struct Span {
  std::string text;
  Style style = Style::kPlain;
};
using Line = std::vector<Span>;

inline constexpr int kListWidth = 40;
inline constexpr int kListHeight = 14;
inline constexpr const char* kPickerTitle = "Select a country (↑↓ move, Enter connect, q quit)";

/// A fixed-size, paginated list with one-line items and a blank line
/// between them, a title line, pagination dots and a help line.
class List {
 public:
  List(std::vector<item> items, std::string title, int width, int height);

  /// Moves the cursor (up/down, k/j), turns pages (left/right, h/l,
  /// pgup/pgdown), jumps (home/end, g/G) and toggles the full help (?).
  /// Size changes are ignored: the list keeps its size.
  List Update(const Msg& msg) const;
  /// Exactly `height` lines, none wider than `width` code points.
  std::vector<Line> View() const;

  const std::vector<item>& Items() const { return items_; }
  /// The highlighted item, or null when the list is empty.
  const item* SelectedItem() const;
  int Index() const { return index_; }
  int PerPage() const;
  int Page() const;
  int Pages() const;

 private:
  std::vector<Line> helpLines() const;

  std::vector<item> items_;
  std::string title_;
  int width_;
  int height_;
  int index_ = 0;
  bool full_help_ = false;
};

/// The picker's model.
struct Picker {
  List list;
  std::vector<country::Row> rows;
  bool cancelled = false;

  Cmd Init() const { return Cmd::kNone; }
  /// q, esc and ctrl+c cancel and quit; enter quits with the highlighted
  /// row chosen; everything else goes to the list.
  std::pair<Picker, Cmd> Update(const Msg& msg) const;
  std::vector<Line> View() const { return list.View(); }
};

/// A picker over `rows`, listing every row that is not "unavailable".
Picker newPicker(const std::vector<country::Row>& rows);

/// What the picker returns: the chosen row, or Cancelled with Row empty.
struct Result {
  country::Row Row;
  bool Cancelled = false;
};

/// Lets the user choose a country on the terminal's alternate screen.
/// Fails with "interactive picker disabled (set country flags or unset
/// KOVRA_NO_INTERACTIVE)", "not a TTY", "no available countries" or a
/// terminal error.
kovra::Result<Result> RunCountryPicker(const std::vector<country::Row>& rows);

/// The numbered table of all rows (unavailable ones included) with a hint
/// line, on standard output or `out`.
void PrintNumberedCountries(const std::vector<country::Row>& rows);
void PrintNumberedCountries(const std::vector<country::Row>& rows, std::ostream& out);

/// True when standard output is a character device.
bool isTTY();

/// The terminal program: draws the model and feeds it keys until it quits.
kovra::Result<Picker> runProgram(Picker model);

}  // namespace kovra::tui
