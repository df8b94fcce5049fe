#pragma once
// Trusted roots for the controller's TLS certificate.
//
// The built-in chain holds the Let's Encrypt intermediate R11 and its root, ISRG Root X1. R11
// alone would stop every connection once Let's Encrypt moves its controllers' certificates to a
// newer intermediate (R11 itself expires in March 2027); with the root the chain keeps working.
// Every certificate in a root set is a trust anchor, intermediates included.
#include <string>
#include <string_view>

#include <openssl/x509_vfy.h>

namespace veltrane::controller {

// The PEM text of the built-in roots.
std::string_view BuiltInCaChain();

// Adds every PEM certificate in `pem` to `store`; returns how many were added.
int AddPemCertificates(X509_STORE* store, std::string_view pem);

// Counts the PEM certificates that can be read from `pem`.
int CountPemCertificates(std::string_view pem);

// getCAFileName: the configured CA file resolved against the configuration directory, or "" for
// the built-in chain.
std::string getCAFileName(std::string_view cacert);

// The roots to dial with: the file named by caFileName, or the built-in chain when it is empty.
// Logs "Using Root CA from %s" before reading and again after parsing. An unreadable file or one
// without any certificate is fatal.
std::string loadRootCertificates(const std::string& caFileName);

}  // namespace veltrane::controller
