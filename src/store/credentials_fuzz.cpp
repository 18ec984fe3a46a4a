// The credential file as it may be found on disk: damaged, truncated, or
// written by another version. Decryption first, then the JSON record.
#include <cstdint>

#include "store/store.h"
#include "support/fuzz_input.h"

namespace {

using kovra::testing::PropertyBroken;
namespace store = kovra::store;

const std::string kKey(32, 'k');

void CheckRecord(std::string_view json_text) {
  auto creds = store::DecodeCredentials(json_text);
  if (!creds) return;
  kovra::Timestamp now = kovra::Timestamp::Now();
  (void)creds->ConfigTokenValid(now);
  (void)creds->HasSanctum();
  // A record read back must write and read again to the same record.
  auto again = store::DecodeCredentials(store::EncodeCredentials(*creds));
  if (!again || again->SanctumToken != creds->SanctumToken ||
      again->ConfigToken != creds->ConfigToken ||
      !(again->ConfigTokenExpiresAt == creds->ConfigTokenExpiresAt) ||
      again->AccountID != creds->AccountID || again->DeviceName != creds->DeviceName) {
    PropertyBroken("credentials do not survive a save");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto plain = store::decrypt(kKey, input)) CheckRecord(*plain);
  CheckRecord(input);
  // Sealing is exact: what is sealed opens to the same bytes.
  auto sealed = store::encrypt(kKey, input);
  if (!sealed) PropertyBroken("encryption failed");
  auto opened = store::decrypt(kKey, *sealed);
  if (!opened || *opened != input) PropertyBroken("sealed data does not open to itself");
  return 0;
}
