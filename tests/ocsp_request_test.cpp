// OCSP requests, confirmations and response checks, against the test PKI's
// responses and real peers: an `openssl ocsp` responder (by name and by key
// hash), tinyproxy and a misbehaving scripted server.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestModel.h"
#include "TestPki.h"
#include "TestServers.h"
#include "TestSupport.h"

namespace {

using tsrktest::decodeResponse;
using tsrktest::DocPtr;
using tsrktest::ReqPtr;
using tsrktest::RespPtr;

using tsrktest::ConfigSandbox;
using tsrktest::drainErrors;
using tsrktest::pkiCert;
using tsrktest::pkiFile;
using tsrktest::pkiPath;
using tsrktest::TempDir;

// Decodes a DER response stored in the test PKI directory, looked up by file name. The returned
// RespPtr owns the OCSP_RESPONSE.
RespPtr responseFile(const std::string& name) {
    return decodeResponse(pkiFile(name));
}

// The value (extnValue content) of a request's nonce extension.
std::string requestNonce(OCSP_REQUEST* req) {
    // The search starts from -1, so it finds the first nonce extension. A request without one
    // yields an empty string, which nonceOf passes on as an empty vector.
    int i = OCSP_REQUEST_get_ext_by_NID(req, NID_id_pkix_OCSP_Nonce, -1);
    if (i < 0) return "";
    const ASN1_OCTET_STRING* os = X509_EXTENSION_get_data(OCSP_REQUEST_get_ext(req, i));
    // The string is built from a pointer and a length, not as a C string, so nonce bytes that are
    // zero are kept.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(os)), ASN1_STRING_length(os));
}

// Copies a string's raw bytes into the unsigned char vector that the nonce arguments of the checks
// take.
std::vector<unsigned char> bytes(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

// ---------------------------------------------------------------- requests

TEST(OcspRequest, DecodeHexReadsColonSeparatedPairs) {
    // Three colon-separated hex pairs are expected to give three bytes followed by a zero byte at
    // b[3]. The test releases the buffer with std::free.
    unsigned char* b = decodeHex("0A:FF:10");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[0], 0x0A);
    EXPECT_EQ(b[1], 0xFF);
    EXPECT_EQ(b[2], 0x10);
    EXPECT_EQ(b[3], 0x00);
    std::free(b);
}

// The nonce is fixed at the 20 bytes 1..20. For version 1.2 the extension value must be that nonce
// wrapped as a DER OCTET STRING: tag 0x04, length 0x14 (20), then the bytes, 22 bytes in all. The
// other versions carry the 20 bytes bare.
TEST(OcspRequest, NonceFormFollowsTheVersion) {
    TSRK_REQUIRE_TEST_PKI();
    auto signer = pkiCert("signer2048.pem");
    auto issuer = pkiCert("interca.pem");
    unsigned char nonce[20];
    for (int i = 0; i < 20; ++i) nonce[i] = static_cast<unsigned char>(i + 1);
    for (const char* v : {"1.0", "1.1", "1.2", "1.3"}) {
        SignedDoc* raw = nullptr;
        // Version 1.0 containers use the "ZT-XML" format name and later versions "TESSARK-XML".
        // signedDoc chooses the format the same way.
        ASSERT_EQ(SignedDoc_new(&raw, std::string(v) == "1.0" ? "ZT-XML" : "TESSARK-XML", v), 0);
        DocPtr doc(raw);
        OCSP_REQUEST* r = nullptr;
        ASSERT_EQ(createOCSPRequest(doc.get(), &r, signer.get(), issuer.get(), nonce, 20), 0) << v;
        ReqPtr req(r);
        std::string value = requestNonce(req.get());
        if (std::string(v) == "1.2") {
            ASSERT_EQ(value.size(), 22u) << v;
            EXPECT_EQ(static_cast<unsigned char>(value[0]), 0x04);
            EXPECT_EQ(static_cast<unsigned char>(value[1]), 0x14);
            EXPECT_EQ(std::memcmp(value.data() + 2, nonce, 20), 0);
        } else {
            ASSERT_EQ(value.size(), 20u) << v;
            EXPECT_EQ(std::memcmp(value.data(), nonce, 20), 0);
        }
        // Exactly one nonce, however often it is added.
        ASSERT_EQ(MY_OCSP_request_add1_nonce(req.get(), nonce, 20), 1);
        EXPECT_EQ(OCSP_REQUEST_get_ext_count(req.get()), 1);
        // The certificate id is the one OpenSSL computes from the issuer.
        ASSERT_EQ(OCSP_request_onereq_count(req.get()), 1);
        OCSP_CERTID* id = OCSP_onereq_get0_id(OCSP_request_onereq_get0(req.get(), 0));
        // The reference id is computed with SHA-1 from the signer and issuer; OCSP_id_cmp returns
        // 0 when both ids are equal.
        OCSP_CERTID* expected = OCSP_cert_to_id(EVP_sha1(), signer.get(), issuer.get());
        EXPECT_EQ(OCSP_id_cmp(id, expected), 0) << v;
        // expected is created by this loop turn, so it is freed here. id belongs to the request
        // and is released with req.
        OCSP_CERTID_free(expected);
    }
    // The raw form in a basic response, replacing an earlier nonce.
    OCSP_BASICRESP* bs = OCSP_BASICRESP_new();
    // Two adds to a basic response must still leave a single nonce extension.
    ASSERT_EQ(MY_OCSP_basic_add1_nonce(bs, nonce, 20), 1);
    ASSERT_EQ(MY_OCSP_basic_add1_nonce(bs, nonce, 20), 1);
    ASSERT_EQ(OCSP_BASICRESP_get_ext_count(bs), 1);
    // In a basic response the value is the bare 20 bytes, not the 22-byte wrapped form used in
    // requests for 1.2.
    EXPECT_EQ(ASN1_STRING_length(X509_EXTENSION_get_data(OCSP_BASICRESP_get_ext(bs, 0))), 20);
    // With a null nonce and length 0, the existing extension is replaced by one whose value is 16
    // bytes long.
    ASSERT_EQ(MY_OCSP_basic_add1_nonce(bs, nullptr, 0), 1);
    EXPECT_EQ(ASN1_STRING_length(X509_EXTENSION_get_data(OCSP_BASICRESP_get_ext(bs, 0))), 16);
    OCSP_BASICRESP_free(bs);
    // Without a container: the wrapped form.
    OCSP_REQUEST* r = nullptr;
    // A null container takes the wrapped 22-byte form, the same as version 1.2.
    ASSERT_EQ(createOCSPRequest(nullptr, &r, signer.get(), issuer.get(), nonce, 20), 0);
    ReqPtr req(r);
    EXPECT_EQ(requestNonce(req.get()).size(), 22u);
    // A null signer certificate, or a null nonce, is rejected with ERR_NULL_PARAM.
    EXPECT_EQ(createOCSPRequest(nullptr, &r, nullptr, issuer.get(), nonce, 20), ERR_NULL_PARAM);
    EXPECT_EQ(createOCSPRequest(nullptr, &r, signer.get(), issuer.get(), nullptr, 20), ERR_NULL_PARAM);
    // Empties the library's error state so the failures provoked here do not leak into later
    // tests.
    clearErrors();
}

// writeOCSPRequest takes the SHA-1 of the data as the nonce. The stored request therefore holds 2
// wrapping bytes plus the 20-byte digest, and substr(2) strips the wrapper.
TEST(OcspRequest, WriteReadAndSign) {
    TSRK_REQUIRE_TEST_PKI();
    TempDir dir;
    std::string out = dir.file("req.der");
    unsigned char data[] = "nonce source";
    // sizeof data - 1 drops the literal's trailing NUL, so only the 12 characters of "nonce
    // source" are digested.
    ASSERT_EQ(writeOCSPRequest(nullptr, pkiPath("signer2048.pem").c_str(), pkiPath("interca.pem").c_str(), data,
                               sizeof data - 1, out.c_str()),
              0);
    OCSP_REQUEST* r = nullptr;
    ASSERT_EQ(ReadOCSPRequest(&r, out.c_str()), 0);
    ReqPtr req(r);
    const std::string dig = tsrktest::sha1Of(data, sizeof data - 1);
    std::string nonce = requestNonce(req.get());
    ASSERT_EQ(nonce.size(), 22u);
    EXPECT_EQ(nonce.substr(2), dig);
    // A request that was only written and read back carries no signature.
    EXPECT_FALSE(OCSP_request_is_signed(req.get()));

    // Signed with a PKCS#12 token: the signer's name is the requestor name.
    ASSERT_EQ(signOCSPRequestPKCS12(req.get(), pkiPath("signer2048.p12").c_str(), tsrktest::kPkiPassword), 0);
    EXPECT_TRUE(OCSP_request_is_signed(req.get()));
    OCSP_REQUEST* r2 = nullptr;
    // The second request uses another signer and only the first 3 data bytes. It is written to the
    // same path, overwriting the first file, which has already been read into req.
    ASSERT_EQ(writeOCSPRequest(nullptr, pkiPath("signer1024.pem").c_str(), pkiPath("interca.pem").c_str(), data, 3,
                               out.c_str()),
              0);
    ASSERT_EQ(ReadOCSPRequest(&r2, out.c_str()), 0);
    ReqPtr req2(r2);
    // This form takes a PEM certificate and a separate key file with a password, unlike the
    // PKCS#12 token above.
    ASSERT_EQ(signOCSPRequest(req2.get(), pkiPath("signer1024.pem").c_str(), pkiPath("signer1024.key").c_str(),
                              tsrktest::kPkiPassword),
              0);
    EXPECT_TRUE(OCSP_request_is_signed(req2.get()));

    // Failures.
    EXPECT_EQ(signOCSPRequestPKCS12(req.get(), pkiPath("signer2048.p12").c_str(), "wrong"), 82);
    EXPECT_EQ(signOCSPRequestPKCS12(req.get(), nullptr, "x"), ERR_NULL_PARAM);
    // A missing certificate file gives ERR_PKCS_CERT_LOC, while a missing key file gives
    // ERR_PRIVKEY_READ.
    EXPECT_EQ(signOCSPRequest(req.get(), dir.file("none.pem").c_str(), pkiPath("signer1024.key").c_str(), "x"),
              ERR_PKCS_CERT_LOC);
    EXPECT_EQ(signOCSPRequest(req.get(), pkiPath("signer1024.pem").c_str(), dir.file("none.key").c_str(), "x"),
              ERR_PRIVKEY_READ);
    // A failed read resets the out pointer to null. r still refers to req's object before the
    // call, and req keeps freeing that object.
    EXPECT_EQ(ReadOCSPRequest(&r, dir.file("none.der").c_str()), ERR_FILE_READ);
    EXPECT_EQ(r, nullptr);
    tsrktest::writeFile(dir.file("bad.der"), "not DER");
    // Bytes that are not a DER request are reported as ERR_OCSP_WRONG_VERSION, not as a read
    // error.
    EXPECT_EQ(ReadOCSPRequest(&r, dir.file("bad.der").c_str()), ERR_OCSP_WRONG_VERSION);
    // A target inside a directory that does not exist gives ERR_FILE_WRITE.
    EXPECT_EQ(WriteOCSPRequest(dir.file("no/such/dir.der").c_str(), req.get()), ERR_FILE_WRITE);
    EXPECT_EQ(writeOCSPRequest(nullptr, nullptr, "x", data, 1, "y"), ERR_NULL_PARAM);
    clearErrors();
}

// Builds a PKCS#12 token at run time from the expired certificate and key with the openssl tool.
// Signing with it must fail with ERR_PKCS12_EXPIRED and leave the empty request unsigned.
TEST(OcspRequest, ExpiredPkcs12TokenDoesNotSign) {
    TSRK_REQUIRE_TEST_PKI();
    TempDir dir;
    std::string p12 = dir.file("expired.p12");
    // Every path is shell-quoted because the whole command goes through a shell command line.
    auto made = tsrktest::runCommand("openssl pkcs12 -export -passout pass:test1234 -in " +
                                     tsrktest::shellQuote(pkiPath("expired.pem")) + " -inkey " +
                                     tsrktest::shellQuote(pkiPath("expired.key")) + " -out " + tsrktest::shellQuote(p12));
    ASSERT_EQ(made.status, 0) << made.err;
    ReqPtr req(OCSP_REQUEST_new());
    EXPECT_EQ(signOCSPRequestPKCS12(req.get(), p12.c_str(), tsrktest::kPkiPassword), ERR_PKCS12_EXPIRED);
    EXPECT_FALSE(OCSP_request_is_signed(req.get()));
    clearErrors();
}

// ---------------------------------------------------------------- response checks

class OcspResponseChecks : public ::testing::Test {
protected:
    // Each test skips when the test PKI is absent, then loads the chain whose CA list and
    // responder certificate the checks use.
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        chain_.load();
    }
    // The nonce of the request that the response answers.
    std::vector<unsigned char> nonceOf(const std::string& reqFile) {
        // Parses a stored request from the PKI directory. A value longer than 2 bytes loses its
        // first two, the OCTET STRING tag and length. A 22-byte wrapped nonce thus becomes the 20
        // raw bytes that a response echoes.
        std::string der = pkiFile(reqFile);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        ReqPtr req(d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(der.size())));
        std::string v = requestNonce(req.get());
        return bytes(v.size() > 2 ? v.substr(2) : v);
    }
    tsrktest::OcspChain chain_;
};

