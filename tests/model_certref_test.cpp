// Certificate references and values, their lists and the unsigned
// certificate-reference properties.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestModel.h"
#include "TestPki.h"
#include "TestSupport.h"

namespace {

using tsrktest::DocPtr;
using tsrktest::memText;
using tsrktest::newDoc;

// Deleter for unique_ptr, with one overload for each list type, so a list is freed even when an
// ASSERT ends the test early.
struct ListFree {
    void operator()(CertIDList* p) const { tsrkCertIDList_free(p); }
    void operator()(CertValueList* p) const { tsrkCertValueList_free(p); }
};

// Every reference made here carries the same 20-byte digest, so each one writes the kDigestPair
// text. EXPECT is used rather than ASSERT because ASSERT cannot return from a function that
// returns a value; on failure c is returned as it stands.
CertID* makeRef(int type, const char* id, const char* serial = "77", const char* issuer = "CN=Issuer") {
    const unsigned char dig[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                   0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
    CertID* c = nullptr;
    EXPECT_EQ(tsrkCertID_new(&c, type, id, serial, issuer, dig, 20), 0);
    return c;
}

// The exact XML that the 20-byte digest in makeRef produces: a self-closed DigestMethod with the
// default URI, then the Base64 value followed by a newline inside DigestValue.
const char* kDigestPair =
    "<DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>\n"
    "<DigestValue>qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\n</DigestValue>\n";

TEST(CertIDList, IndexesDeletionAndLookups) {
    CertIDList* raw = nullptr;
    ASSERT_EQ(tsrkCertIDList_new(&raw), 0);
    std::unique_ptr<CertIDList, ListFree> list(raw);
    clearErrors();
    // An empty list has no last element, so the call returns null and records code 139 with the
    // count assertion.
    EXPECT_EQ(tsrkCertIDList_GetLastCertID(raw), nullptr);
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 139);
    EXPECT_STREQ(e->assertion, "pCertIDList->nCertIDs > 0");
    CertID* a = makeRef(1, "A", "1");
    CertID* b = makeRef(2, "B", "2");
    CertID* c = makeRef(2, "C", "3");
    // The test never frees a, b or c itself; they stay with the list, which ListFree frees.
    for (CertID* x : {a, b, c}) ASSERT_EQ(tsrkCertIDList_addCertID(raw, x), 0);
    EXPECT_EQ(tsrkCertIDList_GetCertIDsCount(raw), 3);
    EXPECT_EQ(tsrkCertIDList_GetCertID(raw, 2), c);
    EXPECT_EQ(tsrkCertIDList_GetLastCertID(raw), c);
    EXPECT_EQ(tsrkCertIDList_GetCertIDOfType(raw, 2), b);  // the first of its type
    EXPECT_EQ(tsrkCertIDList_GetCertIDOfType(raw, 0), nullptr);
    EXPECT_EQ(tsrkCertIDList_GetCertIDOfSerial(raw, "3"), c);
    EXPECT_EQ(tsrkCertIDList_GetCertIDOfSerial(raw, "9"), nullptr);
    // -1 and 3 lie just outside the valid range 0 to 2 of the three-element list. Both record the
    // same bounds assertion, and deletion returns the same 139.
    for (int idx : {-1, 3}) {
        clearErrors();
        EXPECT_EQ(tsrkCertIDList_GetCertID(raw, idx), nullptr);
        e = getErrorInfo();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, 139);
        EXPECT_STREQ(e->assertion, "(nIdx >= 0 && nIdx < pCertIDList->nCertIDs)");
        EXPECT_EQ(tsrkCertIDList_DeleteCertID(raw, idx), 139);
    }
    // Deleting index 0 shifts the rest down in order, so b and c move to indexes 0 and 1.
    ASSERT_EQ(tsrkCertIDList_DeleteCertID(raw, 0), 0);
    EXPECT_EQ(tsrkCertIDList_GetCertIDsCount(raw), 2);
    EXPECT_EQ(tsrkCertIDList_GetCertID(raw, 0), b);
    EXPECT_EQ(tsrkCertIDList_GetCertID(raw, 1), c);
    // No reference of type 0 exists, so the first call appends an empty one with no id. The second
    // call finds it instead of adding another, so the count rises from 2 to 3 only once.
    CertID* made = tsrkCertIDList_GetOrCreateCertIDOfType(raw, 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->nType, 0);
    EXPECT_EQ(made->szId, nullptr);
    EXPECT_EQ(tsrkCertIDList_GetOrCreateCertIDOfType(raw, 0), made);
    EXPECT_EQ(tsrkCertIDList_GetCertIDsCount(raw), 3);
    clearErrors();
    // A null list gives -1, which cannot be mistaken for the count of an empty list.
    EXPECT_EQ(tsrkCertIDList_GetCertIDsCount(nullptr), -1);
    EXPECT_STREQ(getErrorInfo()->assertion, "pCertIDList");
    EXPECT_EQ(tsrkCertIDList_addCertID(raw, nullptr), 97);
    // A null serial just returns null; the errors from here on are cleared without being checked.
    EXPECT_EQ(tsrkCertIDList_GetCertIDOfSerial(raw, nullptr), nullptr);
    EXPECT_EQ(tsrkCertIDList_free(nullptr), 97);
    clearErrors();
}

