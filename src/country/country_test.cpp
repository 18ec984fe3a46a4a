/*
 * Table-driven tests fix how Aggregate groups servers into numbered country rows and picks each
 * row's server, how FindRow chooses a row by number, code or name, what FlagEmoji returns, and the
 * exact JSON shape of rows. Server builds api::VPNServer fixtures, and Describe flattens each row
 * into one string so that a whole Aggregate result compares in a single EXPECT_EQ. Every case
 * carries a name that is streamed into the failure message, so a failing entry identifies itself.
 */
#include "country/country.h"

#include <gtest/gtest.h>

namespace kovra::country {
namespace {

// Ping and load stay unset unless given, which lets the ranking cases test the defaults for a
// missing ping (counted as 1000000) and a missing load (counted as 999).
api::VPNServer Server(std::string id, std::string code, std::string name, bool active = true,
                      std::optional<int64_t> ping = std::nullopt,
                      std::optional<std::string> load = std::nullopt) {
  api::VPNServer s;
  s.ID = api::FlexString(std::move(id));
  s.CountryCode = std::move(code);
  s.Country = std::move(name);
  s.IsActive = active;
  s.PingMS = ping;
  // Only a given load is stored; otherwise LoadPercentage keeps its default, which is the "missing
  // load" case.
  if (load) s.LoadPercentage = api::FlexString(*load);
  return s;
}

// "number code name flag status server" per row, for compact expectations.
std::vector<std::string> Describe(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) {
    // ServerID comes last, so a row without a server ends in a bare "|", as in "1
    // FR|France|🇫🇷|unavailable|".
    out.push_back(std::to_string(r.Number) + " " + r.CountryCode + "|" + r.CountryName + "|" +
                  r.Flag + "|" + r.Status + "|" + r.ServerID);
  }
  return out;
}

// `active` is passed to Aggregate as the connected country's code; `want` holds Describe lines in
// the expected row order.
struct AggregateCase {
  const char* name;
  std::vector<api::VPNServer> servers;
  std::string active;
  std::vector<std::string> want;
};

// Worked example for "last proper name wins": "DE" and the final "de" only repeat the code and are
// ignored, so of Germany and Deutschland the later one is kept. Under "missing code groups under
// the name", the code-less server forms its own row keyed "germany", which sorts after "de".
TEST(Aggregate, Table) {
  const AggregateCase cases[] = {
      {"empty", {}, "", {}},
      {"sorted by lower-cased code, not name",
       {Server("1", "UK", "United Kingdom"), Server("2", "DE", "Germany"),
        Server("3", "AT", "Austria")},
       "",
       {"1 AT|Austria|🇦🇹|available|3", "2 DE|Germany|🇩🇪|available|2",
        "3 UK|United Kingdom|🇬🇧|available|1"}},
      {"codes grouped ignoring case, first spelling kept",
       {Server("1", "de", "Germany"), Server("2", " DE ", "Germany")},
       "",
       {"1 de|Germany|🇩🇪|available|1"}},
      {"missing code groups under the name",
       {Server("1", "", "Germany"), Server("2", "DE", "Germany")},
       "",
       {"1 DE|Germany|🇩🇪|available|2", "2 Germany|Germany|🌍|available|1"}},
      {"blank code and name sort first",
       {Server("1", "DE", "Germany"), Server("2", "  ", " ")},
       "",
       {"1 ||🌍|available|2", "2 DE|Germany|🇩🇪|available|1"}},
      {"last proper name wins",
       {Server("1", "DE", "DE"), Server("2", "DE", "Germany"), Server("3", "de", "Deutschland"),
        Server("4", "DE", "de")},
       "",
       {"1 DE|Deutschland|🇩🇪|available|1"}},
      {"only the code as name", {Server("1", "DE", "DE")}, "", {"1 DE|DE|🇩🇪|available|1"}},
      {"all inactive is unavailable without a server",
       {Server("1", "FR", "France", false, 5)},
       "",
       {"1 FR|France|🇫🇷|unavailable|"}},
      {"active country marked connected even when inactive",
       {Server("1", "FR", "France", false), Server("2", "DE", "Germany")},
       "fr",
       {"1 DE|Germany|🇩🇪|available|2", "2 FR|France|🇫🇷|connected|"}},
  };
  // Each case runs against a fresh Aggregate call, so the cases do not depend on one another.
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(Aggregate(c.servers, c.active)), c.want) << c.name;
  }
}

