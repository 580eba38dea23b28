// Confirmations: lookup, creation, binding OCSP responses of the test PKI,
// derived getters, the responder certificate and OCSP response conversions.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "TestModel.h"
#include "TestPki.h"
#include "TestSupport.h"

namespace {

using tsrktest::addSig;
using tsrktest::decodeResponse;
using tsrktest::DocPtr;
using tsrktest::memText;
using tsrktest::newDoc;
using tsrktest::RespPtr;

using tsrktest::drainErrors;
using tsrktest::pkiCert;
using tsrktest::pkiFile;
using tsrktest::pkiKey;
using tsrktest::pkiPath;

// Builds responses the `openssl ocsp` command does not make.
struct ResponsePlan {
    // Any value other than successful makes makeResponse return a bare status-only response, and
    // every other field of the plan is then ignored.
    int respStatus = OCSP_RESPONSE_STATUS_SUCCESSFUL;
    // Written into each single response; only V_OCSP_CERTSTATUS_REVOKED also gets a revocation
    // time.
    int certStatus = V_OCSP_CERTSTATUS_GOOD;
    // Number of identical single responses added for the same signer/issuer certificate id; the
    // refusal test uses 2.
    int singles = 1;
    bool nonce = true;
    // Adds a second extension next to the nonce, so the basic response carries two extensions.
    bool extraExtension = false;
    // Chooses the responder-id form given to OCSP_basic_sign: the key hash when true, the
    // responder's subject name otherwise.
    bool byKey = false;
    // Twenty bytes, the length of a SHA-1 digest, each 0x5A unless a test overwrites them.
    std::vector<unsigned char> nonceValue = std::vector<unsigned char>(20, 0x5A);
};

// Signs with ocsp.pem and ocsp.key over the certificate id of signer2048.pem under interca.pem;
// the returned RespPtr owns the response, and the basic response is freed once
// OCSP_response_create has packed it.
RespPtr makeResponse(const ResponsePlan& plan) {
    // No PKI file is read on this path, so a plan with only a failing status needs no keys.
    if (plan.respStatus != OCSP_RESPONSE_STATUS_SUCCESSFUL)
        return RespPtr(OCSP_response_create(plan.respStatus, nullptr));
    auto signer = pkiCert("signer2048.pem");
    auto issuer = pkiCert("interca.pem");
    auto responder = pkiCert("ocsp.pem");
    auto key = pkiKey("ocsp.key");
    OCSP_BASICRESP* bs = OCSP_BASICRESP_new();
    // One allocated time serves as thisUpdate and, for revoked plans, as the revocation time; it
    // is freed at the end.
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    for (int i = 0; i < plan.singles; ++i) {
        // A fresh id per pass; the single response keeps its own copy, so the local one is freed
        // right after.
        OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), signer.get(), issuer.get());
        ASN1_TIME* rev = plan.certStatus == V_OCSP_CERTSTATUS_REVOKED ? now : nullptr;
        // Reason 0 and no nextUpdate are written for every single response.
        OCSP_basic_add1_status(bs, id, plan.certStatus, 0, rev, now, nullptr);
        OCSP_CERTID_free(id);
    }
    // The const_cast only satisfies the API's non-const pointer; the bytes stay owned by the plan.
    if (plan.nonce)
        OCSP_basic_add1_nonce(bs, const_cast<unsigned char*>(plan.nonceValue.data()),
                              static_cast<int>(plan.nonceValue.size()));
    if (plan.extraExtension) {
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        const unsigned char nul[2] = {0x05, 0x00};
        ASN1_OCTET_STRING_set(os, nul, 2);
        // Non-critical extension built from the octet string; both the extension and the string
        // are freed after adding because the response keeps copies.
        X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_id_pkix_OCSP_extendedStatus, 0, os);
        OCSP_BASICRESP_add_ext(bs, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(os);
    }
    // SHA-256 signature; no extra certificates are passed.
    OCSP_basic_sign(bs, responder.get(), key.get(), EVP_sha256(), nullptr, plan.byKey ? OCSP_RESPID_KEY : 0);
    OCSP_RESPONSE* r = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
    OCSP_BASICRESP_free(bs);
    ASN1_TIME_free(now);
    return RespPtr(r);
}

// ---------------------------------------------------------------- lookup and creation

TEST(Notary, NewDerivesTheIdentifierAndDropsTheStoredXml) {
    // A signature id "S3" gives the confirmation id "N3": the id keeps the text after the leading
    // letter and puts N in front, as the long id on the next lines also shows.
    auto doc = newDoc();
    SignatureInfo* s3 = addSig(doc.get(), "S3");
    // Stored XML of the signature that NotaryInfo_new must empty (checked below).
    ASSERT_EQ(tsrkMemAssignData(&s3->mbufOrigContent, "<Signature/>", -1), 0);
    NotaryInfo* n = nullptr;
    ASSERT_EQ(NotaryInfo_new(&n, doc.get(), s3), 0);
    EXPECT_EQ(s3->pNotary, n);
    EXPECT_STREQ(n->szId, "N3");
    // The confirmation type is fixed to this text whatever the signature.
    EXPECT_STREQ(n->szNotType, "OCSP-1.0");
    EXPECT_EQ(s3->mbufOrigContent.pMem, nullptr);
    EXPECT_EQ(s3->mbufOrigContent.nLen, 0);
    SignatureInfo* s12 = addSig(doc.get(), "S12345678901");
    ASSERT_EQ(NotaryInfo_new(&n, doc.get(), s12), 0);
    EXPECT_STREQ(n->szId, "N12345678901");
    // A second confirmation replaces the first, which is freed.
    NotaryInfo* again = nullptr;
    // Two confirmations remain, one for s3 and one for s12, so the replaced one no longer counts.
    ASSERT_EQ(NotaryInfo_new(&again, doc.get(), s3), 0);
    EXPECT_EQ(s3->pNotary, again);
    EXPECT_EQ(getCountOfNotaryInfos(doc.get()), 2);
    clearErrors();
    // A null document and a null signature both give 97.
    EXPECT_EQ(NotaryInfo_new(&n, nullptr, s3), 97);
    EXPECT_EQ(NotaryInfo_new(&n, doc.get(), nullptr), 97);
    // Freeing null returns nothing but records error 38, read back by getLastError.
    NotaryInfo_free(nullptr);
    EXPECT_EQ(getLastError(), 38);
    EXPECT_EQ(NotaryInfo_delete(nullptr), 97);
    clearErrors();
}

