// The signature checks with kept contexts against OpenSSL's own calls: the
// same answer for every certificate of the test PKI under every key, for
// certificates signed again with each digest (and with RSA-PSS, which is
// left to OpenSSL), for every single-byte change of one, and for the test
// responses; the same answers again from several threads at once sharing
// the certificates and keys.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cert/SigCheck.h"
#include "internal/Owners.h"

namespace {

using tessark::EvpPkeyPtr;
using tessark::X509Ptr;

std::string pkiPath(const std::string& name) {
    const char* dir = std::getenv("TESSARK_TEST_PKI");
    return dir ? std::string(dir) + "/" + name : name;
}

std::string readFile(const std::string& name) {
    std::ifstream in(pkiPath(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

X509Ptr certFile(const char* name) {
    tessark::FilePtr f(std::fopen(pkiPath(name).c_str(), "r"));
    return X509Ptr(f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

EvpPkeyPtr keyFile(const char* name) {
    tessark::FilePtr f(std::fopen(pkiPath(name).c_str(), "r"));
    return EvpPkeyPtr(f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, const_cast<char*>("test1234")) : nullptr);
}

std::string derOf(X509* cert) {
    unsigned char* buf = nullptr;
    const int n = i2d_X509(cert, &buf);
    std::string out(n > 0 ? reinterpret_cast<char*>(buf) : "", static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(buf);
    return out;
}

X509Ptr fromDer(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
    return cert;
}

const char* const kCerts[] = {"rootca.pem", "interca.pem", "otherca.pem", "fakeroot.pem", "signer1024.pem",
                              "signer2048.pem", "signer4096.pem", "ocsp.pem", "ocsp2.pem", "ocspother.pem",
                              "ec.pem", "expired.pem", "revoked.pem", "deep1.pem", "deep2.pem", "loopa.pem",
                              "recipient3072.pem", "ocsp-impostor.pem"};

// The public keys the certificates are tried under: every certificate's.
std::vector<X509Ptr> allCerts() {
    std::vector<X509Ptr> out;
    for (const char* name : kCerts) {
        X509Ptr c = certFile(name);
        if (c) out.push_back(std::move(c));
    }
    return out;
}

// certSignedByKey(cert, key) says what X509_verify says; the number of
// checks that were made.
int expectSameAsX509Verify(X509* cert, const std::vector<X509Ptr>& issuers, const std::string& what) {
    int n = 0;
    for (const X509Ptr& issuer : issuers) {
        EVP_PKEY* key = X509_get0_pubkey(issuer.get());
        if (!key) continue;
        const bool theirs = X509_verify(cert, key) == 1;
        EXPECT_EQ(tessark::certSignedByKey(cert, key) == 1, theirs) << what;
        // Asked again: the kept context answers the same.
        EXPECT_EQ(tessark::certSignedByKey(cert, key) == 1, theirs) << what << " (again)";
        n++;
    }
    ERR_clear_error();
    return n;
}

// `cert` signed again by `key` with `md` (RSA-PSS when `pss`).
X509Ptr resigned(X509* cert, EVP_PKEY* key, const EVP_MD* md, bool pss) {
    X509Ptr copy(X509_dup(cert));
    tessark::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!copy || !ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) != 1) return nullptr;
    if (pss && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1) return nullptr;
    if (X509_sign_ctx(copy.get(), ctx.get()) <= 0) return nullptr;
    return fromDer(derOf(copy.get()));  // as read from a file, with its encoding kept
}

TEST(SigCheck, CertificatesOfThePkiUnderEveryKey) {
    std::vector<X509Ptr> certs = allCerts();
    ASSERT_GE(certs.size(), 12u) << "TESSARK_TEST_PKI";
    int checks = 0;
    for (size_t i = 0; i < certs.size(); i++)
        checks += expectSameAsX509Verify(certs[i].get(), certs, kCerts[i]);
    EXPECT_GE(checks, 100);
}

TEST(SigCheck, EveryDigestAndEveryChangedByte) {
    X509Ptr signer = certFile("signer2048.pem");
    EvpPkeyPtr rootKey = keyFile("rootca.key");
    ASSERT_TRUE(signer && rootKey) << "TESSARK_TEST_PKI";
    std::vector<X509Ptr> issuers = allCerts();
    struct Variant {
        const char* name;
        const EVP_MD* md;
        bool pss;
    } variants[] = {{"sha1", EVP_sha1(), false},     {"sha224", EVP_sha224(), false},
                    {"sha256", EVP_sha256(), false}, {"sha384", EVP_sha384(), false},
                    {"sha512", EVP_sha512(), false}, {"pss-sha256", EVP_sha256(), true}};
    for (const Variant& v : variants) {
        X509Ptr cert = resigned(signer.get(), rootKey.get(), v.md, v.pss);
        ASSERT_TRUE(cert) << v.name;
        EXPECT_EQ(tessark::certSignedByKey(cert.get(), X509_get0_pubkey(issuers[0].get())), 1) << v.name;
        expectSameAsX509Verify(cert.get(), issuers, v.name);
        // Every byte changed in turn (those that still decode): the
        // signed part, the algorithms, the bit string's unused bits and
        // the signature itself.
        const std::string der = derOf(cert.get());
        std::vector<X509Ptr> roots;
        roots.push_back(certFile("rootca.pem"));
        roots.push_back(certFile("interca.pem"));
        for (size_t pos = 0; pos < der.size(); pos++) {
            std::string changed = der;
            changed[pos] = static_cast<char>(changed[pos] ^ (pos % 7 == 0 ? 0x01 : 0x80));
            X509Ptr c = fromDer(changed);
            if (c) expectSameAsX509Verify(c.get(), roots, std::string(v.name) + " byte " + std::to_string(pos));
        }
    }
}

struct Response {
    const char* file;
    OCSP_BASICRESP* basic;
};

// The response's signature checked by ASN1_item_verify, as
// OCSP_basic_verify checks it.
int opensslResponseCheck(OCSP_BASICRESP* basic, EVP_PKEY* key) {
    return ASN1_item_verify(ASN1_ITEM_rptr(OCSP_RESPDATA), OCSP_resp_get0_tbs_sigalg(basic),
                            OCSP_resp_get0_signature(basic), OCSP_resp_get0_respdata(basic), key);
}

using BasicPtr = std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)>;

BasicPtr basicOf(const std::string& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    tessark::OcspResponsePtr resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(bytes.size())));
    return BasicPtr(resp ? OCSP_response_get1_basic(resp.get()) : nullptr, OCSP_BASICRESP_free);
}

TEST(SigCheck, ResponsesUnderEveryKeyAndChangedSignatures) {
    std::vector<X509Ptr> keys = allCerts();
    int decided = 0;
    for (const char* name : {"ocsp-good.der", "ocsp-revoked.der", "ocsp-unknown.der", "ocsp-good-keyid.der",
                             "ocsp-good-nononce.der"}) {
        const std::string bytes = readFile(name);
        BasicPtr basic = basicOf(bytes);
        ASSERT_TRUE(basic) << name << " (TESSARK_TEST_PKI)";
        std::vector<BasicPtr> variants;
        variants.push_back(std::move(basic));
        // The last bytes are the signature's (the certificates follow it
        // when the response carries them: those are changed too).
        for (size_t back = 1; back <= 600 && back < bytes.size(); back += 3) {
            std::string changed = bytes;
            changed[bytes.size() - back] = static_cast<char>(changed[bytes.size() - back] ^ 0x10);
            BasicPtr b = basicOf(changed);
            if (b) variants.push_back(std::move(b));
        }
        for (const BasicPtr& b : variants) {
            for (const X509Ptr& c : keys) {
                EVP_PKEY* key = X509_get0_pubkey(c.get());
                const int ours = tessark::basicResponseSignedByKey(b.get(), key);
                if (ours < 0) continue;
                decided++;
                EXPECT_EQ(ours == 1, opensslResponseCheck(b.get(), key) == 1) << name;
            }
        }
    }
    ERR_clear_error();
    EXPECT_GE(decided, 100);
}

TEST(SigCheck, RecoveredBlockAsAFreshContextGivesIt) {
    X509Ptr cert = certFile("signer2048.pem");
    EvpPkeyPtr priv = keyFile("signer2048.key");
    ASSERT_TRUE(cert && priv) << "TESSARK_TEST_PKI";
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    const unsigned char block[35] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00,
                                     0x04, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    tessark::EvpPkeyCtxPtr sctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    unsigned char sig[512];
    size_t sigLen = sizeof sig;
    ASSERT_TRUE(sctx && EVP_PKEY_sign_init(sctx.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(sctx.get(), RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_sign(sctx.get(), sig, &sigLen, block, sizeof block) == 1);
    for (int round = 0; round < 3; round++) {
        for (size_t flip : {size_t(0), size_t(1), sigLen / 2, sigLen - 1, sigLen}) {
            unsigned char s[512];
            std::memcpy(s, sig, sigLen);
            if (flip < sigLen) s[flip] ^= 0x01;
            unsigned char fresh[600], kept[600];
            size_t freshLen = sizeof fresh, keptLen = sizeof kept;
            tessark::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
            const bool theirs = ctx && EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
                                EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                                EVP_PKEY_verify_recover(ctx.get(), fresh, &freshLen, s, sigLen) == 1;
            const bool ours = tessark::rsaRecoverPkcs1(pub, s, sigLen, kept, &keptLen);
            EXPECT_EQ(ours, theirs) << flip;
            if (ours && theirs) {
                EXPECT_EQ(std::string(reinterpret_cast<char*>(kept), keptLen),
                          std::string(reinterpret_cast<char*>(fresh), freshLen));
            }
            if (flip == sigLen) {
                EXPECT_TRUE(ours && keptLen == sizeof block);
            }
        }
    }
    ERR_clear_error();
}

// Threads that share the certificates and keys (as a program shares its
// CA certificates) check at once, each with its own kept contexts, and
// give the answers one thread gives; more keys than a thread keeps, so
// that contexts are also dropped and made again meanwhile.
TEST(SigCheck, ThreadsSharingCertificatesAndKeys) {
    std::vector<X509Ptr> certs = allCerts();
    ASSERT_GE(certs.size(), 12u) << "TESSARK_TEST_PKI";
    std::vector<char> expected;
    for (const X509Ptr& c : certs)
        for (const X509Ptr& k : certs) expected.push_back(X509_verify(c.get(), X509_get0_pubkey(k.get())) == 1);
    ERR_clear_error();
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < wrong.size(); t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; round++) {
                size_t i = 0;
                for (const X509Ptr& c : certs)
                    for (const X509Ptr& k : certs)
                        if ((tessark::certSignedByKey(c.get(), X509_get0_pubkey(k.get())) == 1) != (expected[i++] != 0))
                            wrong[t]++;
            }
            ERR_clear_error();
        });
    }
    for (std::thread& th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
