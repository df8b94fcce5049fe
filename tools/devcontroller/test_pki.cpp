#include "devcontroller/test_pki.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace veltrane::devcontroller {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

PkeyPtr newKey() {
  PkeyPtr k(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(k != nullptr, "key generation");
  return k;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by issuerKey (self-signed when issuer is null).
X509Ptr newCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, int days,
                bool ca, const std::string& san) {
  X509Ptr cert(X509_new(), &X509_free);
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Veltrane test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert.get();
  if (ca) {
    addExtension(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) addExtension(cert.get(), iss, NID_subject_alt_name, san);
  }
  addExtension(cert.get(), iss, NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

template <class F>
std::string toPem(F&& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(write(bio.get()) == 1, "PEM write");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestPki TestPki::Make(const std::vector<std::string>& dnsNames,
                      const std::vector<std::string>& ipAddresses, int days) {
  PkeyPtr caKey = newKey();
  X509Ptr caCert = newCert(caKey.get(), "Veltrane test CA", nullptr, nullptr, days, true, "");
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  PkeyPtr serverKey = newKey();
  const std::string cn = dnsNames.empty() ? "controller" : dnsNames.front();
  X509Ptr serverCert = newCert(serverKey.get(), cn, caCert.get(), caKey.get(), days, false, san);

  TestPki pki;
  pki.caCertPem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, caCert.get()); });
  pki.serverCertPem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, serverCert.get()); });
  pki.serverKeyPem = toPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return pki;
}

}  // namespace veltrane::devcontroller