// Three signatures, of which only the second and third get confirmations, so index and id lookups
// can be told apart from counts.
TEST(Notary, LookupCountsOnlySignaturesWithAConfirmation) {
    auto doc = newDoc();
    addSig(doc.get());
    SignatureInfo* s1 = addSig(doc.get());
    SignatureInfo* s2 = addSig(doc.get());
    NotaryInfo *n1 = nullptr, *n2 = nullptr;
    ASSERT_EQ(NotaryInfo_new(&n1, doc.get(), s1), 0);
    ASSERT_EQ(NotaryInfo_new(&n2, doc.get(), s2), 0);
    clearErrors();
    EXPECT_EQ(getCountOfNotaryInfos(doc.get()), 2);
    // Next id 3 here, one past the highest existing confirmation N2.
    EXPECT_EQ(getNextNotaryId(doc.get()), 3);
    // getNotaryInfo indexes by signature position, not by confirmation count: position 0 has none,
    // so it is null; index 3 is out of range yet records no error.
    EXPECT_EQ(getNotaryInfo(doc.get(), 0), nullptr);
    EXPECT_EQ(getNotaryInfo(doc.get(), 1), n1);
    EXPECT_EQ(getNotaryInfo(doc.get(), 2), n2);
    EXPECT_EQ(getNotaryInfo(doc.get(), 3), nullptr);
    EXPECT_EQ(getLastError(), 0);
    // S0 exists without a confirmation, so null comes back without error; the unknown S9 further
    // down also gives null but records 38.
    EXPECT_EQ(getNotaryWithSigId(doc.get(), "S0"), nullptr);
    EXPECT_EQ(getLastError(), 0);
    EXPECT_EQ(getNotaryWithSigId(doc.get(), "S1"), n1);
    EXPECT_EQ(getNotaryWithId(doc.get(), "N2"), n2);
    EXPECT_EQ(getNotaryWithId(doc.get(), "N0"), nullptr);
    // The last confirmation belongs to the last signature, S2.
    EXPECT_EQ(tsrkGetLastNotaryInfo(doc.get()), n2);
    EXPECT_EQ(tsrkGetSignatureForNotary(doc.get(), n1), s1);
    EXPECT_EQ(getNotaryWithSigId(doc.get(), "S9"), nullptr);
    EXPECT_EQ(getLastError(), 38);
    clearErrors();
    // Creates N0 for S0; a second call returns the same object instead of making another.
    NotaryInfo* made = getOrCreateNotaryWithSigId(doc.get(), "S0");
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->szId, "N0");
    EXPECT_EQ(getOrCreateNotaryWithSigId(doc.get(), "S0"), made);
    // NotaryInfo_delete takes the signature and detaches its confirmation; the count stays 2
    // because S0 now has one besides S2.
    ASSERT_EQ(NotaryInfo_delete(s1), 0);
    EXPECT_EQ(s1->pNotary, nullptr);
    EXPECT_EQ(getCountOfNotaryInfos(doc.get()), 2);
    // Removing a signature with its confirmation.
    ASSERT_EQ(SignatureInfo_delete(doc.get(), "S2"), 0);
    EXPECT_EQ(getCountOfNotaryInfos(doc.get()), 1);
    auto empty = newDoc();
    clearErrors();
    // A document without signatures gives null and records 38.
    EXPECT_EQ(tsrkGetLastNotaryInfo(empty.get()), nullptr);
    EXPECT_EQ(getLastError(), 38);
    // A null document gives -1 rather than an error code.
    EXPECT_EQ(getCountOfNotaryInfos(nullptr), -1);
    EXPECT_EQ(getNextNotaryId(nullptr), -1);
    clearErrors();
}

