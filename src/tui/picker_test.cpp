/*
 * Tests the picker model and the numbered table without a terminal. Each table case is checked
 * alone and then all together. The picker is driven by feeding KeyMsg and ResizeMsg values to
 * Update and inspecting the cursor, the page numbers and the lines View returns. sampleRows marks
 * every third row, starting with the first, as unavailable, so the list holds fewer items than
 * there are rows. RunCountryPicker is tested only through the switch-off variables, which it
 * checks before it looks for a terminal.
 */
#include "tui/picker.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_env.h"
#include "tui/text.h"

namespace kovra::tui {
namespace {

// The flag defaults to one emoji, so callers that do not care about it still get a non-empty flag.
country::Row row(int64_t number, std::string code, std::string name, std::string status,
                 std::string flag = "🏳") {
  return {number, std::move(code), std::move(name), std::move(flag), std::move(status), "srv"};
}

std::string table(const std::vector<country::Row>& rows) {
  std::ostringstream out;
  PrintNumberedCountries(rows, out);
  return out.str();
}

// Joins a line's spans and drops their styles, so a line can be compared as plain text.
std::string text(const Line& line) {
  std::string out;
  for (const Span& span : line) out += span.text;
  return out;
}

TEST(PrintNumberedCountries, Table) {
  const std::string header = "  #  Country              Status\n";
  const std::string hint = "\nConnect with: kovra connect --number N  or  --country \"Name\"\n";
  // In the last case "🏳" is 4 bytes, so the 22-byte cut keeps 16 bytes of the name, "Longname Land
  // Of", and the three-digit number pushes the rest of the line one column right.
  struct Case {
    country::Row row;
    std::string line;
  } cases[] = {
      {row(1, "DE", "Germany", "available", "🇩🇪"), "  1  🇩🇪  Germany            available\n"},
      // 8 + 2 + 13 bytes: the 22-byte cut takes the name's last letter.
      {row(2, "LI", "Liechtenstein", "connected", "🇱🇮"), "  2  🇱🇮  Liechtenstei       connected\n"},
      {row(12, "XX", "Nowhere", "unavailable", "🌍"), "  12 🌍  Nowhere             unavailable\n"},
      // A cut through "é" drops its broken first byte; the padding holds.
      {row(3, "AB", "abcdefghijké", "available", "🇩🇪"), "  3  🇩🇪  abcdefghijk        available\n"},
      // Text from the network cannot reach the terminal as controls.
      {row(4, "E\x1b[1m", "Evil\x1b]0;pwned\x07\r\n", "avail\x1b[8mable", "\x9b"),
       "  4    Evil]0;pwned         avail[8mable\n"},
      {row(100, "LG", "Longname Land Of Far Away", "available", "🏳"),
       "  100 🏳  Longname Land Of    available\n"},
  };
  std::vector<country::Row> rows;
  std::string want = header;
  // Each row is checked alone and then all rows in one table, so a row's output cannot depend on
  // the rows around it.
  for (const auto& c : cases) {
    EXPECT_EQ(table({c.row}), header + c.line + hint) << c.row.CountryName;
    rows.push_back(c.row);
    want += c.line;
  }
  EXPECT_EQ(table(rows), want + hint);
  EXPECT_EQ(table({}), header + hint);
}

std::vector<country::Row> sampleRows(int count) {
  std::vector<country::Row> rows;
  // Rows 1, 4, 7 and 10 are unavailable, so of 12 rows the list holds 8, starting at C2 and ending
  // at C12.
  for (int i = 1; i <= count; ++i) {
    rows.push_back(row(i, "C" + std::to_string(i), "Country " + std::to_string(i),
                       i % 3 == 1 ? "unavailable" : "available"));
  }
  return rows;
}

TEST(Picker, ListsAvailableRowsWithMarkers) {
  auto rows = std::vector<country::Row>{row(1, "AT", "Austria", "unavailable", "🇦🇹"),
                                        row(2, "DE", "Germany", "connected", "🇩🇪"),
                                        row(3, "FR", "France", "available", "🇫🇷")};
  Picker picker = newPicker(rows);
  ASSERT_EQ(picker.list.Items().size(), 2u);
  EXPECT_EQ(picker.rows.size(), 3u);
  EXPECT_EQ(picker.list.Items()[0].Title(), "✓ 🇩🇪  Germany");
  EXPECT_EQ(picker.list.Items()[1].Title(), "  🇫🇷  France");
  EXPECT_EQ(picker.list.Items()[1].FilterValue(), "France");
  EXPECT_EQ(picker.list.Items()[1].Description(), "");
  EXPECT_EQ(picker.Init(), Cmd::kNone);
}

TEST(Picker, KeysChooseOrCancel) {
  // The cases trace against sampleRows(12), whose items are C2, C3, C5, C6 and so on. Two downs,
  // an up and j reach index 2, which is C5. Down at the end and up at the start stay put. Unknown
  // names such as x, ctrl+a and the empty name change nothing.
  struct Case {
    std::vector<std::string> keys;
    bool cancelled;
    std::string chosen;  // code of the highlighted row when the picker quits
  } cases[] = {
      {{"enter"}, false, "C2"},
      {{"down", "enter"}, false, "C3"},
      {{"down", "down", "up", "j", "enter"}, false, "C5"},
      {{"up", "up", "enter"}, false, "C2"},
      {{"end", "enter"}, false, "C12"},
      {{"end", "down", "enter"}, false, "C12"},
      {{"G", "g", "enter"}, false, "C2"},
      {{"x", "ctrl+a", "", "enter"}, false, "C2"},
      {{"down", "q"}, true, ""},
      {{"esc"}, true, ""},
      {{"ctrl+c"}, true, ""},
  };
  for (const auto& c : cases) {
    Picker picker = newPicker(sampleRows(12));
    Cmd cmd = Cmd::kNone;
    for (const auto& key : c.keys) {
      // Fails if a case lists keys after a quitting key, since the picker would go on taking them.
      ASSERT_EQ(cmd, Cmd::kNone) << "keys after quitting";
      std::tie(picker, cmd) = picker.Update(KeyMsg{key});
    }
    EXPECT_EQ(cmd, Cmd::kQuit);
    EXPECT_EQ(picker.cancelled, c.cancelled) << c.keys.front();
    if (!c.cancelled) {
      EXPECT_EQ(picker.list.SelectedItem()->row.CountryCode, c.chosen) << c.keys.front();
    }
  }
}

TEST(Picker, PagesThroughTheList) {
  Picker picker = newPicker(sampleRows(12));  // 8 available rows
  // Height 14, less the title, the pagination, their blanks and one help line, leaves 9 lines:
  // room for 5 items and 4 blanks. The 8 items then fill 2 pages.
  ASSERT_EQ(picker.list.PerPage(), 5);
  EXPECT_EQ(picker.list.Pages(), 2);
  auto press = [&](const std::string& key) { picker = picker.Update(KeyMsg{key}).first; };
  press("down");
  press("right");  // same place on the next page, clamped to its last item
  EXPECT_EQ(picker.list.Index(), 6);
  EXPECT_EQ(picker.list.Page(), 1);
  // Turning right on the last page clamps the page, so the index stays 6.
  press("right");
  EXPECT_EQ(picker.list.Index(), 6);
  // Back on page 0 at the same offset, the index is 1.
  press("left");
  EXPECT_EQ(picker.list.Index(), 1);
  // Four downs from index 1 reach index 5, the first item of page 1.
  for (int i = 0; i < 4; ++i) press("down");
  EXPECT_EQ(picker.list.Page(), 1) << "moving down past the page turns it";
  // The full help adds 2 lines, leaving 7 lines for 4 items. Index 5 / 4 is still page 1.
  press("?");
  EXPECT_EQ(picker.list.PerPage(), 4) << "the full help takes room from the items";
  EXPECT_EQ(picker.list.Page(), 1);
}

TEST(Picker, ViewHasFixedSizeTitleAndHighlight) {
  Picker picker = newPicker(sampleRows(12));
  picker = picker.Update(KeyMsg{"down"}).first;
  auto view = picker.View();
  ASSERT_EQ(view.size(), static_cast<size_t>(kListHeight));
  for (const Line& line : view) EXPECT_LE(CodePoints(text(line)), size_t{kListWidth});

  // The title is cut to the width, not wrapped: its tail is gone.
  EXPECT_EQ(text(view[0]), "   Select a country (↑↓ move, Enter con…");
  EXPECT_EQ(view[0].back().style, Style::kTitle);
  EXPECT_EQ(text(view[1]), "");
  // Unselected items get two spaces of indent before the title's own two-space marker.
  EXPECT_EQ(text(view[2]), "    🏳  Country 2");
  EXPECT_EQ(text(view[3]), "");
  // The highlighted item is a single span styled kSelected, with no indent.
  ASSERT_EQ(view[4].size(), 1u);
  EXPECT_EQ(view[4][0].text, "  🏳  Country 3");
  EXPECT_EQ(view[4][0].style, Style::kSelected);
  // The pagination sits three lines from the bottom, its dots showing page 1 of 2; the short help
  // takes the last line.
  EXPECT_EQ(text(view[11]), "  •○");
  EXPECT_EQ(text(view[13]), "  ↑/k up • ↓/j down • ? more");

  // A terminal resize leaves the list as it was.
  auto [resized, cmd] = picker.Update(ResizeMsg{200, 60});
  EXPECT_EQ(cmd, Cmd::kNone);
  EXPECT_EQ(resized.View().size(), view.size());
  EXPECT_EQ(text(resized.View()[4]), text(view[4]));
}

TEST(Picker, LongNamesAreCutToTheWidth) {
  Picker picker = newPicker({row(1, "LL", std::string(60, 'L'), "available"),
                             row(2, "MM", std::string(60, 'M'), "available")});
  auto view = picker.View();
  // The selected first item is fit to the full 40 code points, 39 letters and an ellipsis. The
  // second item is indented and fit to 38.
  EXPECT_EQ(CodePoints(text(view[2])), size_t{kListWidth});
  EXPECT_TRUE(text(view[2]).ends_with("L…"));
  EXPECT_TRUE(text(view[4]).starts_with("    🏳  MMM"));
  EXPECT_EQ(CodePoints(text(view[4])), size_t{kListWidth});
  EXPECT_EQ(text(view[11]), "") << "one page: no pagination";
}

TEST(RunCountryPicker, RefusesWhenSwitchedOff) {
  for (const char* var : {"KOVRA_NO_INTERACTIVE", "KOVRAVPN_NO_INTERACTIVE"}) {
    testing::ScopedEnv env;
    env.Set("KOVRA_NO_INTERACTIVE", std::nullopt);
    env.Set("KOVRAVPN_NO_INTERACTIVE", std::nullopt);
    // Both variables are cleared first, so each is tested alone; the message names
    // KOVRA_NO_INTERACTIVE for either one.
    env.Set(var, "1");
    auto result = RunCountryPicker(sampleRows(3));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "interactive picker disabled (set country flags or unset KOVRA_NO_INTERACTIVE)");
  }
}

}  // namespace
}  // namespace kovra::tui
