/*
 * Tests the credential store end to end on disk. Save encrypts the JSON encoding of a Credentials
 * record under a 32-byte key file and writes both files with mode 0600; Load reads them back, and
 * Clear removes only the credentials. Each TEST_F gets a StoreTest fixture, and tests read, damage
 * or swap the files directly through paths::StoreKeyPath and paths::CredentialsPath to check how
 * Load reports short, altered or wrongly keyed files. The CredentialsJson and Credentials tests
 * check the encoder, the decoder and the config-token expiry rule without touching disk.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "core/file.h"
#include "paths/paths.h"
#include "support/temp_home.h"

namespace kovra::store {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Every field is set, with values chosen to stress encoding: a non-UTC offset and a nanosecond
// fraction in the expiry, a negative account ID, a profile ID of 2^53+1 that a double would round
// to 9007199254740992, and HTML-special characters in the device name.
Credentials FullRecord() {
  Credentials c;
  c.SanctumToken = "sanctum-secret";
  c.SanctumEmail = "ana@example.com";
  c.ConfigToken = "config-secret";
  c.ConfigTokenExpiresAt = ParseRFC3339("2031-05-06T07:08:09.123456789+02:00").value();
  c.AccountID = -42;
  c.ProfileID = 9007199254740993;  // beyond double precision
  c.VPNUsername = "vpn-user";
  c.DeviceName = "laptop <home> & \"work\"";
  return c;
}

// The expiry is compared by its instant and by its offset_seconds, so losing the +02:00 offset
// (7200 seconds) fails even when the instant matches.
void ExpectSame(const Credentials& a, const Credentials& b) {
  EXPECT_EQ(a.SanctumToken, b.SanctumToken);
  EXPECT_EQ(a.SanctumEmail, b.SanctumEmail);
  EXPECT_EQ(a.ConfigToken, b.ConfigToken);
  EXPECT_EQ(a.ConfigTokenExpiresAt.time, b.ConfigTokenExpiresAt.time);
  EXPECT_EQ(a.ConfigTokenExpiresAt.offset_seconds, b.ConfigTokenExpiresAt.offset_seconds);
  EXPECT_EQ(a.AccountID, b.AccountID);
  EXPECT_EQ(a.ProfileID, b.ProfileID);
  EXPECT_EQ(a.VPNUsername, b.VPNUsername);
  EXPECT_EQ(a.DeviceName, b.DeviceName);
}

std::string FileBytes(const std::string& path) { return ReadFile(path).value(); }

// Masking with 07777 drops the file-type bits of st_mode and keeps the permission and
// setuid/setgid/sticky bits, so a regular file written 0600 compares equal to 0600u.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Members are built in declaration order, so home_ exists before store_ is constructed and is
// destroyed after it.
class StoreTest : public ::testing::Test {
 protected:
  kovra::testing::TempHome home_;
  Store store_;
};

TEST_F(StoreTest, RoundTripKeepsEveryFieldToTheNanosecond) {
  ASSERT_TRUE(store_.Save(FullRecord()));
  auto loaded = store_.Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ExpectSame(*loaded, FullRecord());
  // A second Store sees the same disk state: nothing is cached in memory.
  Store other;
  ExpectSame(other.Load().value(), FullRecord());
}

TEST_F(StoreTest, FilesHaveLayoutAndOwnerOnlyMode) {
  Credentials c = FullRecord();
  ASSERT_TRUE(store_.Save(c));
  std::string key = FileBytes(paths::StoreKeyPath());
  std::string sealed = FileBytes(paths::CredentialsPath());
  EXPECT_EQ(key.size(), 32u);
  // The sealed file is a 12-byte leading part, then ciphertext exactly as long as the encoded
  // JSON, then 16 trailing bytes.
  EXPECT_EQ(sealed.size(), 12 + EncodeCredentials(c).size() + 16);
  EXPECT_EQ(decrypt(key, sealed).value(), EncodeCredentials(c));
  EXPECT_EQ(ModeOf(paths::StoreKeyPath()), 0600u);
  EXPECT_EQ(ModeOf(paths::CredentialsPath()), 0600u);
  // Both plaintext tokens contain "secret", so finding it would mean the JSON reached disk
  // unencrypted.
  EXPECT_EQ(sealed.find("secret"), std::string::npos);
}

TEST_F(StoreTest, TwoSavesGiveDifferentReadableFiles) {
  ASSERT_TRUE(store_.Save(FullRecord()));
  std::string first = FileBytes(paths::CredentialsPath());
  ASSERT_TRUE(store_.Save(FullRecord()));
  std::string second = FileBytes(paths::CredentialsPath());
  // Each save writes a fresh 12-byte leading part under the same key. The files therefore differ
  // even for identical records, while both still decrypt to the same text.
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_NE(first, second);
  std::string key = FileBytes(paths::StoreKeyPath());
  EXPECT_EQ(decrypt(key, first).value(), decrypt(key, second).value());
}

TEST_F(StoreTest, MissingFileIsLoggedOutAndCreatesNoKey) {
  auto loaded = store_.Load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->HasSanctum());
  // Load must not create a key when there is nothing to read. An absent credentials file gives an
  // empty, logged-out record, not an error.
  EXPECT_FALSE(ReadFile(paths::StoreKeyPath()));
}

TEST_F(StoreTest, ClearRemovesCredentialsAndKeepsKey) {
  EXPECT_TRUE(store_.Clear());  // nothing to remove yet
  ASSERT_TRUE(store_.Save(FullRecord()));
  std::string key = FileBytes(paths::StoreKeyPath());
  // Clear drops only the credentials file; the key file's bytes stay identical, so later saves
  // keep using that key.
  EXPECT_TRUE(store_.Clear());
  EXPECT_FALSE(store_.Load().value().HasSanctum());
  EXPECT_EQ(FileBytes(paths::StoreKeyPath()), key);
  // The same key serves the next save.
  ASSERT_TRUE(store_.Save(FullRecord()));
  EXPECT_EQ(FileBytes(paths::StoreKeyPath()), key);
}

TEST_F(StoreTest, ShortFilesAreCorrupt) {
  ASSERT_TRUE(store_.Save(FullRecord()));
  // Lengths below the 12-byte leading part are reported as corrupt before any decryption is tried.
  // The 20-byte file further down is long enough for that part and so reaches authentication
  // instead.
  for (size_t n : {0, 1, 11}) {
    ASSERT_TRUE(WriteFileAtomic(paths::CredentialsPath(), std::string(n, 'x'), 0600));
    auto loaded = store_.Load();
    ASSERT_FALSE(loaded) << n;
    EXPECT_EQ(loaded.error().message(), "credentials file corrupt") << n;
  }
}

TEST_F(StoreTest, AnyDamagedByteFailsAuthentication) {
  ASSERT_TRUE(store_.Save(FullRecord()));
  std::string good = FileBytes(paths::CredentialsPath());
  // Positions 0 and 11 fall in the leading 12 bytes, 12 is the first ciphertext byte, and the last
  // byte lies in the trailing 16. Flipping one low bit at any of them must fail authentication
  // rather than yield altered JSON.
  for (size_t pos : {size_t{0}, size_t{11}, size_t{12}, good.size() / 2, good.size() - 1}) {
    std::string bad = good;
    bad[pos] ^= 0x01;
    ASSERT_TRUE(WriteFileAtomic(paths::CredentialsPath(), bad, 0600));
    auto loaded = store_.Load();
    ASSERT_FALSE(loaded) << pos;
    EXPECT_EQ(loaded.error().message(), "cipher: message authentication failed") << pos;
  }
  // Truncated to fewer bytes than a tag.
  ASSERT_TRUE(WriteFileAtomic(paths::CredentialsPath(), good.substr(0, 20), 0600));
  EXPECT_EQ(store_.Load().error().message(), "cipher: message authentication failed");
}

TEST_F(StoreTest, WrongSizedKeyIsReplaced) {
  // Sizes one below and one above 32 check that Load and Save both treat any key file that is not
  // exactly 32 bytes as unusable and write a new 32-byte one.
  for (size_t size : {31, 33}) {
    SCOPED_TRACE(size);
    // With a credential file present, Load replaces the key and then cannot
    // open the old file.
    ASSERT_TRUE(store_.Save(FullRecord()));
    ASSERT_TRUE(WriteFileAtomic(paths::StoreKeyPath(), std::string(size, 'k'), 0600));
    auto loaded = store_.Load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "cipher: message authentication failed");
    EXPECT_EQ(FileBytes(paths::StoreKeyPath()).size(), 32u);
    // Without one, Save replaces it and the result is readable.
    ASSERT_TRUE(store_.Clear());
    ASSERT_TRUE(WriteFileAtomic(paths::StoreKeyPath(), std::string(size, 'k'), 0600));
    ASSERT_TRUE(store_.Save(FullRecord()));
    EXPECT_EQ(FileBytes(paths::StoreKeyPath()).size(), 32u);
    ExpectSame(store_.Load().value(), FullRecord());
  }
}

TEST_F(StoreTest, PlaintextOfWrongShapeIsAJsonError) {
  ASSERT_TRUE(store_.Save(FullRecord()));
  std::string key = FileBytes(paths::StoreKeyPath());
  // Each plaintext is sealed with the real key, so it passes authentication and fails only at
  // decoding: a string where account_id needs a number, text that is not JSON, and a JSON array
  // instead of an object.
  for (const char* plain : {R"({"account_id":"7"})", "not json", "[1]"}) {
    ASSERT_TRUE(WriteFileAtomic(paths::CredentialsPath(), encrypt(key, plain).value(), 0600));
    EXPECT_FALSE(store_.Load()) << plain;
  }
}

// Empty strings and zero numbers are left out of the encoding, but the expiry key is always
// written, even for the zero Timestamp.
TEST(CredentialsJson, OnlySanctumTokenKeepsZeroExpiry) {
  Credentials c;
  c.SanctumToken = "t";
  EXPECT_EQ(EncodeCredentials(c),
            R"({"sanctum_token":"t","config_token_expires_at":"0001-01-01T00:00:00Z"})");
}

TEST(CredentialsJson, FullRecordKeysInOrderAndHtmlSafe) {
  EXPECT_EQ(
      EncodeCredentials(FullRecord()),
      R"({"sanctum_token":"sanctum-secret","sanctum_email":"ana@example.com",)"
      R"("config_token":"config-secret","config_token_expires_at":"2031-05-06T07:08:09.123456789+02:00",)"
      R"("account_id":-42,"profile_id":9007199254740993,"vpn_username":"vpn-user",)"
      R"("device_name":"laptop \u003chome\u003e \u0026 \"work\""})");
}

// Unknown keys of any JSON type are skipped. Keys absent from the input leave their fields at
// their defaults: empty strings and a zero expiry.
TEST(CredentialsJson, DecodeIgnoresUnknownAndLeavesMissingEmpty) {
  auto c = DecodeCredentials(R"({"sanctum_token":"t","extra":[1,2],"account_id":5})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SanctumToken, "t");
  EXPECT_EQ(c->AccountID, 5);
  EXPECT_TRUE(c->ConfigToken.empty());
  EXPECT_TRUE(c->ConfigTokenExpiresAt.IsZero());
}

// With expiry E, ConfigTokenValid holds only strictly before E minus 120 s. So E minus 120 s minus
// 1 ns is valid, and E minus 120 s itself is not.
TEST(Credentials, ConfigTokenValidAtTheTwoMinuteBoundary) {
  Credentials c;
  c.ConfigToken = "tok";
  c.ConfigTokenExpiresAt = ParseRFC3339("2030-01-01T00:02:00+03:00").value();
  Timestamp boundary = c.ConfigTokenExpiresAt.Add(-seconds(120));
  EXPECT_TRUE(c.ConfigTokenValid(boundary.Add(-nanoseconds(1))));
  EXPECT_FALSE(c.ConfigTokenValid(boundary));
  EXPECT_FALSE(c.ConfigTokenValid(boundary.Add(nanoseconds(1))));

  // The earliest instant a file may hold is long past, not a clock overflow.
  Credentials earliest = c;
  earliest.ConfigTokenExpiresAt = ParseRFC3339("1677-09-21T00:12:45Z").value();
  EXPECT_FALSE(earliest.ConfigTokenValid(boundary));

  // An hour before the boundary the token would be valid if both token and expiry were set, so
  // each false here comes only from the empty token or from the zero expiry.
  Credentials no_token = c;
  no_token.ConfigToken.clear();
  EXPECT_FALSE(no_token.ConfigTokenValid(boundary.Add(-seconds(3600))));
  Credentials no_expiry = c;
  no_expiry.ConfigTokenExpiresAt = Timestamp{};
  EXPECT_FALSE(no_expiry.ConfigTokenValid(boundary.Add(-seconds(3600))));
}

}  // namespace
}  // namespace kovra::store