TEST(Notary, StoredFieldsAndEmptyResponse) {
    auto doc = newDoc();
    SignatureInfo* s = addSig(doc.get());
    NotaryInfo* n = nullptr;
    ASSERT_EQ(NotaryInfo_new(&n, doc.get(), s), 0);
    clearErrors();
    // Nothing stored yet: null, error 38, and the recorded assertion text names the empty response
    // buffer.
    EXPECT_EQ(tsrkNotInfo_GetOCSPResponse_Value(n), nullptr);
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 38);
    EXPECT_STREQ(e->assertion, "(pNotary->mbufOcspResponse.pMem)");
    // Length -1 takes the text's own length, so "CN=R" is stored as 4 bytes.
    ASSERT_EQ(tsrkNotInfo_SetResponderId(n, "CN=R", -1), 0);
    EXPECT_STREQ(tsrkNotInfo_GetResponderId_Value(n), "CN=R");
    EXPECT_EQ(tsrkNotInfo_GetResponderId(n)->nLen, 4);
    ASSERT_EQ(tsrkNotInfo_SetOcspDigest(n, "12345", 5), 0);
    EXPECT_EQ(memText(*tsrkNotInfo_GetOcspDigest(n)), "12345");
    // Nothing stored: the getters answer without data.
    OCSP_RESPONSE* r = reinterpret_cast<OCSP_RESPONSE*>(1);
    OCSP_BASICRESP* b = nullptr;
    EXPECT_EQ(tsrkNotInfo_GetBasicResp(n, &r, &b, nullptr), 0);
    EXPECT_EQ(r, nullptr);
    EXPECT_STREQ(tsrkNotInfo_GetResponderId_Type(n), "NAME");
    TessarkMemBuf buf = {nullptr, 0};
    // Returns 0 and leaves the buffer empty when no response is stored.
    EXPECT_EQ(tsrkNotInfo_GetIssuerNameHash(n, &buf), 0);
    EXPECT_EQ(buf.pMem, nullptr);
    // Garbage stored: a clear error, no crash.
    ASSERT_EQ(tsrkNotInfo_SetOCSPResponse(n, "\x30\x03\x0a\x01", 4), 0);
    clearErrors();
    EXPECT_EQ(tsrkNotInfo_GetOCSPResponse_Value(n), nullptr);
    // Each derived getter gives 26 on undecodable data and leaves the output buffer empty.
    EXPECT_EQ(tsrkNotInfo_GetThisUpdate(n, &buf), 26);
    EXPECT_EQ(tsrkNotInfo_GetOcspRealDigest(n, &buf), 26);
    EXPECT_EQ(buf.pMem, nullptr);
    clearErrors();
    // Null arguments: a null confirmation gives null, null data with a length gives 97, a null
    // output buffer gives 97.
    EXPECT_EQ(tsrkNotInfo_GetResponderId(nullptr), nullptr);
    EXPECT_EQ(tsrkNotInfo_SetOCSPResponse(n, nullptr, 1), 97);
    EXPECT_EQ(tsrkNotInfo_GetResponderId_Type(nullptr), nullptr);
    EXPECT_EQ(tsrkNotInfo_GetThisUpdate(n, nullptr), 97);
    clearErrors();
}

// ---------------------------------------------------------------- binding responses

class NotaryPki : public ::testing::Test {
protected:
    // Every test starts with signature S0 holding signer2048.pem as signer certificate, an empty
    // confirmation N0 and no recorded error.
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        doc_ = newDoc();
        sig_ = addSig(doc_.get());
        // release() hands the certificate to the signature.
        ASSERT_EQ(tsrkSigInfo_addCert(sig_, pkiCert("signer2048.pem").release(), CERT_TYPE_SIGNER), 0);
        ASSERT_EQ(NotaryInfo_new(&notary_, doc_.get(), sig_), 0);
        clearErrors();
    }
    // Binds a response; the responder certificate follows the ownership
    // rule of addNotaryInfoCert.
    int bind(OCSP_RESPONSE* resp, bool withCert = true) {
        // The loaded responder certificate is passed on to initializeNotaryInfoWithOCSP, or
        // nothing when withCert is false.
        X509* cert = withCert ? pkiCert("ocsp.pem").release() : nullptr;
        int err = initializeNotaryInfoWithOCSP(doc_.get(), notary_, resp, cert, 1);
        // Only when the signature did not keep this object, as on a refused response, does the
        // test still own it and free it here.
        if (cert && tsrkSigInfo_GetOCSPRespondersCert(sig_) != cert) X509_free(cert);
        return err;
    }
    DocPtr doc_;
    SignatureInfo* sig_ = nullptr;
    NotaryInfo* notary_ = nullptr;
};

TEST_F(NotaryPki, GoodResponseFillsTheConfirmation) {
    // The raw file bytes; the confirmation must store exactly these.
    std::string der = pkiFile("ocsp-good.der");
    RespPtr resp = decodeResponse(der);
    ASSERT_NE(resp, nullptr);
    ASSERT_EQ(bind(resp.get()), 0);
    EXPECT_EQ(memText(notary_->mbufOcspResponse), der);
    // Type 1 stands for a responder named by subject; the key-hash test below gives 2.
    EXPECT_EQ(notary_->nRespIdType, 1);
    EXPECT_NE(memText(notary_->mbufRespId).find("OCSP"), std::string::npos) << memText(notary_->mbufRespId);
    EXPECT_STREQ(notary_->szDigestType, "sha1");
    ASSERT_NE(notary_->szSigType, nullptr);
    EXPECT_NE(std::string(notary_->szSigType).find("RSA"), std::string::npos) << notary_->szSigType;
    ASSERT_NE(notary_->timeProduced, nullptr);
    EXPECT_GT(std::strlen(notary_->timeProduced), 0u);
    // The confirmation digest is SHA-1 over the whole DER response, 20 bytes.
    auto expected = tsrktest::sha1Of(der.data(), der.size());
    ASSERT_EQ(notary_->mbufOcspDigest.nLen, 20);
    EXPECT_EQ(std::memcmp(notary_->mbufOcspDigest.pMem, expected.data(), 20), 0);
    // The responder certificate and its reference.
    X509* rc = tsrkSigInfo_GetOCSPRespondersCert(sig_);
    ASSERT_NE(rc, nullptr);
    // Type 2 holds the responder certificate and its reference, with ids built from the signature
    // id S0.
    EXPECT_STREQ(tsrkSigInfo_GetCertValueOfType(sig_, 2)->szId, "S0-RESPONDER_CERT");
    CertID* ref = tsrkSigInfo_GetCertIDOfType(sig_, 2);
    ASSERT_NE(ref, nullptr);
    EXPECT_STREQ(ref->szId, "S0-RESPONDER_CERTINFO");
    // The reference carries the responder's serial as decimal text.
    EXPECT_STREQ(ref->szIssuerSerial, "5001");
    EXPECT_NE(std::string(ref->szIssuerName).find("OCSP"), std::string::npos);
    const std::string certDig = tsrktest::certSha1Of(rc);
    // The reference digest is the SHA-1 of the responder certificate.
    EXPECT_EQ(std::memcmp(tsrkCertID_GetDigestValue(ref)->pMem, certDig.data(), 20), 0);
    // The signer's own reference is untouched.
    EXPECT_STREQ(tsrkSigInfo_GetSignersCert_IssuerSerial(sig_), "2048");
    // The stored response decodes again.
    RespPtr back(tsrkNotInfo_GetOCSPResponse_Value(notary_));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(OCSP_response_status(back.get()), OCSP_RESPONSE_STATUS_SUCCESSFUL);
    // The buffer is larger than needed; dl goes in as capacity and comes back as the 20 bytes
    // written.
    unsigned char dig[40];
    int dl = sizeof dig;
    ASSERT_EQ(calculateNotaryInfoDigest(doc_.get(), notary_, dig, &dl), 0);
    EXPECT_EQ(dl, 20);
    EXPECT_EQ(std::memcmp(dig, expected.data(), 20), 0);
    dl = 19;
    // A capacity of 19, one byte short of the digest, gives error 4.
    EXPECT_EQ(calculateNotaryInfoDigest(doc_.get(), notary_, dig, &dl), 4);
    clearErrors();
}

