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

#include "TestSupport.h"

namespace {

using tsrktest::drainErrors;

std::string text(const TessarkMemBuf& b) { return std::string(static_cast<const char*>(b.pMem), b.nLen); }

struct DocFree {
    void operator()(SignedDoc* p) const { SignedDoc_free(p); }
};
using DocPtr = std::unique_ptr<SignedDoc, DocFree>;
struct RespFree {
    void operator()(OCSP_RESPONSE* p) const { OCSP_RESPONSE_free(p); }
};
using RespPtr = std::unique_ptr<OCSP_RESPONSE, RespFree>;

DocPtr newDoc(const char* version = "1.3") {
    SignedDoc* p = nullptr;
    EXPECT_EQ(SignedDoc_new(&p, version[2] == '0' ? "ZT-XML" : "TESSARK-XML", version), 0);
    return DocPtr(p);
}

SignatureInfo* addSig(SignedDoc* doc, const char* id = nullptr) {
    SignatureInfo* s = nullptr;
    EXPECT_EQ(SignatureInfo_new(&s, doc, id), 0);
    return s;
}

// ---------------------------------------------------------------- lookup and creation

TEST(Notary, NewDerivesTheIdentifierAndDropsTheStoredXml) {
    auto doc = newDoc();
    SignatureInfo* s3 = addSig(doc.get(), "S3");
    ASSERT_EQ(tsrkMemAssignData(&s3->mbufOrigContent, "<Signature/>", -1), 0);
    NotaryInfo* n = nullptr;
    ASSERT_EQ(NotaryInfo_new(&n, doc.get(), s3), 0);
    EXPECT_EQ(s3->pNotary, n);
    EXPECT_STREQ(n->szId, "N3");
    EXPECT_STREQ(n->szNotType, "OCSP-1.0");
    EXPECT_EQ(s3->mbufOrigContent.pMem, nullptr);
    EXPECT_EQ(s3->mbufOrigContent.nLen, 0);
    SignatureInfo* s12 = addSig(doc.get(), "S12345678901");
    ASSERT_EQ(NotaryInfo_new(&n, doc.get(), s12), 0);
    EXPECT_STREQ(n->szId, "N12345678901");
    // A second confirmation replaces the first, which is freed.
    NotaryInfo* again = nullptr;
    ASSERT_EQ(NotaryInfo_new(&again, doc.get(), s3), 0);
    EXPECT_EQ(s3->pNotary, again);
    EXPECT_EQ(getCountOfNotaryInfos(doc.get()), 2);
    clearErrors();
    EXPECT_EQ(NotaryInfo_new(&n, nullptr, s3), 97);
    EXPECT_EQ(NotaryInfo_new(&n, doc.get(), nullptr), 97);
    NotaryInfo_free(nullptr);
    EXPECT_EQ(getLastError(), 38);
    EXPECT_EQ(NotaryInfo_delete(nullptr), 97);
    clearErrors();
}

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
    EXPECT_EQ(getNextNotaryId(doc.get()), 3);
    EXPECT_EQ(getNotaryInfo(doc.get(), 0), nullptr);
    EXPECT_EQ(getNotaryInfo(doc.get(), 1), n1);
    EXPECT_EQ(getNotaryInfo(doc.get(), 2), n2);
    EXPECT_EQ(getNotaryInfo(doc.get(), 3), nullptr);
    EXPECT_EQ(getLastError(), 0);
    EXPECT_EQ(getNotaryWithSigId(doc.get(), "S0"), nullptr);
    EXPECT_EQ(getLastError(), 0);
    EXPECT_EQ(getNotaryWithSigId(doc.get(), "S1"), n1);
    EXPECT_EQ(getNotaryWithId(doc.get(), "N2"), n2);
    EXPECT_EQ(getNotaryWithId(doc.get(), "N0"), nullptr);
    EXPECT_EQ(tsrkGetLastNotaryInfo(doc.get()), n2);
    EXPECT_EQ(tsrkGetSignatureForNotary(doc.get(), n1), s1);
    EXPECT_EQ(getNotaryWithSigId(doc.get(), "S9"), nullptr);
    EXPECT_EQ(getLastError(), 38);
    clearErrors();
    NotaryInfo* made = getOrCreateNotaryWithSigId(doc.get(), "S0");
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->szId, "N0");
    EXPECT_EQ(getOrCreateNotaryWithSigId(doc.get(), "S0"), made);
    ASSERT_EQ(NotaryInfo_delete(s1), 0);
    EXPECT_EQ(s1->pNotary, nullptr);
    EXPECT_EQ(getCountOfNotaryInfos(doc.get()), 2);
    // Removing a signature with its confirmation.
    ASSERT_EQ(SignatureInfo_delete(doc.get(), "S2"), 0);
    EXPECT_EQ(getCountOfNotaryInfos(doc.get()), 1);
    auto empty = newDoc();
    clearErrors();
    EXPECT_EQ(tsrkGetLastNotaryInfo(empty.get()), nullptr);
    EXPECT_EQ(getLastError(), 38);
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
    EXPECT_EQ(tsrkNotInfo_GetOCSPResponse_Value(n), nullptr);
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 38);
    EXPECT_STREQ(e->assertion, "(pNotary->mbufOcspResponse.pMem)");
    ASSERT_EQ(tsrkNotInfo_SetResponderId(n, "CN=R", -1), 0);
    EXPECT_STREQ(tsrkNotInfo_GetResponderId_Value(n), "CN=R");
    EXPECT_EQ(tsrkNotInfo_GetResponderId(n)->nLen, 4);
    ASSERT_EQ(tsrkNotInfo_SetOcspDigest(n, "12345", 5), 0);
    EXPECT_EQ(text(*tsrkNotInfo_GetOcspDigest(n)), "12345");
    // Nothing stored: the getters answer without data.
    OCSP_RESPONSE* r = reinterpret_cast<OCSP_RESPONSE*>(1);
    OCSP_BASICRESP* b = nullptr;
    EXPECT_EQ(tsrkNotInfo_GetBasicResp(n, &r, &b, nullptr), 0);
    EXPECT_EQ(r, nullptr);
    EXPECT_STREQ(tsrkNotInfo_GetResponderId_Type(n), "NAME");
    TessarkMemBuf buf = {nullptr, 0};
    EXPECT_EQ(tsrkNotInfo_GetIssuerNameHash(n, &buf), 0);
    EXPECT_EQ(buf.pMem, nullptr);
    // Garbage stored: a clear error, no crash.
    ASSERT_EQ(tsrkNotInfo_SetOCSPResponse(n, "\x30\x03\x0a\x01", 4), 0);
    clearErrors();
    EXPECT_EQ(tsrkNotInfo_GetOCSPResponse_Value(n), nullptr);
    EXPECT_EQ(tsrkNotInfo_GetThisUpdate(n, &buf), 26);
    EXPECT_EQ(tsrkNotInfo_GetOcspRealDigest(n, &buf), 26);
    EXPECT_EQ(buf.pMem, nullptr);
    clearErrors();
    EXPECT_EQ(tsrkNotInfo_GetResponderId(nullptr), nullptr);
    EXPECT_EQ(tsrkNotInfo_SetOCSPResponse(n, nullptr, 1), 97);
    EXPECT_EQ(tsrkNotInfo_GetResponderId_Type(nullptr), nullptr);
    EXPECT_EQ(tsrkNotInfo_GetThisUpdate(n, nullptr), 97);
    clearErrors();
}

// ---------------------------------------------------------------- binding responses

// ---------------------------------------------------------------- responder certificate

// ---------------------------------------------------------------- from files

// ---------------------------------------------------------------- conversions

TEST(OcspConversions, CertStatusCodes) {
    EXPECT_EQ(handleOCSPCertStatus(0), 0);
    EXPECT_EQ(handleOCSPCertStatus(1), 101);
    EXPECT_EQ(handleOCSPCertStatus(2), 102);
    EXPECT_EQ(handleOCSPCertStatus(3), 31);
    EXPECT_EQ(handleOCSPCertStatus(-1), 31);
}

}  // namespace
