/*
 * Implements `kovra countries` and the decodeRows that connect also uses. The handler makes sure
 * the daemon runs, refreshes its state with a status call, fetches countries.list and prints the
 * rows numbered or, with --json, as JSON.
 */
#include "commands.h"
#include "daemonrpc/rpc.h"
#include "output.h"
#include "paths/paths.h"
#include "rows.h"
#include "tui/picker.h"

namespace kovra::cli {

std::optional<std::vector<country::Row>> decodeRows(const json::Value& result) {
  if (!result.is_array()) return std::nullopt;
  std::vector<country::Row> rows;
  for (const json::Value& element : result) {
    country::Row row;
    // A non-object element still yields an empty row, so rows keep the positions of the array
    // elements; a field that fails to read keeps its default.
    if (element.is_object()) {
      (void)json::Read(element, "number", row.Number);
      (void)json::Read(element, "country_code", row.CountryCode);
      (void)json::Read(element, "country_name", row.CountryName);
      (void)json::Read(element, "flag", row.Flag);
      (void)json::Read(element, "status", row.Status);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

void runCountries(const Flags& flags) {
  mustDaemon();
  // Answering status brings the daemon's state up to date, and that state
  // decides which row is marked connected.
  (void)daemonrpc::Call(paths::DaemonSocketPath(), "status");
  auto result = daemonrpc::Call(paths::DaemonSocketPath(), "countries.list");
  if (!result) fail(result.error());
  auto rows = decodeRows(*result);
  // A result that is not an array is emitted as JSON null.
  if (flags.jsonOutput) return emit(rows ? country::ToJSON(*rows) : json::Record(nullptr));
  tui::PrintNumberedCountries(rows.value_or(std::vector<country::Row>{}));
}

}  // namespace

void countriesCmd(CLI::App& root, Flags& flags) {
  addLeaf(root, "countries", "List countries (numbered, for non-interactive use)", flags)
      ->callback([&flags] { runCountries(flags); });
}

}  // namespace kovra::cli