TEST_F(NotaryPki, DerivedGettersReadTheStoredResponse) {
    RespPtr resp = decodeResponse(pkiFile("ocsp-good.der"));
    ASSERT_EQ(bind(resp.get()), 0);
    EXPECT_STREQ(tsrkNotInfo_GetResponderId_Type(notary_), "NAME");
    TessarkMemBuf b = {nullptr, 0};
    ASSERT_EQ(tsrkNotInfo_GetThisUpdate(notary_, &b), 0);
    // The time comes back as a 50-byte buffer holding a NUL-terminated text, hence strlen below.
    EXPECT_EQ(b.nLen, 50);
    EXPECT_GT(std::strlen(static_cast<char*>(b.pMem)), 0u);
    tsrkMemBuf_free(&b);
    time_t produced = 0, thisUpd = 0;
    ASSERT_EQ(tsrkNotInfo_GetProducedAt_timet(notary_, &produced), 0);
    ASSERT_EQ(tsrkNotInfo_GetThisUpdate_timet(notary_, &thisUpd), 0);
    EXPECT_GT(produced, 1600000000);  // made by this test run
    // producedAt and thisUpdate of the same response lie within one day of each other.
    EXPECT_LT(std::labs(static_cast<long>(produced - thisUpd)), 86400L);
    // The certificate id names the signer's issuer.
    auto issuer = pkiCert("interca.pem");
    unsigned char* nameDer = nullptr;
    int nl = i2d_X509_NAME(X509_get_subject_name(issuer.get()), &nameDer);
    auto nameHash = tsrktest::sha1Of(nameDer, static_cast<size_t>(nl));
    OPENSSL_free(nameDer);
    ASSERT_EQ(tsrkNotInfo_GetIssuerNameHash(notary_, &b), 0);
    ASSERT_EQ(b.nLen, 20);
    EXPECT_EQ(std::memcmp(b.pMem, nameHash.data(), 20), 0);
    ASSERT_EQ(tsrkNotInfo_GetIssuerKeyHash(notary_, &b), 0);
    EXPECT_EQ(b.nLen, 20);
    ASSERT_EQ(tsrkNotInfo_GetOcspSignatureValue(notary_, &b), 0);
    // 2048 bits / 8 = 256 signature bytes.
    EXPECT_EQ(b.nLen, 256);  // a 2048-bit responder key
    // The nonce content, which may be shorter than a full digest but never longer than 20 bytes.
    ASSERT_EQ(tsrkNotInfo_GetOcspRealDigest(notary_, &b), 0);
    EXPECT_GT(b.nLen, 0);
    EXPECT_LE(b.nLen, 20);
    tsrkMemBuf_free(&b);
    // nextUpdate comes back in the same 50-byte form as thisUpdate.
    ASSERT_EQ(tsrkNotInfo_GetNextUpdate(notary_, &b), 0);
    EXPECT_EQ(b.nLen, 50);
    tsrkMemBuf_free(&b);
}

TEST_F(NotaryPki, NonceOfAWrappedSha1GivesTheTwentyDigestBytes) {
    ResponsePlan plan;
    // Bytes 1..20, so any wrapper bytes left in the result would show up in the comparison.
    for (int i = 0; i < 20; ++i) plan.nonceValue[static_cast<size_t>(i)] = static_cast<unsigned char>(i + 1);
    RespPtr resp = makeResponse(plan);  // OpenSSL wraps it: 04 14 + 20 bytes
    ASSERT_EQ(bind(resp.get()), 0);
    TessarkMemBuf b = {nullptr, 0};
    ASSERT_EQ(tsrkNotInfo_GetOcspRealDigest(notary_, &b), 0);
    // Only the 20 nonce bytes come back, without the octet-string header.
    EXPECT_EQ(memText(b), std::string(plan.nonceValue.begin(), plan.nonceValue.end()));
    tsrkMemBuf_free(&b);
}