// checkNonceAndCertbyOCSP returns 0 only in the first call, where response, certificate and nonce
// all belong together.
TEST_F(OcspResponseChecks, NonceAndCertificate) {
    auto signer = pkiCert("signer2048.pem");
    auto n = nonceOf("ocsp-req-good.der");
    ASSERT_FALSE(n.empty());
    RespPtr good = responseFile("ocsp-good.der");
    EXPECT_EQ(checkNonceAndCertbyOCSP(good.get(), signer.get(), n.data(), static_cast<int>(n.size())), 0);
    // Another certificate, another nonce.
    auto other = pkiCert("signer1024.pem");
    // The same response checked against another certificate gives ERR_WRONG_CERT.
    EXPECT_EQ(checkNonceAndCertbyOCSP(good.get(), other.get(), n.data(), static_cast<int>(n.size())),
              ERR_WRONG_CERT);
    // Flipping the low bit of the first nonce byte is enough to get ERR_COMPARE.
    auto wrong = n;
    wrong[0] ^= 1;
    EXPECT_EQ(checkNonceAndCertbyOCSP(good.get(), signer.get(), wrong.data(), static_cast<int>(wrong.size())),
              ERR_COMPARE);
    // Status and shape.
    auto revoked = pkiCert("revoked.pem");
    auto rn = nonceOf("ocsp-req-revoked.der");
    RespPtr rr = responseFile("ocsp-revoked.der");
    // Revoked and unknown statuses get their own codes even when the nonce and certificate match.
    EXPECT_EQ(checkNonceAndCertbyOCSP(rr.get(), revoked.get(), rn.data(), static_cast<int>(rn.size())),
              ERR_OCSP_CERT_REVOKED);
    auto unknown = pkiCert("unknown.pem");
    auto un = nonceOf("ocsp-req-unknown.der");
    RespPtr ur = responseFile("ocsp-unknown.der");
    EXPECT_EQ(checkNonceAndCertbyOCSP(ur.get(), unknown.get(), un.data(), static_cast<int>(un.size())),
              ERR_OCSP_CERT_UNKNOWN);
    // A good response without a nonce gives ERR_OCSP_NO_NONCE.
    RespPtr nn = responseFile("ocsp-good-nononce.der");
    EXPECT_EQ(checkNonceAndCertbyOCSP(nn.get(), signer.get(), n.data(), static_cast<int>(n.size())),
              ERR_OCSP_NO_NONCE);
    // A null response yields ERR_NULL_PARAM, whatever the nonce arguments are.
    EXPECT_EQ(checkNonceAndCertbyOCSP(nullptr, signer.get(), n.data(), 1), ERR_NULL_PARAM);
    clearErrors();
}

