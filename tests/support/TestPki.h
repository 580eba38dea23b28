// Access to the test PKI that scripts/make-test-pki.sh builds once per test
// run (the CTest fixture "make_test_pki"). CTest passes its directory in the
// environment variable TESSARK_TEST_PKI; the script's header lists the files.
#ifndef TESSARK_TESTS_TEST_PKI_H
#define TESSARK_TESTS_TEST_PKI_H

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

namespace tsrktest {

// Password of every encrypted key and PKCS#12 file of the test PKI.
constexpr const char* kPkiPassword = "test1234";

// The directory named by TESSARK_TEST_PKI, or "" when the variable is unset
// or empty.
std::string pkiDir();

// Full path of one file of the test PKI, e.g. pkiPath("signer2048.pem").
// Throws std::runtime_error with a clear message when TESSARK_TEST_PKI is
// unset or the file does not exist (a test that lets it escape fails).
std::string pkiPath(const std::string& name);

// The bytes of one file of the test PKI; throws like pkiPath.
std::string pkiFile(const std::string& name);

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct EvpPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Owner = std::unique_ptr<X509, X509Free>;
using EvpPkeyOwner = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// A certificate of the test PKI, read with OpenSSL directly (PEM, or DER
// when the name ends in ".der"); throws when it cannot be read.
X509Owner pkiCert(const std::string& name);
// An unencrypted PEM private key of the test PKI; throws when unreadable.
EvpPkeyOwner pkiKey(const std::string& name);

// The test PKI's OCSP chain: the root and intermediate CA, in `cas` also as
// the null-terminated list the library takes, and the responder's certificate.
struct OcspChain {
    X509Owner root, inter, ocsp;
    std::vector<X509*> cas;
    // Reads the three certificates; throws like pkiCert.
    void load() {
        root = pkiCert("rootca.pem");
        inter = pkiCert("interca.pem");
        ocsp = pkiCert("ocsp.pem");
        cas = {root.get(), inter.get(), nullptr};
    }
};

}  // namespace tsrktest

// Skips the current test with a clear message when the test PKI is not
// available (the test binary was started outside CTest without
// TESSARK_TEST_PKI). Use at the top of a test or in SetUp().
#define TSRK_REQUIRE_TEST_PKI()                                                              \
    do {                                                                                     \
        if (tsrktest::pkiDir().empty())                                                      \
            GTEST_SKIP() << "TESSARK_TEST_PKI is not set: run through ctest, or run "        \
                            "scripts/make-test-pki.sh DIR and set TESSARK_TEST_PKI=DIR";      \
    } while (0)

#endif