TEST(CertID, AccessorsCopyAndCreateTheDigest) {
    CertID* c = nullptr;
    // With every optional field null no digest is held yet, so the digest getter fails on the
    // (pDigestValue) assertion.
    ASSERT_EQ(tsrkCertID_new(&c, 2, nullptr, nullptr, nullptr, nullptr, 0), 0);
    clearErrors();
    EXPECT_EQ(tsrkCertID_GetDigestValue(c), nullptr);
    EXPECT_STREQ(getErrorInfo()->assertion, "(pDigestValue)");
    const unsigned char d[3] = {1, 2, 3};
    // Setting a value on a reference without a digest creates one with the SHA-1 method URI as its
    // default; any length is taken, 3 bytes here.
    ASSERT_EQ(tsrkCertID_SetDigestValue(c, d, 3), 0);
    EXPECT_STREQ(c->pDigestValue->szDigestMethod, DIGEST_METHOD_SHA1);
    EXPECT_EQ(tsrkCertID_GetDigestValue(c)->nLen, 3);
    ASSERT_EQ(tsrkCertID_SetId(c, "S0-X"), 0);
    ASSERT_EQ(tsrkCertID_SetIssuerSerial(c, "123"), 0);
    ASSERT_EQ(tsrkCertID_SetIssuerName(c, "CN=A"), 0);
    EXPECT_STREQ(tsrkCertID_GetId(c), "S0-X");
    EXPECT_STREQ(tsrkCertID_GetIssuerSerial(c), "123");
    EXPECT_STREQ(tsrkCertID_GetIssuerName(c), "CN=A");
    clearErrors();
    EXPECT_EQ(tsrkCertID_GetId(nullptr), nullptr);
    // A null reference gives null and records code 38, which getLastError reads back.
    EXPECT_EQ(getLastError(), 38);
    EXPECT_EQ(tsrkCertID_SetId(c, nullptr), 97);
    EXPECT_EQ(tsrkCertID_new(nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0), 97);
    EXPECT_EQ(tsrkCertID_free(nullptr), 97);
    clearErrors();
    EXPECT_EQ(tsrkCertID_free(c), 0);
}

TEST(CertID, XmlFormDependsOnTheVersion) {
    CertID* c = makeRef(2, "S0-OCSP_CERTINFO", "5001", "CN=Issuer,O=Test");
    auto v12 = newDoc("1.2");
    auto v13 = newDoc("1.3");
    TessarkMemBuf out = {nullptr, 0};
    // Version 1.2 writes the Id attribute and a bare serial inside IssuerSerial. Version 1.3 drops
    // the Id and writes the issuer name and serial as separate elements in the xmldsig namespace.
    ASSERT_EQ(tsrkCertID_toXML(v12.get(), c, &out), 0);
    EXPECT_EQ(memText(out), std::string("<Cert Id=\"S0-OCSP_CERTINFO\"><CertDigest>") + kDigestPair +
                             "</CertDigest>\n<IssuerSerial>\n5001</IssuerSerial>\n</Cert>");
    tsrkMemBuf_free(&out);
    ASSERT_EQ(tsrkCertID_toXML(v13.get(), c, &out), 0);
    EXPECT_EQ(memText(out), std::string("<Cert><CertDigest>") + kDigestPair +
                             "</CertDigest>\n<IssuerSerial>\n"
                             "<X509IssuerName xmlns=\"http://www.w3.org/2000/09/xmldsig#\">CN=Issuer,O=Test"
                             "</X509IssuerName>\n"
                             "<X509SerialNumber xmlns=\"http://www.w3.org/2000/09/xmldsig#\">5001</X509SerialNumber>\n"
                             "</IssuerSerial>\n</Cert>");
    tsrkMemBuf_free(&out);
    clearErrors();
    // A missing output, reference or container each return 97.
    EXPECT_EQ(tsrkCertID_toXML(v13.get(), c, nullptr), 97);
    EXPECT_EQ(tsrkCertID_toXML(v13.get(), nullptr, &out), 97);
    EXPECT_EQ(tsrkCertID_toXML(nullptr, c, &out), 97);
    clearErrors();
    tsrkCertID_free(c);
}