// The arguments are the response, the CA list, an optional hash directory and the responder
// certificate. Responder ids by name and by key hash are both accepted.
TEST_F(OcspResponseChecks, ResponderSignature) {
    RespPtr good = responseFile("ocsp-good.der");
    RespPtr byKey = responseFile("ocsp-good-keyid.der");
    EXPECT_EQ(verifyOCSPResponse(good.get(), chain_.cas.data(), nullptr, chain_.ocsp.get()), 0);
    EXPECT_EQ(verifyOCSPResponse(byKey.get(), chain_.cas.data(), nullptr, chain_.ocsp.get()), 0);
    // Another responder of the same CA did not sign it (even though the
    // response carries the real responder's certificate).
    X509* raw = nullptr;
    ASSERT_EQ(ReadCertificate(&raw, pkiPath("ocsp2.pem").c_str()), 0);
    tsrktest::X509Owner other(raw);
    // ocsp2 is another responder of the same CA. Passing it gives ERR_OCSP_WRONG_RESPID even
    // though the genuine responder certificate is inside the response.
    EXPECT_EQ(verifyOCSPResponse(good.get(), chain_.cas.data(), nullptr, other.get()), ERR_OCSP_WRONG_RESPID);
    // Without a CA list the result is ERR_OCSP_NOT_TRUSTED; without a responder certificate it is
    // ERR_OCSP_RESP_NOT_TRUSTED.
    EXPECT_EQ(verifyOCSPResponse(good.get(), nullptr, nullptr, chain_.ocsp.get()), ERR_OCSP_NOT_TRUSTED);
    EXPECT_EQ(verifyOCSPResponse(good.get(), chain_.cas.data(), nullptr, nullptr), ERR_OCSP_RESP_NOT_TRUSTED);
    // A TRYLATER response has no basic response at all, and it must fail with
    // ERR_OCSP_UNSUCCESSFUL.
    RespPtr later(OCSP_response_create(OCSP_RESPONSE_STATUS_TRYLATER, nullptr));
    EXPECT_EQ(verifyOCSPResponse(later.get(), chain_.cas.data(), nullptr, chain_.ocsp.get()), ERR_OCSP_UNSUCCESSFUL);
    TempDir dir;
    EXPECT_EQ(verifyOCSPResponse(good.get(), chain_.cas.data(), dir.file("missing").c_str(), chain_.ocsp.get()), 0)
        << "a hash directory that does not exist yet is no error for OpenSSL";
    clearErrors();
}

