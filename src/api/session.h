#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timestamp.h"

namespace kovra::api {

struct SessionUser {
  std::string Username;
  std::string Email;
};

/// The `data` of a VPN session exchange.
struct SessionData {
  std::string ConfigToken;
  std::string ConfigTokenExpiresAt;
  int64_t ConfigTokenExpiresIn = 0;
  int64_t AccountID = 0;
  int64_t ProfileID = 0;
  std::string Username;
  SessionUser User;
  bool BillingRecoveryAvailable = false;
  std::string FailureReason;
  std::optional<bool> Entitled;
  std::optional<bool> VpnConnectAvailable;

  /// When the session ends: the stated instant when it parses, else now plus
  /// the stated lifetime, else now plus 15 minutes.
  Timestamp ConfigExpiry(const Timestamp& now) const;
};

/// The service answered but granted no session.
struct SessionUnavailableError {
  std::string FailureReason;  // trimmed reason code, possibly empty
  std::string Message;        // for the user

  std::string Text() const;
  Error ToError() const { return Error(Text()); }
};

Status decodeData(std::string_view data, SessionData& out);

/// None when a token was granted.
std::optional<SessionUnavailableError> sessionUnavailableFromData(const SessionData* data);

/// The user's message for a refused session.
std::string humanSessionFailure(const std::string& reason, const SessionData& data);

}  // namespace kovra::api
