/*
 * Builds the country picker's model and its plain-text fallback table. List holds the items, a
 * cursor index and a help toggle. It derives its page from the index and its page size from the
 * height; its Update returns a changed copy, and its View renders exactly height_ lines of styled
 * spans. Picker wraps a List and catches quit keys before handing other messages to it.
 * RunCountryPicker checks the switch-off variables and the terminal, builds the model with
 * newPicker, and passes it to runProgram, which loads the terminal program from kovra-picker.so
 * and runs it.
 */
#include "tui/picker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "core/module.h"
#include "tui/picker_program.h"
#include "tui/text.h"

namespace kovra::tui {
namespace {

constexpr int kItemIndent = 2;
constexpr int kTitleIndent = 2;
constexpr size_t kLabelBytes = 22;

// The first `count` code points of valid UTF-8 text.
std::string prefixCodePoints(const std::string& text, size_t count) {
  // Counts one code point per lead byte, then skips the 10xxxxxx continuation bytes after it. For
  // "éa" with count 1, pos ends at 2, after both bytes of é.
  size_t pos = 0;
  for (size_t n = 0; n < count && pos < text.size(); ++n) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return text.substr(0, pos);
}

// `text` cut to `width` code points, marking a cut with an ellipsis.
std::string fit(const std::string& text, int width) {
  if (width <= 0) return "";
  if (CodePoints(text) <= static_cast<size_t>(width)) return text;
  // Keeping width - 1 code points and adding the one-code-point ellipsis makes the result exactly
  // width long. For example, a 60-letter name at width 40 becomes 39 letters and the ellipsis.
  return prefixCodePoints(text, static_cast<size_t>(width - 1)) + "…";
}

// Pads by code points, not bytes, and never shortens text that is already at or past width.
std::string padRight(std::string text, size_t width) {
  size_t have = CodePoints(text);
  if (have < width) text.append(width - have, ' ');
  return text;
}

// Only a KeyMsg can match, so a ResizeMsg is never taken for a key.
bool isKey(const Msg& msg, std::initializer_list<const char*> names) {
  const auto* key = std::get_if<KeyMsg>(&msg);
  if (!key) return false;
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return key->name == n; });
}

}  // namespace

std::string item::Title() const {
  std::string marker = row.Status == "connected" ? "✓ " : "  ";
  return marker + Printable(row.Flag) + "  " + Printable(row.CountryName);
}

List::List(std::vector<item> items, std::string title, int width, int height)
    : items_(std::move(items)), title_(std::move(title)), width_(width), height_(height) {}

std::vector<Line> List::helpLines() const {
  if (!full_help_) return {{{"↑/k up • ↓/j down • ? more", Style::kFaint}}};
  return {{{"↑/k up • ↓/j down", Style::kFaint}},
          {{"→/l/pgdn next page • ←/h/pgup prev page", Style::kFaint}},
          {{"g/home start • G/end end • ? close help", Style::kFaint}}};
}

// Title and blank, the items with blanks between them, then a pagination
// line, a blank and the help: the items get what is left of the height.
int List::PerPage() const {
  // Subtracts the title and its blank, the pagination line and its blank, and the help lines. n
  // items take 2n - 1 lines, hence (lines + 1) / 2. At height 14 the short help leaves 9 lines for
  // 5 items; the full help leaves 7 lines for 4 items.
  int lines = height_ - 2 - 2 - static_cast<int>(helpLines().size());
  return std::max(1, (lines + 1) / 2);
}

// The page is not stored but follows from the cursor. Toggling the help changes PerPage and can
// therefore change the page number for the same index.
int List::Page() const { return index_ / PerPage(); }

int List::Pages() const {
  int count = static_cast<int>(items_.size());
  // Ceiling division, with at least one page even for an empty list.
  return std::max(1, (count + PerPage() - 1) / PerPage());
}

const item* List::SelectedItem() const {
  if (items_.empty()) return nullptr;
  // index_ stays within 0..size-1 because Update clamps every move and the items never change.
  return &items_[static_cast<size_t>(index_)];
}

List List::Update(const Msg& msg) const {
  List next = *this;
  int last = static_cast<int>(items_.size()) - 1;
  // On an empty list every key, ? included, returns the list unchanged.
  if (last < 0) return next;
  int per_page = PerPage();
  // Clamps the page to 0..Pages()-1, keeps the cursor's offset within its page and caps the result
  // at the last item. With 8 items, 5 per page and index 1, turning right gives min(5 + 1, 7) = 6.
  auto turnTo = [&](int page) {
    page = std::clamp(page, 0, Pages() - 1);
    next.index_ = std::min(page * per_page + index_ % per_page, last);
  };
  if (isKey(msg, {"up", "k"})) {
    next.index_ = std::max(0, index_ - 1);
  } else if (isKey(msg, {"down", "j"})) {
    next.index_ = std::min(last, index_ + 1);
  } else if (isKey(msg, {"right", "l", "pgdown", "f", "d"})) {
    turnTo(Page() + 1);
  } else if (isKey(msg, {"left", "h", "pgup", "b", "u"})) {
    turnTo(Page() - 1);
  } else if (isKey(msg, {"home", "g"})) {
    next.index_ = 0;
  } else if (isKey(msg, {"end", "G"})) {
    next.index_ = last;
  } else if (isKey(msg, {"?"})) {
    next.full_help_ = !full_help_;
  }
  return next;
}