// ---------------------------------------------------------------- real peers

class OcspPeers : public ::testing::Test {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        chain_.load();
        // Each test gets a fresh a.txt with fixed content, which signedDoc embeds as the
        // container's data file.
        tsrktest::writeFile(dir_.file("a.txt"), "hello world\n");
    }
    // Starts an `openssl ocsp` responder for the test PKI, with key-hash ids when byKey is set. A
    // failed start is recorded as a test failure, but the responder is still returned.
    std::unique_ptr<tsrktest::OcspResponder> responder(bool byKey = false) {
        auto r = std::make_unique<tsrktest::OcspResponder>(tsrktest::pkiResponderOptions(byKey));
        EXPECT_TRUE(r->ok()) << r->error();
        return r;
    }
    // A "1.3" container signed by the given test PKI signer.
    SignatureInfo* signedDoc(const std::string& signer, const char* version = "1.3") {
        // doc_.reset replaces any earlier container. The data file's size and digest are computed
        // before addAllDocInfos adds the document infos to the signature. Only then is the
        // signature computed with signer.key and signer.pem.
        SignedDoc* raw = nullptr;
        EXPECT_EQ(SignedDoc_new(&raw, std::string(version) == "1.0" ? "ZT-XML" : "TESSARK-XML", version), 0);
        doc_.reset(raw);
        DataFile* df = nullptr;
        std::string a = dir_.file("a.txt");
        EXPECT_EQ(DataFile_new(&df, raw, nullptr, a.c_str(), CONTENT_EMBEDDED_BASE64, "text/plain", 0, nullptr, 0,
                               "sha1", nullptr),
                  0);
        EXPECT_EQ(calculateDataFileSizeAndDigest(raw, df->szId, a.c_str(), DIGEST_SHA1), 0);
        SignatureInfo* sig = nullptr;
        EXPECT_EQ(SignatureInfo_new(&sig, raw, nullptr), 0);
        EXPECT_EQ(addAllDocInfos(raw, sig), 0);
        EXPECT_EQ(calculateSigInfoSignature(raw, sig, 0, pkiPath(signer + ".key").c_str(), tsrktest::kPkiPassword,
                                            pkiPath(signer + ".pem").c_str()),
                  0);
        return sig;
    }
    int verifyAll() {
        // Returns verifySigDocCERT's code for the current doc_. The tests expect 0 after a good
        // confirmation and nonzero after a refused one.
        return verifySigDocCERT(doc_.get(), chain_.inter.get(), chain_.cas.data(), nullptr, chain_.ocsp.get(), nullptr, 1, nullptr, 0);
    }
    TempDir dir_;
    ConfigSandbox sandbox_;
    DocPtr doc_;
    tsrktest::OcspChain chain_;
};

