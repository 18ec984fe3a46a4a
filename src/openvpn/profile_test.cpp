/*
 * Checks SanitizeProfile against a table of profiles and the exact text that must remain. It then
 * tests FirstDroppedLine, and AuthMode together with NeedsAuthFile, on small examples. Each
 * sanitize case becomes its own named test, so a failure points to one case.
 */
#include "openvpn/profile.h"

#include <gtest/gtest.h>

namespace kovra::openvpn {
namespace {

// Each row holds an input profile and its byte-exact sanitized output. The name becomes the test's
// name, so it must be unique and use only letters, digits and underscores.
struct SanitizeCase {
  const char* name;
  std::string input;
  std::string want;
};

class SanitizeProfileTest : public ::testing::TestWithParam<SanitizeCase> {};

// EXPECT_EQ compares whole strings, so kept lines must match byte for byte, including carriage
// returns, trailing spaces and whether a final newline is present.
TEST_P(SanitizeProfileTest, KeepsOnlySafeLines) {
  EXPECT_EQ(SanitizeProfile(GetParam().input), GetParam().want);
}

// Outside a block, the inner "log" line would be dropped as a directive. Inside <ca> ... </ca> it
// is data and stays, while the "up /x" appended after the close is dropped.
const char* kCertBlock = "<ca>\nup-looking-base64\nlog\n</ca>";

// Worked case: in closing_tag_with_text_after_it, "</ca> trailing" ends the block because it
// begins with the closing tag. So "up /tmp/a" is read as a directive and dropped, and the later
// "</ca>" is kept as a stray closing line. The lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeProfileTest,
    ::testing::Values(
        SanitizeCase{"empty", "", ""},
        SanitizeCase{"one_line_without_break", "remote a 1194", "remote a 1194"},
        SanitizeCase{"management_family",
                     "client\nmanagement 127.0.0.1 7505\nManagement-Hold\nremote a 1194",
                     "client\nremote a 1194"},
        SanitizeCase{"status_file_indented_but_not_version_or_bare",
                     "  status openvpn-status.log 10\nstatus-version 2\nstatus\nverb 3",
                     "status-version 2\nstatus\nverb 3"},
        SanitizeCase{"kept_lines_unchanged", "Remote A 1194  \r\n\tproto udp\r\n",
                     "Remote A 1194  \r\n\tproto udp\r\n"},
        SanitizeCase{"scripts_and_plugins",
                     "up /tmp/x.sh\ndown x\nroute-up x\nroute-pre-down x\nipchange x\n"
                     "tls-verify x\nlearn-address x\nclient-connect x\nclient-disconnect x\n"
                     "auth-user-pass-verify x via-env\nplugin /x.so\niproute /bin/x\n"
                     "--up /tmp/y\nUP /tmp/z\nremote a 1194",
                     "remote a 1194"},
        SanitizeCase{"code_loading",
                     "engine dynamic\nproviders legacy\npkcs11-providers /x.so\nclient", "client"},
        SanitizeCase{"chosen_files_written_or_read",
                     "config /etc/other.conf\ncd /etc\nchroot /x\ndaemon\nlog /etc/passwd\n"
                     "log-append /x\nwritepid /etc/x\ntmp-dir /x\nreplay-persist /x\nclient",
                     "client"},
        SanitizeCase{"file_arguments_dropped_inline_kept",
                     "ca /etc/shadow\nauth-user-pass /etc/shadow\ntls-auth ta.key 1\n"
                     "ca [inline]\nauth-user-pass\nkey-direction 1",
                     "ca [inline]\nauth-user-pass\nkey-direction 1"},
        SanitizeCase{"proxy_auth_files",
                     "http-proxy p 8080 /etc/shadow\nhttp-proxy p 8080 auto\n"
                     "socks-proxy p 1080 /etc/shadow\nsocks-proxy p 1080",
                     "http-proxy p 8080 auto\nsocks-proxy p 1080"},
        SanitizeCase{"inline_block_content_is_data", std::string(kCertBlock) + "\nup /x",
                     kCertBlock},
        SanitizeCase{"connection_block_is_looked_into",
                     "<connection>\nremote a\nhttp-proxy p 80 /etc/shadow\n</connection>",
                     "<connection>\nremote a\n</connection>"},
        SanitizeCase{"comments_kept", "# up /x\n; log /y", "# up /x\n; log /y"},
        // OpenVPN's own reading decides what a line means: quotes and
        // backslashes around a name, a NUL that ends the line early, a
        // closing tag followed by more text, and <connection> ending at its
        // closing tag even inside an unclosed block.
        SanitizeCase{"quoted_or_escaped_names",
                     "\"up\"x /tmp/a\n'log' /b\nu\\p /c\n\"management\" 127.0.0.1 1\n"
                     "status\tfile.log\nclient",
                     "client"},
        SanitizeCase{"nul_ends_the_line", std::string("daemon\0 x\nclient", 16), "client"},
        SanitizeCase{"closing_tag_with_text_after_it", "<ca>\nx\n</ca> trailing\nup /tmp/a\n</ca>",
                     "<ca>\nx\n</ca> trailing\n</ca>"},
        SanitizeCase{"connection_ends_inside_unclosed_block",
                     "<connection>\n<ca>\n</connection>\nplugin /x.so\n</ca>",
                     "<connection>\n<ca>\n</connection>\n</ca>"},
        SanitizeCase{"tag_of_several_parameters_opens_no_block", "<ca x>\nlog /etc/x\n</ca x>",
                     "<ca x>\n</ca x>"},
        SanitizeCase{"names_that_only_begin_alike", "upstream x\nlogfoo\ndown-pre\nup-restart",
                     "upstream x\nlogfoo\ndown-pre\nup-restart"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirstDroppedLine, NamesTheOffendingLine) {
  // The line is reported with its leading and trailing spaces trimmed. Only the first drop is
  // named, so "log /y" is not.
  EXPECT_EQ(FirstDroppedLine("client\n  up /tmp/x.sh \nlog /y"), "up /tmp/x.sh");
  EXPECT_EQ(FirstDroppedLine("client\nremote a 1194"), std::nullopt);
  // Management lines are dropped as the daemon's own before any other check.
  EXPECT_EQ(FirstDroppedLine("management 127.0.0.1 1"), "management 127.0.0.1 1");
}

struct AuthCase {
  const char* profile;
  const char* want;
};

TEST(AuthMode, Table) {
  // Lower-casing makes "AUTH-USER-PASS" and "<KEY>" count. The double-bracket "[[inline]]" marks
  // inline credentials. Auth-user-pass is checked before <cert> and <key>, and a profile with only
  // <ca>, or an empty one, is unknown.
  const AuthCase cases[] = {
      {"auth-user-pass\n<auth-user-pass>\nu\np\n</auth-user-pass>", "inline_auth_user_pass"},
      {"auth-user-pass [[inline]]", "inline_auth_user_pass"},
      {"client\nauth-user-pass\n", "auth_user_pass_requires_client_password"},
      {"AUTH-USER-PASS", "auth_user_pass_requires_client_password"},
      {"<ca>\nx\n</ca>\n<cert>\nx\n</cert>\n<key>\nx\n</key>", "cert_or_key_auth"},
      {"<KEY>\nx\n</KEY>", "cert_or_key_auth"},
      {"<ca>\nx\n</ca>", "unknown"},
      {"", "unknown"},
  };
  for (const AuthCase& c : cases) {
    EXPECT_EQ(AuthMode(c.profile), c.want) << c.profile;
    // NeedsAuthFile must hold for exactly the auth_user_pass_requires_client_password rows.
    // Streaming c.profile shows which row failed.
    EXPECT_EQ(NeedsAuthFile(c.profile),
              std::string(c.want) == "auth_user_pass_requires_client_password")
        << c.profile;
  }
}

}  // namespace
}  // namespace kovra::openvpn