// Every case puts all servers in one country, so the single row's ServerID names the winner. For
// "missing ping equals 1000000": a's ping of 1000000 ties b's missing ping, so the lower load (40
// against 50) decides, and b wins.
TEST(Aggregate, BestServerRanking) {
  struct Case {
    const char* name;
    std::vector<api::VPNServer> servers;
    std::string want;
  } cases[] = {
      {"lower ping wins whatever the load",
       {Server("a", "DE", "G", true, 30, "1"), Server("b", "DE", "G", true, 20, "90")},
       "b"},
      {"missing ping loses to a lower ping",
       {Server("a", "DE", "G", true, {}, "1"), Server("b", "DE", "G", true, 999999)},
       "b"},
      {"missing ping equals 1000000, then load",
       {Server("a", "DE", "G", true, 1000000, "50"), Server("b", "DE", "G", true, {}, "40")},
       "b"},
      {"equal ping, lower load",
       {Server("a", "DE", "G", true, 10, "40"), Server("b", "DE", "G", true, 10, "12.5")},
       "b"},
      {"missing load counts 999",
       {Server("a", "DE", "G", true, 10), Server("b", "DE", "G", true, 10, "998")},
       "b"},
      {"unreadable load counts 999",
       {Server("a", "DE", "G", true, 10, "x"), Server("b", "DE", "G", true, 10, "998")},
       "b"},
      {"then the smaller id",
       {Server("b0", "DE", "G", true, 10, "5"), Server("a1", "DE", "G", true, 10, "5")},
       "a1"},
      {"identical servers keep the first",
       {Server("x", "DE", "G", true, 10, "5"), Server("x", "DE", "G", true, 10, "5.0")},
       "x"},
      {"inactive never chosen",
       {Server("a", "DE", "G", false, 1), Server("b", "DE", "G", true, 500)},
       "b"},
      {"NaN load never wins",
       {Server("a", "DE", "G", true, 10, "50"), Server("b", "DE", "G", true, 10, "NaN")},
       "a"},
  };
  for (const auto& c : cases) {
    auto rows = Aggregate(c.servers, "");
    // ASSERT rather than EXPECT, so that rows[0] is never read from an empty result.
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].ServerID, c.want) << c.name;
  }
}

// Rows are built by hand, numbered 1 to 5. In "number above the count falls through to the name",
// 6 is out of range and the code is empty, so "land" matches Netherlands (row 3) before Iceland
// (row 5).
TEST(FindRow, Table) {
  std::vector<Row> rows = {
      {1, "AT", "Austria", "", "available", "1"},
      {2, "FR", "France", "", "unavailable", ""},
      {3, "NL", "Netherlands", "", "available", "3"},
      {4, "UK", "United Kingdom", "", "connected", ""},
      {5, "IS", "Iceland", "", "available", "5"},
  };
  struct Case {
    const char* name;
    std::string country, code;
    int64_t number;
    std::string want;  // a code, or the error text
  } cases[] = {
      {"number wins over code and name", "Austria", "UK", 3, "NL"},
      {"number 0 falls through to code", "", "uk", 0, "UK"},
      {"negative number falls through", "", "AT", -1, "AT"},
      {"number above the count falls through to the name", "land", "", 6, "NL"},
      {"code is not trimmed and the name is not tried", "Austria", " uk", 0, kNotFound},
      {"name trimmed and lower-cased, anywhere", "  KINGDOM ", "", 0, "UK"},
      {"blank name matches the first row", "   ", "", 0, "AT"},
      {"nothing given", "", "", 0, kNotFound},
      {"unavailable row refused", "", "fr", 0, kUnavailable},
      {"connected row found", "", "", 4, "UK"},
  };
  for (const auto& c : cases) {
    auto got = FindRow(rows, c.country, c.code, c.number);
    // A found row is compared by its code; a failure is compared by its message against kNotFound
    // or kUnavailable.
    EXPECT_EQ(got ? got->CountryCode : got.error().message(), c.want) << c.name;
  }
  // With no rows, number 1 is out of range and no code matches, so the lookup reports not found.
  EXPECT_EQ(FindRow({}, "x", "DE", 1).error().message(), kNotFound);
}

// "d1" shows that the characters are not checked to be letters: a non-letter still yields a code
// point, just not a real flag.
TEST(FlagEmoji, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"DE", "🇩🇪"},
      {" gb ", "🇬🇧"},
      {"uk", "🇬🇧"},
      {"", "🌍"},
      {"USA", "🌍"},
      {"D", "🌍"},
      {"d1", "\U0001F1E9\U0001F1D6"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(FlagEmoji(code), want) << code;
}

// The row's ServerID ("secret-id") must be absent from the output, and fields must appear in
// declared order; an empty list gives "[]".
TEST(RowJSON, DeclaredOrderWithoutServerID) {
  Row row{2, "DE", "Germany", "🇩🇪", "available", "secret-id"};
  EXPECT_EQ(
      json::Compact(ToJSON(std::vector<Row>{row})),
      R"([{"number":2,"country_code":"DE","country_name":"Germany","flag":"🇩🇪","status":"available"}])");
  EXPECT_EQ(json::Compact(ToJSON(std::vector<Row>{})), "[]");
}

}  // namespace
}  // namespace kovra::country