TEST_F(OcspPeers, ConfirmationsByNameAndByKeyHashSignedAndUnsigned) {
    // Covers 2 responder-id kinds, unsigned and PKCS#12-signed requests, and 3 versions: 12
    // confirmations, each on a fresh container.
    for (bool byKey : {false, true}) {
        auto r = responder(byKey);
        for (const char* p12 : {static_cast<const char*>(nullptr), "signer2048.p12"}) {
            for (const char* v : {"1.0", "1.2", "1.3"}) {
                SignatureInfo* sig = signedDoc("signer2048", v);
                // The token path is kept in a named string so that its c_str() stays valid during
                // getConfirmation.
                std::string token = p12 ? pkiPath(p12) : "";
                int err = getConfirmation(doc_.get(), sig, chain_.cas.data(), chain_.ocsp.get(), p12 ? token.c_str() : nullptr,
                                          p12 ? tsrktest::kPkiPassword : nullptr, r->url().c_str(), nullptr, nullptr);
                ASSERT_EQ(err, 0) << v << " byKey " << byKey << " " << ::testing::PrintToString(drainErrors());
                ASSERT_NE(sig->pNotary, nullptr);
                // The notary records which kind of responder id the response carried.
                EXPECT_EQ(sig->pNotary->nRespIdType, byKey ? RESPID_KEY_TYPE : RESPID_NAME_TYPE);
                // The responder echoed the nonce: the SHA-1 of the signature value.
                TessarkMemBuf nonce = {nullptr, 0};
                // The echoed nonce lands in a buffer that must be released with tsrkMemBuf_free.
                ASSERT_EQ(tsrkNotInfo_GetOcspRealDigest(sig->pNotary, &nonce), 0);
                const std::string dig =
                    tsrktest::sha1Of(sig->pSigValue->mbufSignatureValue.pMem,
                                     static_cast<size_t>(sig->pSigValue->mbufSignatureValue.nLen));
                ASSERT_EQ(nonce.nLen, 20);
                EXPECT_EQ(std::memcmp(nonce.pMem, dig.data(), 20), 0);
                tsrkMemBuf_free(&nonce);
                EXPECT_EQ(verifyAll(), 0) << ::testing::PrintToString(drainErrors());
            }
        }
    }
}

