#include "controller/tls_roots.h"

#include <gtest/gtest.h>

#include <memory>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "harness.h"

namespace veltrane::controller {
namespace {

std::vector<std::string> subjects(std::string_view pem) {
  std::vector<std::string> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof buf);
    out.emplace_back(buf);
    X509_free(c);
  }
  return out;
}

TEST(TlsRoots, BuiltInChainHoldsTheIntermediateAndItsRoot) {
  EXPECT_EQ(subjects(BuiltInCaChain()),
            (std::vector<std::string>{"/C=US/O=Let's Encrypt/CN=R11",
                                      "/C=US/O=Internet Security Research Group/CN=ISRG Root X1"}));
  EXPECT_EQ(CountPemCertificates(BuiltInCaChain()), 2);
}

TEST(TlsRoots, CaFileNamesResolveAgainstTheConfigurationDirectory) {
  EXPECT_EQ(getCAFileName(""), "");
  EXPECT_EQ(getCAFileName("ca.pem"), "/etc/veltrane/ca.pem");
  EXPECT_EQ(getCAFileName("/opt/ca.pem"), "/opt/ca.pem");
  EXPECT_EQ(getCAFileName("./ca.pem"), "./ca.pem");
  EXPECT_EQ(getCAFileName("../ca.pem"), "../ca.pem");
}

TEST(TlsRoots, RootsComeFromTheFileOrTheBuiltInChain) {
  testing::TempFile ca(testing::Pki().caCertPem);
  EXPECT_EQ(loadRootCertificates(ca.path), testing::Pki().caCertPem);
  EXPECT_EQ(loadRootCertificates(""), std::string(BuiltInCaChain()));
}

TEST(TlsRootsDeathTest, UnreadableOrEmptyCaFileIsFatal) {
  testing::TempFile notPem("no certificate here", "notpem");
  auto load = [](const std::string& name) {
    logging::VeltraneLogger toStderr(stderr);
    logging::SetLogger(&toStderr);
    loadRootCertificates(name);
  };
  EXPECT_EXIT(load("/nonexistent/veltrane-ca.pem"), ::testing::ExitedWithCode(1),
              "FATAL: failed to read root certificate /nonexistent/veltrane-ca.pem");
  EXPECT_EXIT(load(notPem.path), ::testing::ExitedWithCode(1),
              "FATAL: failed to parse root certificate " + notPem.path);
  EXPECT_EXIT(load("/"), ::testing::ExitedWithCode(1), "FATAL: failed to read root certificate /");
}

}  // namespace
}  // namespace veltrane::controller