TEST(CompleteCertificateRefs, LeaveOutTheSignersReference) {
    for (const char* ver : {"1.2", "1.3"}) {
        SCOPED_TRACE(ver);
        auto doc = newDoc(ver);
        SignatureInfo* s = nullptr;
        ASSERT_EQ(SignatureInfo_new(&s, doc.get(), nullptr), 0);
        clearErrors();
        TessarkMemBuf out = {nullptr, 0};
        // While the signature has no reference list at all, the writer fails with 38 on that
        // assertion.
        EXPECT_EQ(tsrkCompleteCertificateRefs_toXML(doc.get(), s, &out), 38);
        EXPECT_STREQ(getErrorInfo()->assertion, "((pSigInfo->pCertIDs))");
        ASSERT_EQ(tsrkCertIDList_new(&s->pCertIDs), 0);
        // One reference each of types 1, 2 and 0, in that order. The expected text is built from
        // indexes 1 and 2 only, so the type 1 reference at index 0 is the one left out.
        ASSERT_EQ(tsrkCertIDList_addCertID(s->pCertIDs, makeRef(1, "SIGNER", "1")), 0);
        ASSERT_EQ(tsrkCertIDList_addCertID(s->pCertIDs, makeRef(2, "RESP", "2")), 0);
        ASSERT_EQ(tsrkCertIDList_addCertID(s->pCertIDs, makeRef(0, "OTHER", "3")), 0);
        ASSERT_EQ(tsrkCompleteCertificateRefs_toXML(doc.get(), s, &out), 0);
        std::string expected = "<CompleteCertificateRefs>";
        bool v13 = std::string(ver) == "1.3";
        // Only version 1.3 wraps the references in a CertRefs element.
        if (v13) expected += "<CertRefs>";
        for (int i = 1; i < 3; ++i) {
            TessarkMemBuf one = {nullptr, 0};
            // Each remaining reference is written by tsrkCertID_toXML itself, so any text the
            // wrapper added between references would break the equality.
            ASSERT_EQ(tsrkCertID_toXML(doc.get(), s->pCertIDs->pCertIDs[i], &one), 0);
            expected += memText(one);
            tsrkMemBuf_free(&one);
        }
        if (v13) expected += "</CertRefs>";
        expected += "</CompleteCertificateRefs>";
        EXPECT_EQ(memText(out), expected);
        EXPECT_EQ(memText(out).find("SIGNER"), std::string::npos);
        EXPECT_NE(memText(out).find("2</"), std::string::npos);
        // The serials end as "2</" and "3</", and they must appear in list order.
        EXPECT_LT(memText(out).find("2</"), memText(out).find("3</"));
        tsrkMemBuf_free(&out);
    }
    clearErrors();
}