// With a null responder certificate, getConfirmation still stores the notary but attaches no
// responder certificate.
TEST_F(OcspPeers, WithoutTrustMaterialTheConfirmationIsStoredUnverified) {
    auto r = responder();
    SignatureInfo* sig = signedDoc("signer1024");
    ASSERT_EQ(getConfirmation(doc_.get(), sig, chain_.cas.data(), nullptr, nullptr, nullptr, r->url().c_str(), nullptr,
                              nullptr),
              0);
    ASSERT_NE(sig->pNotary, nullptr);
    EXPECT_EQ(tsrkSigInfo_GetOCSPRespondersCert(sig), nullptr);
    // Finalizing attaches a copy of the caller's responder certificate.
    ASSERT_EQ(finalizeAndVerifyNotary(doc_.get(), sig, sig->pNotary, chain_.cas.data(), chain_.ocsp.get()), 0);
    X509* held = tsrkSigInfo_GetOCSPRespondersCert(sig);
    ASSERT_NE(held, nullptr);
    // X509_cmp returning 0 means the held copy has the same contents as the caller's certificate.
    EXPECT_EQ(X509_cmp(held, chain_.ocsp.get()), 0);
    EXPECT_EQ(verifyAll(), 0) << ::testing::PrintToString(drainErrors());
}

