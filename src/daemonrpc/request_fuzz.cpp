// The daemon's request reader and decoder, fed what any process of the user
// may write to the socket; and the client's response reader, fed what a
// process bound to the socket path may answer.
#include <cstdint>

#include "daemonrpc/rpc.h"
#include "support/fuzz_input.h"

namespace {

using kovra::testing::PropertyBroken;
using kovra::testing::StreamWith;
namespace rpc = kovra::daemonrpc;

void CheckRequest(std::string_view input) {
  auto text = rpc::ReadValue(StreamWith(input).get(), rpc::kMaxMessage, true);
  if (!text) return;
  if (text->size() > input.size()) PropertyBroken("request text longer than the input");
  auto request = rpc::DecodeRequest(*text);
  if (!request) return;
  if (request->Params && !request->Params->is_object()) PropertyBroken("params not an object");
  // What the daemon echoes back must decode to the same request.
  auto again = rpc::DecodeRequest(rpc::Encode(*request));
  if (!again || again->ID != request->ID || again->Method != request->Method ||
      again->Params != request->Params) {
    PropertyBroken("request does not survive encoding");
  }
}

void CheckResponse(std::string_view input) {
  auto text = rpc::ReadValue(StreamWith(input).get(), SIZE_MAX, false);
  if (!text) return;
  auto response = rpc::DecodeResponse(*text);
  if (!response) return;
  (void)rpc::Encode(*response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckRequest(input);
  CheckResponse(input);
  return 0;
}
