// The basic response of a confirmation, decoded with its certificates taken
// apart, against OpenSSL's own decoding: the same object (same encoding,
// same certificates) for the test PKI's responses, and the same answer for
// every truncation and single-byte change of them.
#include <gtest/gtest.h>
#include <openssl/ocsp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "model/Notary.h"

namespace {

std::string pkiFile(const char* name) {
    const char* dir = std::getenv("TESSARK_TEST_PKI");
    if (!dir) return std::string();
    std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string der(OCSP_BASICRESP* b) {
    if (!b) return "none";
    int n = i2d_OCSP_BASICRESP(b, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    auto* p = reinterpret_cast<unsigned char*>(&out[0]);
    i2d_OCSP_BASICRESP(b, &p);
    return out;
}

std::string certsDer(OCSP_BASICRESP* b) {
    std::string out;
    const STACK_OF(X509)* certs = b ? OCSP_resp_get0_certs(b) : nullptr;
    out += std::to_string(certs ? sk_X509_num(certs) : -1) + ":";
    for (int i = 0; certs && i < sk_X509_num(certs); i++) {
        unsigned char* buf = nullptr;
        int n = i2d_X509(sk_X509_value(certs, i), &buf);
        if (n > 0) out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        OPENSSL_free(buf);
    }
    return out;
}

// Both decodings of the response in `bytes` agree.
void expectSame(const std::string& bytes, const std::string& what) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(bytes.size()));
    if (!resp) return;
    OCSP_BASICRESP* theirs = OCSP_response_get1_basic(resp);
    OCSP_BASICRESP* ours = tessark::decodeBasicResponse(resp);
    EXPECT_EQ(ours != nullptr, theirs != nullptr) << what;
    EXPECT_EQ(der(ours), der(theirs)) << what;
    EXPECT_EQ(certsDer(ours), certsDer(theirs)) << what;
    OCSP_BASICRESP_free(ours);
    OCSP_BASICRESP_free(theirs);
    OCSP_RESPONSE_free(resp);
}

const char* const kResponses[] = {"ocsp-good.der", "ocsp-revoked.der", "ocsp-unknown.der", "ocsp-good-keyid.der",
                                  "ocsp-good-nononce.der"};

TEST(BasicResponse, SameAsOpenSslForTheTestResponses) {
    for (const char* name : kResponses) {
        const std::string bytes = pkiFile(name);
        ASSERT_FALSE(bytes.empty()) << name << " (TESSARK_TEST_PKI)";
        expectSame(bytes, name);
        {
            // The responses carry the responder's certificate: the path that
            // takes it apart is the one compared.
            const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
            OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(bytes.size()));
            OCSP_BASICRESP* ours = tessark::decodeBasicResponse(resp);
            ASSERT_TRUE(ours) << name;
            EXPECT_GE(sk_X509_num(OCSP_resp_get0_certs(ours)), 1) << name;
            OCSP_BASICRESP_free(ours);
            OCSP_RESPONSE_free(resp);
        }
        // Decoded twice in a row: the second time from the remembered certificates.
        expectSame(bytes, std::string(name) + " again");
    }
}

TEST(BasicResponse, SameAsOpenSslForDamagedResponses) {
    std::mt19937 rng(18);
    for (const char* name : kResponses) {
        const std::string bytes = pkiFile(name);
        ASSERT_FALSE(bytes.empty()) << name;
        for (size_t len = 0; len < bytes.size(); len++) expectSame(bytes.substr(0, len), name);
        for (int round = 0; round < 1000; round++) {
            std::string damaged = bytes;
            damaged[rng() % damaged.size()] = static_cast<char>(rng());
            expectSame(damaged, std::string(name) + " damaged");
        }
    }
}

}  // namespace
