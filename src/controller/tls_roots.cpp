#include "controller/tls_roots.h"

#include <cstdio>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "controller/builtin_ca_data.h"
#include "core/paths.h"
#include "logging/logger.h"

namespace veltrane::controller {

namespace {

const std::string& builtIn() {
  static const std::string chain = std::string(detail::kLetsEncryptR11Pem) + detail::kIsrgRootX1Pem;
  return chain;
}

// Calls f(X509*) for every certificate in pem.
template <class F>
int forEachCertificate(std::string_view pem, F&& f) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                               &BIO_free);
  if (!bio) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    f(cert);
    X509_free(cert);
    ++n;
  }
  ERR_clear_error();  // the end of the data shows up as a "no start line" error
  return n;
}

bool readWholeFile(const std::string& name, std::string& out) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(name.c_str(), "rb"), &std::fclose);
  if (!f) return false;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  return std::ferror(f.get()) == 0;
}

}  // namespace

std::string_view BuiltInCaChain() { return builtIn(); }

int AddPemCertificates(X509_STORE* store, std::string_view pem) {
  int added = 0;
  forEachCertificate(pem, [&](X509* cert) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
  });
  ERR_clear_error();  // a duplicate certificate is not a failure
  return added;
}

int CountPemCertificates(std::string_view pem) {
  return forEachCertificate(pem, [](X509*) {});
}

std::string getCAFileName(std::string_view cacert) { return core::getPath(cacert); }

std::string loadRootCertificates(const std::string& caFileName) {
  std::string pem;
  if (!caFileName.empty()) {
    logging::Infof("Using Root CA from %s", caFileName);
    if (!readWholeFile(caFileName, pem)) logging::Fatalf("failed to read root certificate %s", caFileName);
  } else {
    pem = builtIn();
  }
  if (CountPemCertificates(pem) == 0) logging::Fatalf("failed to parse root certificate %s", caFileName);
  logging::Infof("Using Root CA from %s", caFileName);
  return pem;
}

}  // namespace veltrane::controller
