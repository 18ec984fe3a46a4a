/*
 * Persists the login and VPN session as compact JSON sealed with AES-256-GCM. On save, the record
 * goes Credentials → EncodeCredentials → encrypt → atomic file write; on load, the same path runs
 * backwards through decrypt and DecodeCredentials. The key is read from its own file, or created
 * there the first time one is needed. Load, Save and Clear lock one mutex and then call the
 * private helpers, which must only be used with that lock held.
 */
#include "store/store.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "core/file.h"
#include "core/json.h"
#include "paths/paths.h"

namespace kovra::store {
namespace {

// A sealed file is 12 + n + 16 bytes for n bytes of JSON; for example, 100 bytes of JSON become a
// 128-byte file.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr mode_t kSecretMode = 0600;
// Used by ConfigTokenValid: a token counts as expired two minutes before its stated expiry.
constexpr auto kExpiryMargin = std::chrono::seconds(120);

// Acts as the deleter for CipherCtx, so the context is freed on every return path of encrypt and
// decrypt.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Clears OpenSSL's error queue so stale entries are not left behind for later calls.
Error CipherError(const char* what) {
  ERR_clear_error();
  return Error(std::string("cipher: ") + what);
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(Bytes(out), static_cast<int>(n)) != 1) {
    return Fail(CipherError("random source failed"));
  }
  return out;
}

}  // namespace

// For example, an expiry of 12:00:00 makes the token valid only while now is strictly before
// 11:58:00.
bool Credentials::ConfigTokenValid(const Timestamp& now) const {
  // A missing token or a zero expiry counts as invalid.
  if (ConfigToken.empty() || ConfigTokenExpiresAt.IsZero()) return false;
  // An expiry in the clock's first two minutes would overflow below.
  if (ConfigTokenExpiresAt.time < Timestamp::TimePoint::min() + kExpiryMargin) return false;
  return now.time < ConfigTokenExpiresAt.time - kExpiryMargin;
}

// Empty strings and zero IDs are left out, which Decode reads back as the same empty values. The
// expiry is always written, even when zero.
std::string EncodeCredentials(const Credentials& c) {
  json::Record r = json::Record::object();
  auto put = [&r](const char* key, const std::string& value) {
    if (!value.empty()) r[key] = value;
  };
  put("sanctum_token", c.SanctumToken);
  put("sanctum_email", c.SanctumEmail);
  put("config_token", c.ConfigToken);
  r["config_token_expires_at"] = FormatRFC3339(c.ConfigTokenExpiresAt);
  if (c.AccountID != 0) r["account_id"] = c.AccountID;
  if (c.ProfileID != 0) r["profile_id"] = c.ProfileID;
  put("vpn_username", c.VPNUsername);
  put("device_name", c.DeviceName);
  return json::Compact(r);
}

// A JSON null decodes to an empty record. Any other non-object fails with its type name.
Result<Credentials> DecodeCredentials(std::string_view json_text) {
  auto value = json::Parse(json_text);
  if (!value) return Fail(value.error());
  if (value->is_null()) return Credentials{};
  if (!value->is_object()) {
    return Fail("json: cannot read " + json::TypeName(*value) + " as credentials");
  }
  Credentials c;
  std::string expires_at;
  // All eight reads run while the list is built. The first failure, in list order, is the one
  // returned.
  for (auto status : {
           json::Read(*value, "sanctum_token", c.SanctumToken),
           json::Read(*value, "sanctum_email", c.SanctumEmail),
           json::Read(*value, "config_token", c.ConfigToken),
           json::Read(*value, "config_token_expires_at", expires_at),
           json::Read(*value, "account_id", c.AccountID),
           json::Read(*value, "profile_id", c.ProfileID),
           json::Read(*value, "vpn_username", c.VPNUsername),
           json::Read(*value, "device_name", c.DeviceName),
       }) {
    if (!status) return Fail(status.error());
  }
  // A missing or empty expiry leaves ConfigTokenExpiresAt at its default value.
  if (!expires_at.empty()) {
    auto t = ParseRFC3339(expires_at);
    if (!t) return Fail(t.error());
    c.ConfigTokenExpiresAt = *t;
  }
  return c;
}

