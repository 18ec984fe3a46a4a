#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timestamp.h"

/// The encrypted credential store: "credentials.enc" sealed with AES-256-GCM
/// under the raw 32-byte key in ".storekey", both in the configuration
/// directory. Nothing is cached: every call goes to disk, so two processes
/// see whatever the last whole-file write left.
namespace kovra::store {

/// The persisted login and VPN session. Fields are in the order of the keys
/// in the stored JSON.
struct Credentials {
  std::string SanctumToken;
  std::string SanctumEmail;
  std::string ConfigToken;
  Timestamp ConfigTokenExpiresAt;
  int64_t AccountID = 0;
  int64_t ProfileID = 0;
  std::string VPNUsername;
  std::string DeviceName;

  /// Logged in: a login token is present.
  bool HasSanctum() const { return !SanctumToken.empty(); }
  /// The session token is usable at `now`: present, with an expiry, and now
  /// is more than two minutes before that expiry.
  bool ConfigTokenValid(const Timestamp& now) const;
};

/// Compact JSON in field order; empty keys left out except the expiry.
std::string EncodeCredentials(const Credentials& creds);
/// Reads the JSON form; missing keys stay empty, unknown keys are ignored.
Result<Credentials> DecodeCredentials(std::string_view json_text);

/// Seals `plaintext` as nonce (12 bytes) || ciphertext || tag (16 bytes).
Result<std::string> encrypt(std::string_view key, std::string_view plaintext);
/// Opens what `encrypt` produced.
Result<std::string> decrypt(std::string_view key, std::string_view data);

/// Serialises Load, Save and Clear within one process. Each process makes
/// its own; there is no lock between processes.
class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// The stored record; an empty one when there is no credential file.
  Result<Credentials> Load();
  /// Writes the record, creating the key on first use.
  Status Save(const Credentials& creds);
  /// Removes the credential file (the key stays); always succeeds.
  Status Clear();

 private:
  Result<Credentials> loadLocked();
  Status saveLocked(const Credentials& creds);
  Result<std::string> loadOrCreateKey();

  std::mutex mu_;
};

}  // namespace kovra::store