TEST_F(NotaryPki, ResponderByKeyHash) {
    RespPtr resp = decodeResponse(pkiFile("ocsp-good-keyid.der"));
    ASSERT_NE(resp, nullptr);
    ASSERT_EQ(bind(resp.get()), 0);
    // A key-hash responder id is the 20-byte SHA-1 of the responder key.
    EXPECT_EQ(notary_->nRespIdType, 2);
    EXPECT_EQ(notary_->mbufRespId.nLen, 20);
    EXPECT_STREQ(tsrkNotInfo_GetResponderId_Type(notary_), "KEY HASH");
    int type = 0;
    TessarkMemBuf id = {nullptr, 0};
    // Reads type and id straight from the response; they must match what binding stored.
    ASSERT_EQ(tsrkGetOcspRespIdTypeAndValue(resp.get(), &type, &id), 0);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(memText(id), memText(notary_->mbufRespId));
    tsrkMemBuf_free(&id);
    TessarkMemBuf xml = {nullptr, 0};
    ASSERT_EQ(tsrkCompleteRevocationRefs_toXML(doc_.get(), sig_, &xml), 0);
    std::string t = memText(xml);
    // 13 is the length of "<ResponderID>", so a points at the element's text.
    size_t a = t.find("<ResponderID>") + 13;
    // The id is written base64: 20 bytes make 7 groups of 3 (the last padded), 7 × 4 = 28
    // characters.
    EXPECT_EQ(t.substr(a, t.find("</ResponderID>") - a).size(), 28u);
    tsrkMemBuf_free(&xml);

    RespPtr named = decodeResponse(pkiFile("ocsp-good.der"));
    ASSERT_EQ(tsrkGetOcspRespIdTypeAndValue(named.get(), &type, &id), 0);
    // The same call on a name-form response gives type 1 and the subject text.
    EXPECT_EQ(type, 1);
    EXPECT_NE(memText(id).find("OCSP"), std::string::npos);
    tsrkMemBuf_free(&id);
}

TEST_F(NotaryPki, ResponsesThatAreNotGoodConfirmationsAreRefused) {
    struct Row {
        const char* name;
        RespPtr resp;
        int expected;
    };
    std::vector<Row> rows;
    // Revoked and unknown give 101 and 102, the same codes handleOCSPCertStatus returns for 1 and
    // 2.
    rows.push_back({"revoked", decodeResponse(pkiFile("ocsp-revoked.der")), 101});
    rows.push_back({"unknown", decodeResponse(pkiFile("ocsp-unknown.der")), 102});
    // A missing nonce gives 33; the made responses below show that an extra extension gives 33 as
    // well.
    rows.push_back({"no nonce", decodeResponse(pkiFile("ocsp-good-nononce.der")), 33});
    ResponsePlan s;
    s.respStatus = OCSP_RESPONSE_STATUS_TRYLATER;
    // In these three rows each code is 106 plus the OCSP status value: tryLater 3,
    // malformedRequest 1, unauthorized 6.
    rows.push_back({"tryLater", makeResponse(s), 109});
    s.respStatus = OCSP_RESPONSE_STATUS_MALFORMEDREQUEST;
    rows.push_back({"malformed", makeResponse(s), 107});
    s.respStatus = OCSP_RESPONSE_STATUS_UNAUTHORIZED;
    rows.push_back({"unauthorized", makeResponse(s), 111});
    // Reset before each made row, so it differs from a good response in one field only.
    s = ResponsePlan();
    s.extraExtension = true;
    rows.push_back({"two extensions", makeResponse(s), 33});
    s = ResponsePlan();
    s.nonce = false;
    rows.push_back({"made without nonce", makeResponse(s), 33});
    s = ResponsePlan();
    s.singles = 2;
    // More than one single response gives 30.
    rows.push_back({"two singles", makeResponse(s), 30});
    s = ResponsePlan();
    s.certStatus = V_OCSP_CERTSTATUS_REVOKED;
    rows.push_back({"made revoked", makeResponse(s), 101});
    // Successful, but without responseBytes; and with a foreign response type.
    rows.push_back({"no responseBytes", RespPtr(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, nullptr)), 97});
    const std::string foreign("\x30\x10\x0a\x01\x00\xa0\x0b\x30\x09\x06\x03\x55\x04\x03\x04\x02\x30\x00", 18);
    // These bytes decode as a response (checked in the loop), but binding fails with 26.
    rows.push_back({"foreign type", decodeResponse(foreign), 26});
    // The same confirmation is reused for every row, so each failure must leave it as empty as
    // SetUp made it.
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NE(r.resp, nullptr);
        clearErrors();
        EXPECT_EQ(bind(r.resp.get()), r.expected);
        // The returned code is also the one recorded as last error.
        EXPECT_EQ(getLastError(), r.expected);
        // Nothing of the response was stored.
        EXPECT_EQ(notary_->mbufOcspResponse.pMem, nullptr);
        EXPECT_EQ(tsrkSigInfo_GetOCSPRespondersCert(sig_), nullptr);
    }
    clearErrors();
    // A null confirmation or a null response gives 97.
    EXPECT_EQ(initializeNotaryInfoWithOCSP(doc_.get(), nullptr, rows[0].resp.get(), nullptr, 1), 97);
    EXPECT_EQ(initializeNotaryInfoWithOCSP(doc_.get(), notary_, nullptr, nullptr, 1), 97);
    clearErrors();
}

TEST_F(NotaryPki, WithoutCertificateNoDigestIsMade) {
    RespPtr resp = decodeResponse(pkiFile("ocsp-good.der"));
    // Bound without a responder certificate: the response is stored but no digest is made.
    ASSERT_EQ(bind(resp.get(), false), 0);
    EXPECT_NE(notary_->mbufOcspResponse.pMem, nullptr);
    EXPECT_EQ(notary_->mbufOcspDigest.pMem, nullptr);
    EXPECT_EQ(tsrkSigInfo_GetOCSPRespondersCert(sig_), nullptr);
    // calcNotaryDigest makes the 20-byte digest later from the stored response.
    ASSERT_EQ(calcNotaryDigest(doc_.get(), notary_), 0);
    EXPECT_EQ(notary_->mbufOcspDigest.nLen, 20);
    clearErrors();
    // A null document or a null confirmation gives 97.
    EXPECT_EQ(calcNotaryDigest(nullptr, notary_), 97);
    EXPECT_EQ(calcNotaryDigest(doc_.get(), nullptr), 97);
    clearErrors();
}

