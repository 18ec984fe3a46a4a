/*
 * Builds a throwaway PKI by running the openssl command line in a given folder. It makes a
 * self-signed CA, then a server and a client certificate, each signed by that CA with its own
 * extension file. The steps run in order, and the first failure stops the chain and yields an
 * empty Pki. ClientProfile embeds the resulting PEM text inline in an OpenVPN client profile.
 */
#include "pki.h"

#include <vector>

#include "openvpn/process.h"
#include "testing.h"

namespace kovra::testing {
namespace {

// True only when openssl could be run and exited 0; its output is discarded.
bool Openssl(const std::vector<std::string>& args) {
  Result<openvpn::RunResult> run =
      openvpn::RunToCompletion("openssl", args, openvpn::Capture::kNothing);
  return run && run->exit_status == 0;
}

// Writes the extension file and makes a new P-256 key with -nodes, so the key has no passphrase.
// It then signs the request with the CA for 2 days; -CAcreateserial creates the CA's serial file
// on first use.
bool Issue(const std::string& dir, const std::string& name, const std::string& extension) {
  std::string key = dir + "/" + name + ".key";
  std::string csr = dir + "/" + name + ".csr";
  WriteFile(dir + "/" + name + ".ext", extension);
  return Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=kovra-test-" + name}) &&
         Openssl({"x509", "-req", "-in", csr, "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
                  "-CAcreateserial", "-days", "2", "-extfile", dir + "/" + name + ".ext", "-out",
                  dir + "/" + name + ".crt"});
}

}  // namespace

Pki MakePki(const std::string& dir) {
  // The && chain short-circuits, so the server and client certificates are issued only after the
  // CA succeeded, in that order.
  bool ok = Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "2",
                     "-subj", "/CN=kovra-test-ca"}) &&
            Issue(dir, "server",
                  "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n") &&
            Issue(dir, "client",
                  "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                  "extendedKeyUsage=clientAuth\n");
  // An empty ca is how callers detect failure, for example with ASSERT_FALSE(pki.ca.empty()).
  if (!ok) return {};
  return {ReadFile(dir + "/ca.crt"), ReadFile(dir + "/server.crt"), ReadFile(dir + "/server.key"),
          ReadFile(dir + "/client.crt"), ReadFile(dir + "/client.key")};
}

std::string ClientProfile(const Pki& pki, const std::string& remote, int port) {
  // remote-cert-tls server makes the client require a certificate with serverAuth usage, which
  // only the server certificate carries. connect-retry 1 keeps the wait between connection
  // attempts short.
  return "client\ndev tun\nproto udp\nremote " + remote + " " + std::to_string(port) +
         "\nnobind\nremote-cert-tls server\nconnect-retry 1\n<ca>\n" + pki.ca + "</ca>\n<cert>\n" +
         pki.client_cert + "</cert>\n<key>\n" + pki.client_key + "</key>\n";
}

}  // namespace kovra::testing