TEST(CertValueList, IndexesDeletionAndLookups) {
    CertValueList* raw = nullptr;
    ASSERT_EQ(tsrkCertValueList_new(&raw), 0);
    std::unique_ptr<CertValueList, ListFree> list(raw);
    CertValue *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(tsrkCertValue_new(&a, 1, "A", nullptr), 0);
    ASSERT_EQ(tsrkCertValue_new(&b, 2, "B", nullptr), 0);
    ASSERT_EQ(tsrkCertValue_new(&c, 2, "C", nullptr), 0);
    for (CertValue* x : {a, b, c}) ASSERT_EQ(tsrkCertValueList_addCertValue(raw, x), 0);
    EXPECT_EQ(tsrkCertValueList_GetCertValuesCount(raw), 3);
    EXPECT_EQ(tsrkCertValueList_GetCertValueOfType(raw, 2), b);
    for (int idx : {-1, 3}) {
        clearErrors();
        EXPECT_EQ(tsrkCertValueList_GetCertValue(raw, idx), nullptr);
        ErrorInfo* e = getErrorInfo();
        ASSERT_NE(e, nullptr);
        // Value lists report the same bounds failure with 140, where reference lists use 139.
        EXPECT_EQ(e->code, 140);
        EXPECT_STREQ(e->assertion, "(nIdx >= 0 && nIdx < pCertValueList->nCertValues)");
        EXPECT_EQ(tsrkCertValueList_DeleteCertValue(raw, idx), 140);
    }
    ASSERT_EQ(tsrkCertValueList_DeleteCertValue(raw, 0), 0);
    EXPECT_EQ(tsrkCertValueList_GetCertValue(raw, 0), b);
    EXPECT_EQ(tsrkCertValueList_GetCertValue(raw, 1), c);
    // Type 3 is absent, so the first call appends a value and the second returns it; the count
    // goes from 2 after the deletion to 3 and stays there.
    CertValue* made = tsrkCertValueList_GetOrCreateCertValueOfType(raw, 3);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(tsrkCertValueList_GetOrCreateCertValueOfType(raw, 3), made);
    EXPECT_EQ(tsrkCertValueList_GetCertValuesCount(raw), 3);
    clearErrors();
    EXPECT_EQ(tsrkCertValueList_GetCertValuesCount(nullptr), -1);
    EXPECT_STREQ(getErrorInfo()->assertion, "pCertValueList");
    EXPECT_EQ(tsrkCertValueList_addCertValue(raw, nullptr), 97);
    EXPECT_EQ(tsrkCertValue_GetCert(nullptr), nullptr);
    // Setting a null certificate is refused with 97, while the getter on a null value just returns
    // null.
    EXPECT_EQ(tsrkCertValue_SetCert(b, nullptr), 97);
    clearErrors();
}

TEST(CertValue, HoldsItsCertificateAndWritesItsDer) {
    TSRK_REQUIRE_TEST_PKI();
    // release() hands the certificate to the value; the test never frees cert itself.
    X509* cert = tsrktest::pkiCert("signer2048.pem").release();
    CertValue* v = nullptr;
    ASSERT_EQ(tsrkCertValue_new(&v, 2, "S0-RESPONDER_CERT", cert), 0);
    ASSERT_EQ(tsrkCertValue_SetCert(v, cert), 0);  // the same object: kept
    EXPECT_EQ(tsrkCertValue_GetCert(v), cert);
    TessarkMemBuf out = {nullptr, 0};
    ASSERT_EQ(tsrkCertValue_toXML(v, &out), 0);
    std::string xml = memText(out);
    const std::string head = "<EncapsulatedX509Certificate Id=\"S0-RESPONDER_CERT\">\n";
    const std::string tail = "</EncapsulatedX509Certificate>";
    // Only the head and tail are compared exactly; the opening tag carries the Id and then a
    // newline before the Base64 body.
    ASSERT_EQ(xml.compare(0, head.size(), head), 0);
    ASSERT_GE(xml.size(), head.size() + tail.size());
    EXPECT_EQ(xml.substr(xml.size() - tail.size()), tail);
    // The body decodes to the certificate's DER.
    std::string body = xml.substr(head.size(), xml.size() - head.size() - tail.size());
    TessarkMemBuf der = {nullptr, 0};
    ASSERT_EQ(tsrkDecodeBase64Data(body.data(), static_cast<long>(body.size()), &der), 0);
    EXPECT_EQ(memText(der), tsrktest::pkiFile("signer2048.der"));
    tsrkMemBuf_free(&der);
    tsrkMemBuf_free(&out);

    // Another certificate replaces (and frees) the first.
    ASSERT_EQ(tsrkCertValue_SetCert(v, tsrktest::pkiCert("ocsp.pem").release()), 0);
    ASSERT_EQ(tsrkCertValue_SetId(v, "X"), 0);
    EXPECT_STREQ(tsrkCertValue_GetId(v), "X");
    CertValue* empty = nullptr;
    ASSERT_EQ(tsrkCertValue_new(&empty, 0, nullptr, nullptr), 0);
    ASSERT_EQ(tsrkCertValue_toXML(empty, &out), 0);
    // A value with no id and no certificate still writes the element, with no Id attribute and
    // only a newline inside.
    EXPECT_EQ(memText(out), "<EncapsulatedX509Certificate>\n</EncapsulatedX509Certificate>");
    tsrkMemBuf_free(&out);
    tsrkCertValue_free(empty);
    EXPECT_EQ(tsrkCertValue_free(v), 0);
}