// ---------------------------------------------------------------- responder certificate

TEST_F(NotaryPki, AddingTheResponderCertificateTwiceKeepsOneValueAndReference) {
    // Released because a successful add hands the object to the signature.
    X509* first = pkiCert("ocsp.pem").release();
    ASSERT_EQ(addNotaryInfoCert(doc_.get(), notary_, first), 0);
    EXPECT_EQ(tsrkSigInfo_GetOCSPRespondersCert(sig_), first);  // taken
    // The same certificate again (another object): the reference is found
    // by serial number, the value stays the first, the new object stays ours.
    auto second = pkiCert("ocsp.pem");
    // A second object for the same certificate is matched by serial to the existing reference; the
    // signature keeps the first, and the unique_ptr still frees this one.
    ASSERT_EQ(addNotaryInfoCert(doc_.get(), notary_, second.get()), 0);
    EXPECT_EQ(tsrkSigInfo_GetOCSPRespondersCert(sig_), first);
    int responderValues = 0, responderRefs = 0;
    for (int i = 0; i < sig_->pCertValues->nCertValues; ++i)
        responderValues += sig_->pCertValues->pCertValues[i]->nType == 2;
    for (int i = 0; i < sig_->pCertIDs->nCertIDs; ++i) responderRefs += sig_->pCertIDs->pCertIDs[i]->nType == 2;
    EXPECT_EQ(responderValues, 1);
    EXPECT_EQ(responderRefs, 1);
    // The very same object again is harmless too.
    ASSERT_EQ(addNotaryInfoCert(doc_.get(), notary_, first), 0);
    EXPECT_EQ(tsrkSigInfo_GetOCSPRespondersCert(sig_), first);
}

TEST_F(NotaryPki, ResponderWithTheSignersSerialDoesNotOverwriteTheSignersReference) {
    // signer4096 plays the responder here: a different certificate whose
    // reference must not replace the signer's one even if serials collide.
    ASSERT_EQ(tsrkSigInfo_SetSignersCert_IssuerSerial(sig_, "4096"), 0);
    X509* cert = pkiCert("signer4096.pem").release();
    ASSERT_EQ(addNotaryInfoCert(doc_.get(), notary_, cert), 0);
    CertID* signerRef = tsrkSigInfo_GetCertIDOfType(sig_, 1);
    ASSERT_NE(signerRef, nullptr);
    // The signer's type-1 reference keeps its own id despite the shared serial.
    EXPECT_STREQ(signerRef->szId, "S0-CERTINFO");
    CertID* respRef = tsrkSigInfo_GetCertIDOfType(sig_, 2);
    ASSERT_NE(respRef, nullptr);
    // The responder gets a separate type-2 reference holding that serial.
    EXPECT_STREQ(respRef->szIssuerSerial, "4096");
}

TEST_F(NotaryPki, AddCertErrorsLeaveTheCertificateWithTheCaller) {
    auto cert = pkiCert("ocsp.pem");
    // A zeroed confirmation is attached to no signature, so lookup of its signature fails with 97
    // and the assertion names it.
    NotaryInfo stray{};
    EXPECT_EQ(addNotaryInfoCert(doc_.get(), &stray, cert.get()), 97);
    EXPECT_STREQ(getErrorInfo()->assertion, "((pSigInfo))");
    EXPECT_EQ(addNotaryInfoCert(doc_.get(), nullptr, cert.get()), 97);
    EXPECT_EQ(addNotaryInfoCert(doc_.get(), notary_, nullptr), 97);
    // After every failed add nothing was attached, and the certificate stays with its unique_ptr.
    EXPECT_EQ(tsrkSigInfo_GetOCSPRespondersCert(sig_), nullptr);
    clearErrors();
}

TEST_F(NotaryPki, RemoveResponderCertificatesLeavesTheSigners) {
    // Three values result: the signer, the responder and an extra type-2 value "X", plus a type-2
    // reference.
    ASSERT_EQ(tsrkSigInfo_SetOCSPRespondersCert(sig_, pkiCert("ocsp.pem").release()), 0);
    CertValue* extra = nullptr;
    ASSERT_EQ(tsrkCertValue_new(&extra, 2, "X", pkiCert("signer1024.pem").release()), 0);
    ASSERT_EQ(tsrkCertValueList_addCertValue(sig_->pCertValues, extra), 0);
    ASSERT_NE(tsrkSigInfo_GetOrCreateCertIDOfType(sig_, 2), nullptr);
    ASSERT_EQ(sig_->pCertValues->nCertValues, 3);
    // All type-2 values and references go, whatever their id, and only the signer's type-1 entries
    // remain.
    ASSERT_EQ(removeNotaryInfoCert(sig_), 0);
    ASSERT_EQ(sig_->pCertValues->nCertValues, 1);
    EXPECT_EQ(sig_->pCertValues->pCertValues[0]->nType, 1);
    ASSERT_EQ(sig_->pCertIDs->nCertIDs, 1);
    EXPECT_EQ(sig_->pCertIDs->pCertIDs[0]->nType, 1);
    EXPECT_NE(tsrkSigInfo_GetSignersCert(sig_), nullptr);
    EXPECT_EQ(removeNotaryInfoCert(nullptr), 97);
    SignatureInfo* bare = addSig(doc_.get());
    // A signature with no certificates at all is no error.
    EXPECT_EQ(removeNotaryInfoCert(bare), 0);
    clearErrors();
}