TEST_F(OcspPeers, RevokedAndUnknownSignersGetNoConfirmation) {
    auto r = responder();
    SignatureInfo* sig = signedDoc("revoked");
    EXPECT_EQ(getConfirmation(doc_.get(), sig, chain_.cas.data(), chain_.ocsp.get(), nullptr, nullptr, r->url().c_str(), nullptr,
                              nullptr),
              ERR_OCSP_CERT_REVOKED);
    // signedDoc replaces doc_, so the verifyAll below sees only the unknown signer's container.
    sig = signedDoc("unknown");
    EXPECT_EQ(getConfirmation(doc_.get(), sig, chain_.cas.data(), chain_.ocsp.get(), nullptr, nullptr, r->url().c_str(), nullptr,
                              nullptr),
              ERR_OCSP_CERT_UNKNOWN);
    // Neither may verify.
    EXPECT_NE(verifyAll(), 0);
    clearErrors();
}

TEST_F(OcspPeers, ThroughTinyproxy) {
    tsrktest::TinyProxy proxy;
    // The test skips, rather than fails, when tinyproxy cannot be started.
    if (!proxy.ok()) GTEST_SKIP() << proxy.error();
    auto r = responder();
    SignatureInfo* sig = signedDoc("signer4096");
    std::string port = proxy.portText();
    // The last two arguments name the proxy host and its port as text.
    ASSERT_EQ(getConfirmation(doc_.get(), sig, chain_.cas.data(), chain_.ocsp.get(), nullptr, nullptr, r->url().c_str(),
                              proxy.host().c_str(), port.c_str()),
              0)
        << ::testing::PrintToString(drainErrors());
    EXPECT_EQ(verifyAll(), 0) << ::testing::PrintToString(drainErrors());
}

