// Grouping a server list into country rows and looking rows up, at 1k, 10k
// and 100k servers spread over 200 countries.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "country/country.h"

namespace {

using kovra::api::FlexString;
using kovra::api::VPNServer;

// Servers cycle through this many countries, so a list of 1000 has 5 servers per country.
constexpr int kCountries = 200;

// Two capital letters from an index: 27 gives 'A'+1, 'A'+1 = "BB", and 199 gives 'A'+7, 'A'+17 =
// "HR"; indices below 676 give distinct codes.
std::string CodeOf(int country) {
  return {static_cast<char>('A' + country / 26 % 26), static_cast<char>('A' + country % 26)};
}

std::vector<VPNServer> Servers(int count) {
  std::vector<VPNServer> servers(count);
  for (int i = 0; i < count; ++i) {
    VPNServer& s = servers[i];
    int country = i % kCountries;
    s.ID = FlexString("srv-" + std::to_string(i));
    s.Name = "server " + std::to_string(i);
    // Only every third server keeps the capital code; the others get it in lower case, since +32
    // maps 'A'..'Z' to 'a'..'z', so server 1 of country 1 has "ab".
    s.CountryCode = i % 3 == 0
                        ? CodeOf(country)
                        : std::string{char(CodeOf(country)[0] + 32), char(CodeOf(country)[1] + 32)};
    s.Country = "Country " + CodeOf(country);
    // Every seventh server is inactive, every fifth has no ping and every fourth no load; server 1
    // gets ping 37 and load "13.5".
    s.IsActive = i % 7 != 0;
    if (i % 5 != 0) s.PingMS = (i * 37) % 300;
    if (i % 4 != 0) s.LoadPercentage = FlexString(std::to_string((i * 13) % 100) + ".5");
  }
  return servers;
}

void BM_Aggregate(benchmark::State& state) {
  std::vector<VPNServer> servers = Servers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(kovra::country::Aggregate(servers, "DE"));
  }
  // Feeds the server count to the O(N) fit declared below.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Aggregate)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Aggregating then finding a row by name: what a connect request does.
void BM_AggregateAndFindRow(benchmark::State& state) {
  std::vector<VPNServer> servers = Servers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // With the rows rebuilt on every iteration, the timing covers both the grouping and the
    // lookup.
    auto rows = kovra::country::Aggregate(servers, "");
    benchmark::DoNotOptimize(
        kovra::country::FindRow(rows, "Country " + CodeOf(kCountries - 1), "", 0));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AggregateAndFindRow)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
