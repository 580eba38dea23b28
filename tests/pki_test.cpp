// The test PKI keeps the promises the other tests rely on.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <climits>
#include <string>

#include "TestPki.h"

namespace {

using tsrktest::pkiCert;

// Converts the serial through a BIGNUM and returns it only when it has at most 31 bits, so that it
// fits a positive int. A wider serial yields -1 and fails the comparison rather than being
// truncated. For example, serial 4096 has 13 bits and comes back as 4096.
long serialOf(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    long v = BN_num_bits(bn) <= 31 ? static_cast<long>(BN_get_word(bn)) : -1;
    BN_free(bn);
    return v;
}

// ASN.1 time data has no terminating NUL, so the string is built from the bytes and the stored
// length. The expected strings therefore compare the raw encoding (two-digit-year UTCTime or
// four-digit-year GeneralizedTime), not a parsed time.
std::string timeText(const ASN1_TIME* t) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)), ASN1_STRING_length(t));
}

TEST(TestPki, SignersAndResponderHaveSmallSerialsAndFixedDates) {
    TSRK_REQUIRE_TEST_PKI();
    struct Row {
        const char* file;
        long serial;
        int bits;
    } rows[] = {{"signer1024.pem", 1024, 1024}, {"signer2048.pem", 2048, 2048}, {"signer4096.pem", 4096, 4096},
                {"policy.pem", 3001, 2048},     {"spou.pem", 3002, 2048},       {"ou2.pem", 3003, 2048},
                {"revoked.pem", 3004, 2048},    {"unknown.pem", 3005, 2048},    {"ocsp.pem", 5001, 2048}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        auto cert = pkiCert(r.file);
        EXPECT_EQ(serialOf(cert.get()), r.serial);
        // Checks the table itself: every expected serial must fit an int.
        EXPECT_LE(r.serial, static_cast<long>(INT_MAX));
        EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), r.bits);
        EXPECT_EQ(timeText(X509_get0_notBefore(cert.get())), "200101000000Z");
        EXPECT_EQ(timeText(X509_get0_notAfter(cert.get())), "21991231235959Z");
    }
    auto expired = pkiCert("expired.pem");
    EXPECT_EQ(timeText(X509_get0_notBefore(expired.get())), "000101000000Z");
    EXPECT_EQ(timeText(X509_get0_notAfter(expired.get())), "010101000000Z");
}

TEST(TestPki, ChainVerifies) {
    TSRK_REQUIRE_TEST_PKI();
    auto root = pkiCert("rootca.pem");
    auto inter = pkiCert("interca.pem");
    auto signer = pkiCert("signer2048.der");
    EXPECT_EQ(X509_verify(inter.get(), X509_get0_pubkey(root.get())), 1);
    EXPECT_EQ(X509_verify(signer.get(), X509_get0_pubkey(inter.get())), 1);
    // Yields 0 because the signer's signature was made with the intermediate's key, not the
    // root's.
    EXPECT_EQ(X509_verify(signer.get(), X509_get0_pubkey(root.get())), 0);
}

}  // namespace