std::vector<Line> List::View() const {
  std::vector<Line> lines;
  // The title gets a space on each side and is fit to the width less its indent.
  std::string title = fit(" " + title_ + " ", width_ - kTitleIndent);
  lines.push_back({{std::string(kTitleIndent, ' ')}, {title, Style::kTitle}});
  lines.push_back({});

  int per_page = PerPage();
  int first = Page() * per_page;
  int end = std::min(static_cast<int>(items_.size()), first + per_page);
  for (int i = first; i < end; ++i) {
    if (i > first) lines.push_back({});
    std::string text = items_[static_cast<size_t>(i)].Title();
    // The highlighted item drops the two-space indent and is fit to the full width; only its style
    // sets it apart.
    if (i == index_) {
      lines.push_back({{fit(text, width_), Style::kSelected}});
    } else {
      lines.push_back({{std::string(kItemIndent, ' ') + fit(text, width_ - kItemIndent)}});
    }
  }
  if (items_.empty()) lines.push_back({{"  No items.", Style::kFaint}});

  std::vector<Line> footer;
  if (Pages() > 1) {
    std::string dots;
    for (int p = 0; p < Pages(); ++p) dots += p == Page() ? "•" : "○";
    // When the dots plus their two-space indent would not fit the width, the pagination falls back
    // to text such as 2/5.
    if (CodePoints(dots) + 2 > static_cast<size_t>(width_)) {
      dots = std::to_string(Page() + 1) + "/" + std::to_string(Pages());
    }
    footer.push_back({{"  " + dots}});
  } else {
    // A blank line stands in for the pagination, so the help keeps its place when there is a
    // single page.
    footer.push_back({});
  }
  footer.push_back({});
  for (Line& help : helpLines()) {
    help.front().text = fit("  " + help.front().text, width_);
    footer.push_back(help);
  }
  while (lines.size() + footer.size() < static_cast<size_t>(height_)) lines.push_back({});
  lines.insert(lines.end(), footer.begin(), footer.end());
  lines.resize(static_cast<size_t>(height_));
  return lines;
}

std::pair<Picker, Cmd> Picker::Update(const Msg& msg) const {
  Picker next = *this;
  // Quit keys are checked before the list sees the message, so they never move the cursor.
  if (isKey(msg, {"q", "esc", "ctrl+c"})) {
    next.cancelled = true;
    return {next, Cmd::kQuit};
  }
  // Enter quits without changing the model; the caller takes the highlighted item as the choice.
  if (isKey(msg, {"enter"})) return {next, Cmd::kQuit};
  next.list = list.Update(msg);
  return {next, Cmd::kNone};
}

Picker newPicker(const std::vector<country::Row>& rows) {
  std::vector<item> items;
  for (const country::Row& row : rows) {
    // Only the list is filtered; rows keeps every row that was passed in.
    if (row.Status != "unavailable") items.push_back(item{row});
  }
  return Picker{List(std::move(items), kPickerTitle, kListWidth, kListHeight), rows, false};
}

bool isTTY() {
  struct stat st;
  return fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

kovra::Result<Picker> runProgram(Picker model) {
  auto module = Module::Load("kovra-picker.so");
  if (!module) return Fail(module.error());
  auto entry = module->Symbol(kPickerProgramSymbol);
  if (!entry) return Fail(entry.error());
  // The exported function returns the program's pointer instead of being the program; that pointer
  // is then called with the model.
  PickerProgram program = reinterpret_cast<PickerProgramEntry>(*entry)();
  kovra::Result<Picker> result = program(std::move(model));
  // Only plain values may outlive the module: an error's cause would keep
  // an object made by the module's code.
  if (!result) return Fail(result.error().message());
  return std::move(*result);
}

kovra::Result<Result> RunCountryPicker(const std::vector<country::Row>& rows) {
  for (const char* name : {"KOVRA_NO_INTERACTIVE", "KOVRAVPN_NO_INTERACTIVE"}) {
    const char* value = std::getenv(name);
    // Either variable is enough to switch the picker off, but only when its value is exactly "1".
    if (value && std::string(value) == "1") {
      return Fail("interactive picker disabled (set country flags or unset KOVRA_NO_INTERACTIVE)");
    }
  }
  // The variables are checked first, so a switched-off picker fails with the same message even
  // without a terminal.
  if (!isTTY()) return Fail("not a TTY");
  Picker model = newPicker(rows);
  if (model.list.Items().empty()) return Fail("no available countries");
  auto final_model = runProgram(std::move(model));
  if (!final_model) return Fail(final_model.error());
  const item* chosen = final_model->list.SelectedItem();
  // chosen is null only for an empty list, which is ruled out above. A cancelled run returns an
  // empty row with Cancelled set.
  if (final_model->cancelled || !chosen) return Result{{}, true};
  return Result{chosen->row, false};
}

void PrintNumberedCountries(const std::vector<country::Row>& rows) {
  PrintNumberedCountries(rows, std::cout);
}

void PrintNumberedCountries(const std::vector<country::Row>& rows, std::ostream& out) {
  out << "  #  Country              Status\n";
  for (const country::Row& row : rows) {
    std::string label = Printable(row.Flag) + "  " + Printable(row.CountryName);
    // Cut by bytes; a sequence broken by the cut is dropped, not printed.
    if (label.size() > kLabelBytes) label = Printable(label.substr(0, kLabelBytes));
    // The number is padded to 2, so a three-digit number shifts the row right by one. The label is
    // padded by code points: "🇩🇪  Germany" is 17 bytes but 11 code points, so it gets 11 spaces.
    out << "  " << padRight(std::to_string(row.Number), 2) << " " << padRight(label, kLabelBytes)
        << " " << Printable(row.Status) << "\n";
  }
  out << "\nConnect with: kovra connect --number N  or  --country \"Name\"\n";
}

}  // namespace kovra::tui