TEST_F(OcspPeers, MisbehavingServers) {
    // A one-second OCSP timeout keeps the silent server from stalling. Each case must finish in
    // under 5 seconds.
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "TESSARK_OCSP_TIMEOUT", "1"), 0);
    struct Case {
        const char* name;
        tsrktest::ScriptedReply reply;
        int expected;
    };
    // HTTP 500 and a 200 reply with a non-OCSP body both map to ERR_OCSP_WRONG_URL. An expected
    // value of 0 means only "some failure", used for the closed connection. Silence must give
    // ERR_CONNECTION_FAILURE.
    std::vector<Case> cases = {
        {"status 500", tsrktest::ScriptedReply::send(tsrktest::httpReply(500, "Internal Error", "x")),
         ERR_OCSP_WRONG_URL},
        {"a body that is no OCSP response", tsrktest::ScriptedReply::send(tsrktest::httpReply(200, "OK", "garbage")),
         ERR_OCSP_WRONG_URL},
        {"closed at once", tsrktest::ScriptedReply::of(tsrktest::ScriptedReply::Kind::CloseAtOnce), 0},
        {"silent", tsrktest::ScriptedReply::of(tsrktest::ScriptedReply::Kind::Silent), ERR_CONNECTION_FAILURE},
    };
    for (const Case& c : cases) {
        tsrktest::ScriptedHttpServer server(c.reply);
        SignatureInfo* sig = signedDoc("signer2048");
        auto start = std::chrono::steady_clock::now();
        int err = getConfirmation(doc_.get(), sig, chain_.cas.data(), chain_.ocsp.get(), nullptr, nullptr, server.url().c_str(),
                                  nullptr, nullptr);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (c.expected)
            EXPECT_EQ(err, c.expected) << c.name;
        else
            EXPECT_NE(err, 0) << c.name;
        EXPECT_LT(took, 5.0) << c.name;
        // A failed confirmation must leave the signature without a notary.
        EXPECT_EQ(sig->pNotary, nullptr) << c.name;
        clearErrors();
    }
}

// ---------------------------------------------------------------- one certificate

TEST_F(OcspPeers, CertificateCheck) {
    // Checks a good, a revoked and an unknown certificate, each with an unsigned and a
    // PKCS#12-signed request.
    auto r = responder();
    struct Case {
        const char* cert;
        int expected;
    };
    for (const Case& c : {Case{"signer2048.pem", 0}, Case{"revoked.pem", ERR_OCSP_CERT_REVOKED},
                          Case{"unknown.pem", ERR_OCSP_CERT_UNKNOWN}}) {
        auto cert = pkiCert(c.cert);
        for (bool signedReq : {false, true}) {
            std::string p12 = pkiPath("signer2048.p12");
            OCSP_RESPONSE* resp = nullptr;
            int err = verifyCertificateByOCSP(cert.get(), chain_.cas.data(), chain_.ocsp.get(), r->url().c_str(), nullptr, nullptr,
                                              signedReq ? p12.c_str() : nullptr,
                                              signedReq ? tsrktest::kPkiPassword : nullptr, &resp);
            // hold takes resp, null or not, before the assertions, so it is freed even when they
            // fail.
            RespPtr hold(resp);
            EXPECT_EQ(err, c.expected) << c.cert << " " << ::testing::PrintToString(drainErrors());
            // A response is handed back exactly when the check succeeds. Revoked and unknown
            // certificates leave resp null.
            EXPECT_EQ(resp != nullptr, c.expected == 0) << c.cert;
        }
    }
    // A responder certificate that did not sign the answer.
    X509* raw = nullptr;
    ASSERT_EQ(ReadCertificate(&raw, pkiPath("ocsp2.pem").c_str()), 0);
    tsrktest::X509Owner other(raw);
    auto good = pkiCert("signer2048.pem");
    // A responder certificate that did not sign the answer gives ERR_OCSP_WRONG_RESPID. A null
    // response pointer is accepted here.
    EXPECT_EQ(verifyCertificateByOCSP(good.get(), chain_.cas.data(), other.get(), r->url().c_str(), nullptr, nullptr,
                                      nullptr, nullptr, nullptr),
              ERR_OCSP_WRONG_RESPID);
    // A null certificate gives ERR_NULL_POINTER, not the ERR_NULL_PARAM that the other functions
    // return.
    EXPECT_EQ(verifyCertificateByOCSP(nullptr, chain_.cas.data(), nullptr, r->url().c_str(), nullptr, nullptr, nullptr,
                                      nullptr, nullptr),
              ERR_NULL_POINTER);
    clearErrors();
}

}  // namespace
