/*
 * Registers the daemon's RPC methods. Each one turns JSON params into calls on State and its
 * service, and turns the outcome into a JSON value or a MethodError whose code names the failing
 * step. Connect and countries.list both pass the currently active country code, so their results
 * can mark the connected country.
 */
#include "core/json.h"
#include "country/country.h"
#include "daemon/state.h"

namespace kovra::daemon {
namespace {

// Missing params, params that are not an object, an absent key and a non-string value all give "".
std::string StringParam(const Params& params, const char* key) {
  if (!params || !params->is_object()) return "";
  auto it = params->find(key);
  return it != params->end() && it->is_string() ? it->get<std::string>() : "";
}

// Only the message of the error is kept, under a short step code such as "connect", "servers" or
// "store".
MethodResult Failure(const char* code, const Error& error) {
  return std::unexpected(MethodError{code, error.message()});
}

MethodResult Connect(State& state, const Params& params) {
  std::string name = StringParam(params, "country_name");
  std::string code = StringParam(params, "country_code");
  int64_t number = intParam(params, "number");
  std::string active = state.activeCountryCodeLocked();
  auto connected = state.svc().ConnectCountry(name, code, number, active);
  if (!connected) return Failure("connect", connected.error());
  service::ConnectResult& result = connected->Result;
  // The profile path from ConnectCountry goes to beginConnect, and the reply's state is set to
  // "connecting" only after that step succeeds.
  if (auto begun = state.beginConnect(result, connected->ProfilePath); !begun) {
    return Failure("connect", begun.error());
  }
  result.State = "connecting";
  return service::ToJSON(result);
}

MethodResult ListCountries(State& state) {
  auto rows = state.svc().ListCountries(state.activeCountryCodeLocked());
  if (!rows) return Failure("servers", rows.error());
  return country::ToJSON(*rows);
}

}  // namespace

void RegisterConnectionMethods(Server& server, State& state) {
  server.Register("status", [&state](const Params&) -> MethodResult { return state.status(); });
  server.Register("disconnect", [&state](const Params&) -> MethodResult {
    state.disconnect();
    return json::Value{{"state", "disconnected"}};
  });
  server.Register("connect", [&state](const Params& params) { return Connect(state, params); });
  server.Register("countries.list", [&state](const Params&) { return ListCountries(state); });
  // Shutting the server down disconnects first, so a live connection is not left behind.
  server.AddShutdownStep([&state] { state.disconnect(); });
}

void RegisterAccountMethods(Server& server, State& state) {
  server.Register("login.status", [&state](const Params&) -> MethodResult {
    auto creds = state.svc().Store.Load();
    if (!creds) return Failure("store", creds.error());
    // logged_in is derived from whether the stored token is non-empty, not from the email.
    return json::Value{{"email", creds->SanctumEmail}, {"logged_in", !creds->SanctumToken.empty()}};
  });
  server.Register("logout", [&state](const Params&) -> MethodResult {
    // The result of Logout is discarded, so the reply is always logged_out once the disconnect has
    // run.
    state.disconnect();
    (void)state.svc().Logout();
    return json::Value{{"status", "logged_out"}};
  });
}

}  // namespace kovra::daemon
