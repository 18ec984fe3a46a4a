#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "core/error.h"

namespace kovra::sandbox {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

/// A self-signed certificate for localhost and 127.0.0.1, valid for a day.
struct Certificate {
  std::unique_ptr<X509, X509Free> cert;
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

Result<Certificate> MakeThrowawayCertificate();
/// The certificate in PEM form (public part only).
Result<std::string> CertificatePem(const Certificate& certificate);

}  // namespace kovra::sandbox