// Each call draws a fresh random nonce, so sealing the same plaintext twice gives different bytes.
Result<std::string> encrypt(std::string_view key, std::string_view plaintext) {
  if (key.size() != kKeySize) return Fail(CipherError("invalid key size"));
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return Fail(nonce.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out = *nonce;
  // GCM ciphertext is exactly as long as the plaintext, so the buffer is sized once for nonce,
  // ciphertext and tag.
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), Bytes(key), Bytes(*nonce), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), Bytes(out) + kNonceSize, &len, Bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), Bytes(out) + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          Bytes(out) + kNonceSize + plaintext.size()) != 1) {
    return Fail(CipherError("encryption failed"));
  }
  return out;
}

// Lengths under 12 are reported as a corrupt file. Lengths from 12 to 27 cannot hold a tag and
// fail as an authentication error, before any cipher work.
Result<std::string> decrypt(std::string_view key, std::string_view data) {
  if (key.size() != kKeySize) return Fail(CipherError("invalid key size"));
  if (data.size() < kNonceSize) return Fail("credentials file corrupt");
  if (data.size() < kNonceSize + kTagSize)
    return Fail(CipherError("message authentication failed"));
  std::string_view nonce = data.substr(0, kNonceSize);
  std::string_view sealed = data.substr(kNonceSize, data.size() - kNonceSize - kTagSize);
  // The tag is copied into a mutable string because the GCM set-tag control takes a non-const
  // pointer.
  std::string tag(data.substr(data.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string plain(sealed.size(), '\0');
  int len = 0;
  // The tag must be set before the final step, which checks it. On a mismatch the decrypted bytes
  // are thrown away and only the error is returned.
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), Bytes(key), Bytes(nonce), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(plain), &len, Bytes(sealed),
                        static_cast<int>(sealed.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + len, &len) != 1) {
    return Fail(CipherError("message authentication failed"));
  }
  return plain;
}

Result<Credentials> Store::Load() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

Status Store::Save(const Credentials& creds) {
  std::lock_guard lock(mu_);
  return saveLocked(creds);
}

// Reports success whatever unlink returns, including when there is no file to remove.
Status Store::Clear() {
  std::lock_guard lock(mu_);
  ::unlink(paths::CredentialsPath().c_str());
  return {};
}

Result<Credentials> Store::loadLocked() {
  if (auto dirs = paths::EnsureDirs(); !dirs) return Fail(dirs.error());
  auto data = ReadFile(paths::CredentialsPath());
  if (!data) {
    // A missing credential file reads as an empty record without touching the key. Any other read
    // error is returned.
    if (data.error().sys_errno() == ENOENT) return Credentials{};
    return Fail(data.error());
  }
  // If the key file is missing, a new key is created here, and the existing file then fails
  // authentication in decrypt.
  auto key = loadOrCreateKey();
  if (!key) return Fail(key.error());
  auto plain = decrypt(*key, *data);
  if (!plain) return Fail(plain.error());
  return DecodeCredentials(*plain);
}

Status Store::saveLocked(const Credentials& creds) {
  if (auto dirs = paths::EnsureDirs(); !dirs) return dirs;
  auto key = loadOrCreateKey();
  if (!key) return Fail(key.error());
  auto sealed = encrypt(*key, EncodeCredentials(creds));
  if (!sealed) return Fail(sealed.error());
  return WriteFileAtomic(paths::CredentialsPath(), *sealed, kSecretMode);
}

// Any key file whose length is not 32 bytes, or that cannot be read, is replaced by a fresh random
// key. Records sealed under the old key can no longer be opened.
Result<std::string> Store::loadOrCreateKey() {
  std::string path = paths::StoreKeyPath();
  if (auto key = ReadFile(path); key && key->size() == kKeySize) return *key;
  auto key = RandomBytes(kKeySize);
  if (!key) return Fail(key.error());
  if (auto written = WriteFileAtomic(path, *key, kSecretMode); !written) {
    return Fail(written.error());
  }
  return *key;
}

}  // namespace kovra::store