TEST(CompleteRevocationRefs, WritesTheConfirmationsIdentifierAndDigest) {
    auto doc = newDoc("1.3");
    SignatureInfo* s = nullptr;
    ASSERT_EQ(SignatureInfo_new(&s, doc.get(), nullptr), 0);
    TessarkMemBuf out = {nullptr, 0};
    clearErrors();
    // Without notary info the writer fails with 38 on that assertion.
    EXPECT_EQ(tsrkCompleteRevocationRefs_toXML(doc.get(), s, &out), 38);
    EXPECT_STREQ(getErrorInfo()->assertion, "((pSigInfo->pNotary))");
    NotaryInfo* n = nullptr;
    ASSERT_EQ(NotaryInfo_new(&n, doc.get(), s), 0);
    const std::string der = "not really DER, but digested all the same";
    // Any bytes serve as the OCSP response, since only their digest appears in the output.
    ASSERT_EQ(tsrkNotInfo_SetOCSPResponse(n, der.data(), static_cast<long>(der.size())), 0);
    ASSERT_EQ(setString(&n->timeProduced, "2026-01-02T03:04:05Z", -1), 0);
    const std::string dig = tsrktest::sha1Of(der);
    ASSERT_EQ(dig.size(), 20u);
    char b64dig[40] = {0};
    int bl = sizeof b64dig;
    // b64dig receives the Base64 form of the 20-byte digest, and bl starts as the array's size of
    // 40. Twenty bytes encode to 28 characters, so the zeroed array stays terminated.
    encode(reinterpret_cast<const unsigned char*>(dig.data()), 20, reinterpret_cast<unsigned char*>(b64dig), &bl);

    // The type 1 row writes the responder id as text. The type 2 row writes the 60 bytes as
    // Base64, 80 characters, and only its length and the absence of a line break are checked.
    struct Row {
        int type;
        std::string id;
        std::string expected;
    } rows[] = {{1, "CN=Responder,O=Test", "CN=Responder,O=Test"},
                {2, std::string(60, '\x01'), std::string(80, 'A')}};
    for (const auto& r : rows) {
        // The id type is set on the notary before each write, and it decides how the responder id
        // is written.
        n->nRespIdType = r.type;
        ASSERT_EQ(tsrkNotInfo_SetResponderId(n, r.id.data(), static_cast<long>(r.id.size())), 0);
        ASSERT_EQ(tsrkCompleteRevocationRefs_toXML(doc.get(), s, &out), 0);
        std::string got = memText(out);
        tsrkMemBuf_free(&out);
        if (r.type == 2) {
            // One line: 60 bytes give 80 Base64 characters without a break.
            size_t a = got.find("<ResponderID>") + 13;
            std::string rid = got.substr(a, got.find("</ResponderID>") - a);
            EXPECT_EQ(rid.size(), 80u);
            EXPECT_EQ(rid.find('\n'), std::string::npos);
            continue;
        }
        // The URI points at the notary N0. Here the DigestMethod has an explicit end tag, unlike
        // the self-closed form that CertID writes.
        EXPECT_EQ(got,
                  "<CompleteRevocationRefs>\n<OCSPRefs>\n<OCSPRef>\n<OCSPIdentifier URI=\"#N0\"><ResponderID>" +
                      r.expected +
                      "</ResponderID>\n<ProducedAt>2026-01-02T03:04:05Z</ProducedAt>\n</OCSPIdentifier>\n"
                      "<DigestAlgAndValue>\n<DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\">"
                      "</DigestMethod>\n<DigestValue>" +
                      std::string(b64dig) +
                      "</DigestValue>\n</DigestAlgAndValue></OCSPRef>\n</OCSPRefs>\n</CompleteRevocationRefs>\n");
    }
    n->nRespIdType = 5;
    clearErrors();
    // An id type the writer does not handle, 5 here, fails the write with 29.
    EXPECT_EQ(tsrkCompleteRevocationRefs_toXML(doc.get(), s, &out), 29);
    tsrkMemBuf_free(&out);
    clearErrors();
}

}  // namespace
