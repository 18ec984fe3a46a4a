#include "sandbox/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace kovra::sandbox {
namespace {

// The certificate stays valid for 24 hours after creation.
constexpr long kValiditySeconds = 24 * 3600;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Takes the earliest queued OpenSSL error and clears the queue, so a later failure does not report
// a stale reason; "unknown" remains when nothing was queued.
Error SslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error("certificate: " + what + ": " + text);
}

// Subject and issuer are both the certificate itself, as in a self-signed one; the extension is
// freed whether or not adding it worked.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

}  // namespace

Result<Certificate> MakeThrowawayCertificate() {
  Certificate c;
  c.key.reset(EVP_EC_gen("P-256"));
  if (!c.key) return Fail(SslError("key generation"));
  c.cert.reset(X509_new());
  X509* cert = c.cert.get();
  if (!cert) return Fail(SslError("allocation"));
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail(SslError("serial"));
  // Keeps the first byte below 0x80, so the 8-byte serial encodes as a positive INTEGER.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Version value 2 means X.509 v3; the validity runs from one hour before now to kValiditySeconds
  // after now.
  bool ok = bn && X509_set_version(cert, 2) == 1 &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert), kValiditySeconds) != nullptr &&
            X509_set_pubkey(cert, c.key.get()) == 1;
  // BN is freed on success and failure alike, before the result is checked.
  BN_free(bn);
  if (!ok) return Fail(SslError("fields"));
  // The issuer name is set to the subject name, so the certificate signs itself.
  X509_NAME* name = X509_get_subject_name(cert);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("kovra sandbox"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1) {
    return Fail(SslError("name"));
  }
  // CA:TRUE with keyCertSign lets the same PEM serve as its own trust anchor, as the sandbox's
  // SSL_CERT_FILE.
  if (!AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExtension(cert, NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
    return Fail(SslError("extensions"));
  }
  if (X509_sign(cert, c.key.get(), EVP_sha256()) == 0) return Fail(SslError("signing"));
  return c;
}

// The PEM is written to a memory BIO and copied out, because data points into the BIO, which is
// freed on return.
Result<std::string> CertificatePem(const Certificate& certificate) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate.cert.get()) != 1) {
    return Fail(SslError("PEM encoding"));
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace kovra::sandbox