// ---------------------------------------------------------------- from files

TEST_F(NotaryPki, NewFromFiles) {
    // The second signature S1, so its confirmation id is N1.
    SignatureInfo* s = addSig(doc_.get());
    NotaryInfo* n = nullptr;
    // Reads the response and the responder certificate from files and binds them as
    // initializeNotaryInfoWithOCSP does.
    ASSERT_EQ(NotaryInfo_new_file(&n, doc_.get(), s, pkiPath("ocsp-good.der").c_str(), pkiPath("ocsp.pem").c_str()), 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(s->pNotary, n);
    EXPECT_STREQ(n->szId, "N1");
    EXPECT_EQ(memText(n->mbufOcspResponse), pkiFile("ocsp-good.der"));
    EXPECT_EQ(n->mbufOcspDigest.nLen, 20);
    EXPECT_NE(tsrkSigInfo_GetOCSPRespondersCert(s), nullptr);
    // A signature that already holds a responder certificate: the one read
    // from the file is released by the call.
    ASSERT_EQ(NotaryInfo_new_file(&n, doc_.get(), s, pkiPath("ocsp-good.der").c_str(), pkiPath("ocsp.pem").c_str()), 0);

    // The temporary directory holds the made-up files.
    tsrktest::TempDir dir;
    tsrktest::writeFile(dir.file("garbage.der"), "\x30\x82\x10\x00garbage");
    tsrktest::writeFile(dir.file("empty.der"), "");
    SignatureInfo* t = addSig(doc_.get());
    struct Row {
        std::string resp, cert;
        int expected;
    } rows[] = {{dir.file("missing.der"), pkiPath("ocsp.pem"), 2},
                {dir.file("garbage.der"), pkiPath("ocsp.pem"), 28},
                {dir.file("empty.der"), pkiPath("ocsp.pem"), 28},
                {pkiPath("ocsp-good.der"), dir.file("missing.pem"), 2},
                {pkiPath("ocsp-revoked.der"), pkiPath("ocsp.pem"), 101}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.resp + " " + r.cert);
        clearErrors();
        // Preset to non-null; after each failure t must have neither a confirmation nor a
        // responder certificate.
        n = reinterpret_cast<NotaryInfo*>(1);
        EXPECT_EQ(NotaryInfo_new_file(&n, doc_.get(), t, r.resp.c_str(), r.cert.c_str()), r.expected);
        EXPECT_EQ(t->pNotary, nullptr);
        EXPECT_EQ(tsrkSigInfo_GetOCSPRespondersCert(t), nullptr);
    }
    clearErrors();
    // A null response path gives 97, and the assertion text names that argument.
    EXPECT_EQ(NotaryInfo_new_file(&n, doc_.get(), t, nullptr, "x"), 97);
    EXPECT_STREQ(getErrorInfo()->assertion, "((ocspRespFile))");
    clearErrors();
}

// ---------------------------------------------------------------- conversions

TEST(OcspConversions, CertStatusCodes) {
    // 0 gives 0, 1 gives 101, 2 gives 102; any other value, including 3 and -1, gives 31.
    EXPECT_EQ(handleOCSPCertStatus(0), 0);
    EXPECT_EQ(handleOCSPCertStatus(1), 101);
    EXPECT_EQ(handleOCSPCertStatus(2), 102);
    EXPECT_EQ(handleOCSPCertStatus(3), 31);
    EXPECT_EQ(handleOCSPCertStatus(-1), 31);
}

TEST(OcspConversions, DerRoundTripsAndBadInputGivesClearErrors) {
    TSRK_REQUIRE_TEST_PKI();
    std::string der = pkiFile("ocsp-good.der");
    OCSP_RESPONSE* r = nullptr;
    // Decoding and re-encoding must give byte-identical DER.
    ASSERT_EQ(tsrkDecodeOCSPResponseData(&r, reinterpret_cast<unsigned char*>(&der[0]), static_cast<int>(der.size())),
              0);
    RespPtr resp(r);
    TessarkMemBuf out = {nullptr, 0};
    ASSERT_EQ(tsrkOcspWriteOcspResp(resp.get(), &out), 0);
    EXPECT_EQ(memText(out), der);
    ASSERT_EQ(tsrkOcspWriteOcspResp(resp.get(), &out), 0);  // replaces, does not append
    EXPECT_EQ(memText(out), der);
    OCSP_RESPONSE* again = nullptr;
    // Reads back from the buffer the writer filled.
    ASSERT_EQ(tsrkOcspReadOcspResp(&again, &out), 0);
    OCSP_RESPONSE_free(again);
    tsrkMemBuf_free(&out);

    std::string truncated = der.substr(0, der.size() / 2);
    std::string garbage = "this is not DER at all";
    // A half-length copy and plain text both fail with 26, and the output pointer is reset to null
    // though it was preset.
    for (std::string* bad : {&truncated, &garbage}) {
        clearErrors();
        r = reinterpret_cast<OCSP_RESPONSE*>(1);
        EXPECT_EQ(tsrkDecodeOCSPResponseData(&r, reinterpret_cast<unsigned char*>(&(*bad)[0]),
                                             static_cast<int>(bad->size())),
                  26);
        EXPECT_EQ(r, nullptr);
        TessarkMemBuf in = {nullptr, 0};
        ASSERT_EQ(tsrkMemAssignData(&in, bad->data(), static_cast<long>(bad->size())), 0);
        r = reinterpret_cast<OCSP_RESPONSE*>(1);
        EXPECT_EQ(tsrkOcspReadOcspResp(&r, &in), 26);
        EXPECT_EQ(r, nullptr);
        tsrkMemBuf_free(&in);
    }
    clearErrors();
    TessarkMemBuf empty = {nullptr, 0};
    // An empty buffer gives 97 with the assertion naming its data pointer.
    EXPECT_EQ(tsrkOcspReadOcspResp(&r, &empty), 97);
    EXPECT_STREQ(getErrorInfo()->assertion, "((pMBufInData->pMem))");
    EXPECT_EQ(tsrkDecodeOCSPResponseData(&r, nullptr, 3), 97);
    // A negative length gives 130, a code distinct from the null-pointer 97.
    EXPECT_EQ(tsrkDecodeOCSPResponseData(&r, reinterpret_cast<unsigned char*>(&der[0]), -1), 130);
    EXPECT_EQ(tsrkOcspWriteOcspResp(nullptr, &out), 97);
    clearErrors();
}

TEST(OcspConversions, FilesRoundTrip) {
    TSRK_REQUIRE_TEST_PKI();
    tsrktest::TempDir dir;
    OCSP_RESPONSE* r = reinterpret_cast<OCSP_RESPONSE*>(1);
    clearErrors();
    // A missing file gives 2 and leaves the output null.
    EXPECT_EQ(ReadOCSPResponse(&r, dir.file("nope.der").c_str()), 2);
    EXPECT_EQ(r, nullptr);
    ASSERT_EQ(ReadOCSPResponse(&r, pkiPath("ocsp-good.der").c_str()), 0);
    RespPtr resp(r);
    std::string copy = dir.file("copy.der");
    ASSERT_EQ(WriteOCSPResponse(copy.c_str(), resp.get()), 0);
    EXPECT_EQ(tsrktest::readFile(copy), pkiFile("ocsp-good.der"));
    // A path into a missing directory gives 3.
    EXPECT_EQ(WriteOCSPResponse(dir.file("no/such/dir.der").c_str(), resp.get()), 3);
    EXPECT_EQ(WriteOCSPResponse(nullptr, resp.get()), 97);
    EXPECT_EQ(ReadOCSPResponse(nullptr, copy.c_str()), 97);
    clearErrors();
}

TEST(OcspConversions, PemTextsDecodeBack) {
    TSRK_REQUIRE_TEST_PKI();
    std::string der = pkiFile("ocsp-good.der");
    RespPtr resp = decodeResponse(der);
    char* plain = nullptr;
    // Flag 0 gives the bare base64 body without any "-----" lines; the result is freed with
    // std::free.
    ASSERT_EQ(getOcspPEM(resp.get(), 0, &plain), 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(std::string(plain).find("-----"), std::string::npos);
    OCSP_RESPONSE* back = nullptr;
    // Decoding that body and encoding again must give the original DER.
    ASSERT_EQ(tsrkDecodeOCSPResponsePEMData(&back, reinterpret_cast<unsigned char*>(plain),
                                            static_cast<int>(std::strlen(plain))),
              0);
    TessarkMemBuf out = {nullptr, 0};
    ASSERT_EQ(tsrkOcspWriteOcspResp(back, &out), 0);
    EXPECT_EQ(memText(out), der);
    OCSP_RESPONSE_free(back);
    std::free(plain);

    char* withHeaders = nullptr;
    // Flag 1 adds the BEGIN and END lines, with no newline after END.
    ASSERT_EQ(getOcspPEM(resp.get(), 1, &withHeaders), 0);
    std::string h = withHeaders;
    std::free(withHeaders);
    EXPECT_EQ(h.rfind("-----BEGIN OCSP RESPONSE-----\n", 0), 0u);
    const std::string end = "\n-----END OCSP RESPONSE-----";
    EXPECT_EQ(h.substr(h.size() - end.size()), end);

    auto doc = newDoc();
    SignatureInfo* s = addSig(doc.get());
    NotaryInfo* n = nullptr;
    ASSERT_EQ(NotaryInfo_new(&n, doc.get(), s), 0);
    clearErrors();
    // A confirmation with no stored response gives 38.
    EXPECT_EQ(tsrkGetOcspBase64(n, 1, &out), 38);
    ASSERT_EQ(tsrkNotInfo_SetOCSPResponse(n, der.data(), static_cast<long>(der.size())), 0);
    ASSERT_EQ(tsrkGetOcspBase64(n, 1, &out), 0);
    std::string b = memText(out);
    EXPECT_EQ(b.rfind("-----BEGIN OCSP RESPONSE-----\n", 0), 0u);
    EXPECT_EQ(b.substr(b.size() - end.size()), end);
    // No blank line anywhere in the wrapped text.
    EXPECT_EQ(b.find("\n\n"), std::string::npos);
    // Flag 0 gives plain base64 that tsrkDecodeBase64 turns back into the DER.
    ASSERT_EQ(tsrkGetOcspBase64(n, 0, &out), 0);
    TessarkMemBuf decoded = {nullptr, 0};
    ASSERT_EQ(tsrkDecodeBase64(&out, &decoded), 0);
    EXPECT_EQ(memText(decoded), der);
    tsrkMemBuf_free(&decoded);
    tsrkMemBuf_free(&out);

    std::string junk = "!!!not base64!!!";
    OCSP_RESPONSE* r = nullptr;
    clearErrors();
    // Text that is not base64 fails with some non-zero code and leaves the output null.
    EXPECT_NE(tsrkDecodeOCSPResponsePEMData(&r, reinterpret_cast<unsigned char*>(&junk[0]),
                                            static_cast<int>(junk.size())),
              0);
    EXPECT_EQ(r, nullptr);
    // A null response or a null output pointer gives 97.
    EXPECT_EQ(getOcspPEM(nullptr, 0, &plain), 97);
    EXPECT_EQ(getOcspPEM(resp.get(), 0, nullptr), 97);
    clearErrors();
}

}  // namespace
