// Signatures: identifiers, ownership, production place, roles, digests,
// signature values, data file references and the signer's certificate.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestModel.h"
#include "TestPki.h"
#include "TestSupport.h"

namespace {

using tsrktest::addSig;
using tsrktest::DocPtr;
using tsrktest::memText;
using tsrktest::newDoc;

using tsrktest::drainErrors;

std::vector<std::string> sigIds(const SignedDoc* doc) {
    std::vector<std::string> out;
    for (int i = 0; i < doc->nSignatures; ++i) out.push_back(doc->pSignatures[i]->szId);
    return out;
}

// New signatures without an explicit identifier are numbered from one past the largest number in
// use, not from the count. After S0, S1 and an explicit S9, the next one becomes S10,
// getNextSignatureId reports 11 and the count is 4.
TEST(Signature, AutomaticIdentifiersFollowTheLargestNumber) {
    auto doc = newDoc();
    SignatureInfo* s0 = addSig(doc.get());
    addSig(doc.get());
    EXPECT_EQ(sigIds(doc.get()), (std::vector<std::string>{"S0", "S1"}));
    // A fresh signature already carries a non-empty time stamp. It has no signature value,
    // certificate references or notary record yet.
    ASSERT_NE(s0->szTimeStamp, nullptr);
    EXPECT_GT(std::strlen(s0->szTimeStamp), 0u);
    EXPECT_EQ(s0->pSigValue, nullptr);
    EXPECT_EQ(s0->pCertIDs, nullptr);
    EXPECT_EQ(s0->pNotary, nullptr);
    addSig(doc.get(), "S9");
    addSig(doc.get());
    EXPECT_EQ(sigIds(doc.get()).back(), "S10");
    EXPECT_EQ(getNextSignatureId(doc.get()), 11);
    EXPECT_EQ(getCountOfSignatures(doc.get()), 4);
}

// Deleting by identifier removes one entry and closes the gap. The remaining signatures keep their
// relative order and their identifiers are not renumbered.
TEST(Signature, DeleteKeepsOrderAndEmptiesTheArray) {
    auto doc = newDoc();
    for (int i = 0; i < 3; ++i) addSig(doc.get());
    clearErrors();
    // An identifier that is not present gives 47. It also leaves exactly that one code in the
    // error list, which drainErrors empties.
    EXPECT_EQ(SignatureInfo_delete(doc.get(), "S7"), 47);
    EXPECT_EQ(drainErrors(), std::vector<int>{47});
    // A null container gives 97, the code that the null-argument cases in these tests get.
    EXPECT_EQ(SignatureInfo_delete(nullptr, "S0"), 97);
    ASSERT_EQ(SignatureInfo_delete(doc.get(), "S1"), 0);
    EXPECT_EQ(sigIds(doc.get()), (std::vector<std::string>{"S0", "S2"}));
    ASSERT_EQ(SignatureInfo_delete(doc.get(), "S2"), 0);
    ASSERT_EQ(SignatureInfo_delete(doc.get(), "S0"), 0);
    // Removing the last signature leaves the count at zero and the array pointer null, so code
    // that tests pSignatures for null sees an empty container.
    EXPECT_EQ(doc->nSignatures, 0);
    EXPECT_EQ(doc->pSignatures, nullptr);
    clearErrors();
}

TEST(Signature, LookupsReportRangeErrors) {
    auto doc = newDoc();
    clearErrors();
    // On an empty container the last-signature lookup fails with code 38. The recorded assertion
    // text shows that it checks both the array and the slot.
    EXPECT_EQ(tsrkGetLastSignature(doc.get()), nullptr);
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 38);
    EXPECT_STREQ(e->assertion, "(pSigDoc->pSignatures && pSigDoc->pSignatures[nIdx])");
    SignatureInfo* s0 = addSig(doc.get());
    SignatureInfo* s1 = addSig(doc.get());
    EXPECT_EQ(getSignature(doc.get(), 1), s1);
    EXPECT_EQ(tsrkGetLastSignature(doc.get()), s1);
    EXPECT_EQ(getSignatureWithId(doc.get(), "S0"), s0);
    clearErrors();
    // A lookup by an unknown identifier returns null and records no error, unlike the index
    // lookups below.
    EXPECT_EQ(getSignatureWithId(doc.get(), "S5"), nullptr);
    EXPECT_EQ(getLastError(), 0);
    // A negative index and one equal to the count (2 here) are both out of range. Each records 47
    // with the same assertion text.
    for (int idx : {-1, 2}) {
        clearErrors();
        EXPECT_EQ(getSignature(doc.get(), idx), nullptr);
        e = getErrorInfo();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, 47);
        EXPECT_STREQ(e->assertion, "nIdx < pSigDoc->nSignatures");
    }
    clearErrors();
    // The count and next-identifier queries signal a null container with -1 instead of an error
    // code.
    EXPECT_EQ(getCountOfSignatures(nullptr), -1);
    EXPECT_EQ(getNextSignatureId(nullptr), -1);
    SignatureInfo* made = nullptr;
    EXPECT_EQ(SignatureInfo_new(&made, nullptr, nullptr), 97);
    // The copy shares the original's signature array but claims zero entries, and
    // SignatureInfo_new rejects that mismatch with 48. Only the copy's count is changed, so the
    // real container still holds 2.
    SignedDoc broken = *doc;
    broken.nSignatures = 0;
    EXPECT_EQ(SignatureInfo_new(&made, &broken, nullptr), 48);
    EXPECT_EQ(doc->nSignatures, 2);
    clearErrors();
}

// The XML references &amp;, &lt;, &gt; and &#xA; are turned into their characters before storing.
// A null argument leaves that field as it was, here unset.
TEST(Signature, ProductionPlaceTurnsXmlEscapesBack) {
    auto doc = newDoc();
    SignatureInfo* s = addSig(doc.get());
    ASSERT_EQ(setSignatureProductionPlace(s, "A&amp;B", "St&lt;x&gt;", nullptr, "E&#xA;E"), 0);
    EXPECT_STREQ(s->sigProdPlace.szCity, "A&B");
    EXPECT_STREQ(s->sigProdPlace.szStateOrProvince, "St<x>");
    EXPECT_EQ(s->sigProdPlace.szPostalCode, nullptr);
    EXPECT_STREQ(s->sigProdPlace.szCountryName, "E\nE");
    // A lone ampersand and unknown references stay as they are; NULL leaves
    // the field alone.
    ASSERT_EQ(setSignatureProductionPlace(s, "A&B", nullptr, "1&quot;2", nullptr), 0);
    EXPECT_STREQ(s->sigProdPlace.szCity, "A&B");
    EXPECT_STREQ(s->sigProdPlace.szStateOrProvince, "St<x>");
    EXPECT_STREQ(s->sigProdPlace.szPostalCode, "1&quot;2");
    clearErrors();
    // A null signature gives 97 and nothing is stored.
    EXPECT_EQ(setSignatureProductionPlace(nullptr, "x", nullptr, nullptr, nullptr), 97);
    clearErrors();
}

// The second argument picks one of two role lists: kind 0 turns XML references back and kind 1
// keeps the text verbatim. An rLen of -1 takes the whole text and a shorter rLen cuts it. The last
// flag stores the text Base64-encoded.
TEST(Signature, RolesAreStoredByKindAndEncoding) {
    auto doc = newDoc();
    SignatureInfo* s = addSig(doc.get());
    ASSERT_EQ(addSignerRole(s, 0, "R&amp;D", -1, 0), 0);
    ASSERT_EQ(addSignerRole(s, 1, "R&amp;D", -1, 0), 0);
    ASSERT_EQ(addSignerRole(s, 1, "Manager", 3, 0), 0);
    // rLen beyond the text never reads past its end.
    ASSERT_EQ(addSignerRole(s, 1, "Boss", 400, 0), 0);
    ASSERT_EQ(addSignerRole(s, 0, "hello", 5, 1), 0);
    std::string longRole(100, 'x');
    ASSERT_EQ(addSignerRole(s, 1, longRole.c_str(), 100, 1), 0);
    EXPECT_EQ(getCountOfSignerRoles(s, 0), 2);
    EXPECT_EQ(getCountOfSignerRoles(s, 1), 4);
    EXPECT_STREQ(getSignerRole(s, 0, 0), "R&D");
    EXPECT_STREQ(getSignerRole(s, 1, 0), "R&amp;D");
    // An rLen of 3 applied to "Manager" keeps "Man".
    EXPECT_STREQ(getSignerRole(s, 1, 1), "Man");
    EXPECT_STREQ(getSignerRole(s, 1, 2), "Boss");
    // "hello" stored with the encoding flag comes back in its Base64 form.
    EXPECT_STREQ(getSignerRole(s, 0, 1), "aGVsbG8=");
    const char* enc = getSignerRole(s, 1, 3);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(std::strchr(enc, '\n'), nullptr);  // one line
    // 100 bytes make 34 Base64 groups of 4, that is 136 characters. They are written as one line
    // without any break.
    EXPECT_EQ(std::strlen(enc), 136u);
    clearErrors();
    EXPECT_EQ(getSignerRole(s, 0, 2), nullptr);
    // Index 2 on a list of two roles fails, and the assertion names the kind 0 count.
    EXPECT_STREQ(getErrorInfo()->assertion, "nIdx < pSigInfo->signerRole.nClaimedRoles");
    // A negative index fails as well, with code 49 as the last recorded error.
    EXPECT_EQ(getSignerRole(s, 1, -1), nullptr);
    EXPECT_EQ(getLastError(), 49);
    // A null signature gives -1 from the count and 97 from addSignerRole.
    EXPECT_EQ(getCountOfSignerRoles(nullptr, 0), -1);
    EXPECT_EQ(addSignerRole(nullptr, 0, "x", -1, 0), 97);
    clearErrors();
}

// None of the three digest records of a signature exists until its setter is first called. Until
// then the getters return null and record 38.
TEST(Signature, DigestsAreCreatedOnFirstUse) {
    auto doc = newDoc();
    SignatureInfo* s = addSig(doc.get());
    clearErrors();
    EXPECT_EQ(tsrkSigInfo_GetSigPropDigest(s), nullptr);
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 38);
    EXPECT_STREQ(e->assertion, "(pDigestValue)");
    const unsigned char d1[20] = {1};
    const unsigned char d2[20] = {2};
    ASSERT_EQ(tsrkSigInfo_SetSigPropDigest(s, d1, 20), 0);
    ASSERT_EQ(tsrkSigInfo_SetSigPropRealDigest(s, d2, 20), 0);
    // The length is stored as given, so a 10-byte value is accepted even though the method
    // recorded is SHA-1.
    ASSERT_EQ(tsrkSigInfo_SetSigInfoRealDigest(s, d2, 10), 0);
    EXPECT_STREQ(s->pSigPropDigest->szDigestMethod, DIGEST_METHOD_SHA1);
    EXPECT_EQ(tsrkSigInfo_GetSigPropDigest(s)->nLen, 20);
    EXPECT_EQ(static_cast<unsigned char*>(tsrkSigInfo_GetSigPropRealDigest(s)->pMem)[0], 2);
    EXPECT_EQ(tsrkSigInfo_GetSigInfoRealDigest(s)->nLen, 10);
    DigestValue* before = s->pSigPropDigest;
    // A second set reuses the existing record and overwrites its bytes, so pointers taken earlier
    // stay valid.
    ASSERT_EQ(tsrkSigInfo_SetSigPropDigest(s, d2, 20), 0);
    EXPECT_EQ(s->pSigPropDigest, before);  // the record stays, its value changes
    clearErrors();
    // A null value or a null signature gives 97. The getter given a null signature returns null.
    EXPECT_EQ(tsrkSigInfo_SetSigPropDigest(s, nullptr, 20), 97);
    EXPECT_EQ(tsrkSigInfo_SetSigPropDigest(nullptr, d1, 20), 97);
    EXPECT_EQ(tsrkSigInfo_GetSigInfoRealDigest(nullptr), nullptr);
    clearErrors();
}

// The value is held as a byte array of whatever length is given. RSA sizes of 1024 to 4096 bits
// (128 to 512 bytes) must each round-trip byte for byte.
TEST(Signature, SignatureValueOfAnyRsaSize) {
    auto doc = newDoc();
    SignatureInfo* s = addSig(doc.get());
    clearErrors();
    // With no value set, the plain getter returns null without an error, while the _Value getter
    // records the assertion "(pSignatureValue)".
    EXPECT_EQ(tsrkSigInfo_GetSignatureValue(s), nullptr);
    EXPECT_EQ(getLastError(), 0);
    EXPECT_EQ(tsrkSigInfo_GetSignatureValue_Value(s), nullptr);
    EXPECT_STREQ(getErrorInfo()->assertion, "(pSignatureValue)");
    for (int len : {128, 256, 384, 512}) {
        std::vector<unsigned char> v(static_cast<size_t>(len));
        // The pattern i * 7 + len, cut to a byte, differs for each length. A buffer left over from
        // the previous round would therefore fail the memcmp.
        for (int i = 0; i < len; ++i) v[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + len);
        ASSERT_EQ(tsrkSigInfo_SetSignatureValue(s, v.data(), len), 0);
        ASSERT_NE(tsrkSigInfo_GetSignatureValue(s), nullptr);
        // The value's Id is the signature's identifier followed by "-SIG".
        EXPECT_STREQ(tsrkSignatureValue_GetId(s->pSigValue), "S0-SIG");
        TessarkMemBuf* b = tsrkSigInfo_GetSignatureValue_Value(s);
        ASSERT_EQ(b->nLen, len);
        EXPECT_EQ(std::memcmp(b->pMem, v.data(), static_cast<size_t>(len)), 0);
    }
    // The type is set once and survives later value changes, because the setter keeps the record
    // and only replaces its bytes.
    ASSERT_EQ(tsrkSignatureValue_SetType(s->pSigValue, "RSA"), 0);
    SignatureValue* kept = s->pSigValue;
    const unsigned char one[1] = {1};
    ASSERT_EQ(tsrkSigInfo_SetSignatureValue(s, one, 1), 0);
    EXPECT_EQ(s->pSigValue, kept);
    EXPECT_STREQ(tsrkSignatureValue_GetType(kept), "RSA");
    clearErrors();
}

// toXML is checked to the byte: an opening tag with the Id, the Base64 text in lines of 64
// characters each ended by a newline, then the closing tag.
TEST(SignatureValue, XmlFormIsByteExact) {
    TessarkMemBuf out = {nullptr, 0};
    // A null value still yields the element, with no Id attribute and no content lines.
    ASSERT_EQ(tsrkSignatureValue_toXML(nullptr, &out), 0);
    EXPECT_EQ(memText(out), "<SignatureValue>\n</SignatureValue>\n");
    tsrkMemBuf_free(&out);

    std::vector<unsigned char> v(128, 0xFF);
    SignatureValue* sv = nullptr;
    ASSERT_EQ(tsrkSignatureValue_new(&sv, "S0-SIG", "RSA", v.data(), 128), 0);
    ASSERT_EQ(tsrkSignatureValue_toXML(sv, &out), 0);
    std::string l64(64, '/');
    // 128 bytes of 0xFF give 42 full groups "////", which is 168 slashes. The last two bytes give
    // "//8=". The 172 characters therefore split 64 + 64 + 44.
    std::string last = std::string(42, '/') + "8=";
    EXPECT_EQ(memText(out), "<SignatureValue Id=\"S0-SIG\">\n" + l64 + "\n" + l64 + "\n" + last + "\n</SignatureValue>\n");
    tsrkMemBuf_free(&out);

    // A 4096-bit value: 512 bytes, 683 Base64 characters on 11 lines.
    std::vector<unsigned char> big(512, 0);
    // Replacing the bytes keeps the Id "S0-SIG" for the output below.
    ASSERT_EQ(tsrkSignatureValue_SetSignatureValue(sv, big.data(), 512), 0);
    ASSERT_EQ(tsrkSignatureValue_toXML(sv, &out), 0);
    std::string t = memText(out);
    // 512 bytes are 170 full groups plus one two-byte group, so 171 × 4 = 684 characters including
    // one padding sign. At 64 per line that is 10 full lines and one of 44, so 11 lines sit
    // between the two tag lines.
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1 + 11 + 1);
    EXPECT_EQ(t.size(), std::strlen("<SignatureValue Id=\"S0-SIG\">\n") + 684 + 11 + std::strlen("</SignatureValue>\n"));
    tsrkMemBuf_free(&out);
    clearErrors();
    // A missing output buffer, a null out-pointer, a null identifier and a null value each give
    // 97. GetId of null returns null.
    EXPECT_EQ(tsrkSignatureValue_toXML(sv, nullptr), 97);
    EXPECT_EQ(tsrkSignatureValue_new(nullptr, nullptr, nullptr, nullptr, 0), 97);
    EXPECT_EQ(tsrkSignatureValue_GetId(nullptr), nullptr);
    EXPECT_EQ(tsrkSignatureValue_SetId(sv, nullptr), 97);
    EXPECT_EQ(tsrkSignatureValue_free(nullptr), 97);
    clearErrors();
    // sv came from tsrkSignatureValue_new and belongs to no signature, so the test releases it
    // itself.
    tsrkSignatureValue_free(sv);
}

// Document references hold binary digests with explicit lengths, so zero bytes inside them are
// kept. They are appended to the signature in call order.
TEST(DocInfo, ReferencesKeepOrderAndBinaryDigests) {
    auto doc = newDoc();
    SignatureInfo* s = addSig(doc.get());
    // The zero bytes at the start and at index 3 check that the digest is copied by length, not as
    // a C string.
    const unsigned char dig[20] = {0, 1, 2, 0, 4};
    const unsigned char mime[20] = {9, 0, 9};
    const unsigned char zeroMime[20] = {0, 5};
    DocInfo *a = nullptr, *b = nullptr;
    ASSERT_EQ(addDocInfo(&a, s, "D0", "sha1", dig, 20, mime, 20), 0);
    // D1 has no digest at all and a MIME digest whose first byte is 0.
    ASSERT_EQ(addDocInfo(&b, s, "D1", nullptr, nullptr, 0, zeroMime, 20), 0);
    EXPECT_EQ(getCountOfDocInfos(s), 2);
    EXPECT_EQ(a->nDigestLen, 20);
    EXPECT_EQ(std::memcmp(a->szDigest, dig, 20), 0);
    EXPECT_EQ(a->nMimeDigestLen, 20);
    EXPECT_EQ(b->szMimeDigest, nullptr);  // a MIME digest starting with 0 is not stored
    EXPECT_EQ(b->nMimeDigestLen, 0);
    EXPECT_EQ(getDocInfo(s, 1), b);
    EXPECT_EQ(tsrkGetLastDocInfo(s), b);
    EXPECT_EQ(getDocInfoWithId(s, "D1"), b);
    // A null identifier matches the first reference instead of failing.
    EXPECT_EQ(getDocInfoWithId(s, nullptr), a);
    EXPECT_EQ(getDocInfoWithId(s, "D9"), nullptr);
    // A later set replaces the bytes, the length (here 5) and the digest type string.
    ASSERT_EQ(setDocInfoDigest(b, dig, 5, "sha1"), 0);
    EXPECT_EQ(b->nDigestLen, 5);
    EXPECT_STREQ(b->szDigestType, "sha1");
    ASSERT_EQ(setDocInfoMimeDigest(b, mime, 3), 0);
    EXPECT_EQ(b->nMimeDigestLen, 3);
    clearErrors();
    // An index equal to the count is out of range and records 51.
    EXPECT_EQ(getDocInfo(s, 2), nullptr);
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 51);
    EXPECT_STREQ(e->assertion, "idx < pSigInfo->nDocs");
    EXPECT_EQ(getDocInfo(s, -1), nullptr);
    EXPECT_EQ(getCountOfDocInfos(nullptr), -1);
    // A null reference makes setDocInfoDigest return 38, not the 97 that the other null arguments
    // give.
    EXPECT_EQ(setDocInfoDigest(nullptr, dig, 1, nullptr), 38);
    EXPECT_EQ(addDocInfo(&a, nullptr, "D0", nullptr, nullptr, 0, nullptr, 0), 97);
    SignatureInfo* empty = addSig(doc.get());
    clearErrors();
    EXPECT_EQ(tsrkGetLastDocInfo(empty), nullptr);
    EXPECT_STREQ(getErrorInfo()->assertion, "(pSigInfo->pDocs)");
    // A non-null array with a zero count makes addDocInfo fail with 50. The pointer is put back to
    // null so that freeing the container never touches the local array.
    DocInfo* stray[1] = {nullptr};
    empty->pDocs = stray;
    EXPECT_EQ(addDocInfo(&a, empty, "D0", nullptr, nullptr, 0, nullptr, 0), 50);
    empty->pDocs = nullptr;
    clearErrors();
}

// ---------------------------------------------------------------- certificates

class SignatureCert : public ::testing::Test {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        doc_ = newDoc();
        // Each test starts with one signature, S0, and the identifiers of its certificate records
        // are built from that name.
        sig_ = addSig(doc_.get());
    }
    DocPtr doc_;
    SignatureInfo* sig_ = nullptr;
};

TEST_F(SignatureCert, AddCertRecordsValueAndReferenceAndTakesTheCertificate) {
    // release() hands both certificates over, because tsrkSigInfo_addCert keeps the pointer it is
    // given and the container frees it later.
    X509* signer = tsrktest::pkiCert("signer2048.pem").release();
    X509* responder = tsrktest::pkiCert("ocsp.pem").release();
    ASSERT_EQ(tsrkSigInfo_addCert(sig_, signer, CERT_TYPE_SIGNER), 0);
    ASSERT_EQ(tsrkSigInfo_addCert(sig_, responder, CERT_TYPE_RESPONDER), 0);
    EXPECT_EQ(tsrkSigInfo_GetSignersCert(sig_), signer);
    EXPECT_EQ(tsrkSigInfo_GetOCSPRespondersCert(sig_), responder);
    // Values of type 1 and type 2 get the signature identifier plus "-SIGNER_CERT" and
    // "-RESPONDER_CERT".
    EXPECT_STREQ(tsrkSigInfo_GetCertValueOfType(sig_, 1)->szId, "S0-SIGNER_CERT");
    EXPECT_STREQ(tsrkSigInfo_GetCertValueOfType(sig_, 2)->szId, "S0-RESPONDER_CERT");
    // Adding the signer's certificate also creates its reference record, filled with the issuer
    // serial and issuer name read from the certificate and its SHA-1 digest.
    CertID* ref = tsrkSigInfo_GetCertIDOfType(sig_, CERT_TYPE_SIGNER);
    ASSERT_NE(ref, nullptr);
    EXPECT_STREQ(ref->szId, "S0-CERTINFO");
    EXPECT_STREQ(tsrkSigInfo_GetSignersCert_IssuerSerial(sig_), "2048");
    const char* issuer = tsrkSigInfo_GetSignersCert_IssuerName(sig_);
    ASSERT_NE(issuer, nullptr);
    EXPECT_NE(std::string(issuer).find("Tessark Test Intermediate CA"), std::string::npos);
    TessarkMemBuf* dig = tsrkSigInfo_GetSignersCert_DigestValue(sig_);
    ASSERT_NE(dig, nullptr);
    // The stored digest must equal a SHA-1 of the certificate computed independently by the test
    // helper.
    auto expected = tsrktest::certSha1Of(signer);
    ASSERT_EQ(dig->nLen, 20);
    EXPECT_EQ(std::memcmp(dig->pMem, expected.data(), 20), 0);
    EXPECT_STREQ(ref->pDigestValue->szDigestMethod, DIGEST_METHOD_SHA1);
    // The responder's certificate gets a reference record of its own, named "-OCSP_CERTINFO", with
    // that certificate's issuer serial.
    CertID* rref = tsrkSigInfo_GetCertIDOfType(sig_, CERT_TYPE_RESPONDER);
    ASSERT_NE(rref, nullptr);
    EXPECT_STREQ(rref->szId, "S0-OCSP_CERTINFO");
    EXPECT_STREQ(rref->szIssuerSerial, "5001");
    // The last value is the one most recently added, here the responder's.
    EXPECT_EQ(tsrkSigInfo_GetLastCertValue(sig_)->pCert, responder);
    // The container frees both certificates with the signature.
}

// Adding a certificate of type TSA fails with 98 before anything is stored. Neither list is
// created, and the certificate stays owned by the test's smart pointer.
TEST_F(SignatureCert, AddCertOfAnUnknownTypeTakesNothing) {
    auto tsa = tsrktest::pkiCert("signer1024.pem");
    clearErrors();
    EXPECT_EQ(tsrkSigInfo_addCert(sig_, tsa.get(), CERT_TYPE_TSA), 98);
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->assertion, "(pCertID)");
    EXPECT_EQ(sig_->pCertIDs, nullptr);
    EXPECT_EQ(sig_->pCertValues, nullptr);
    // A null certificate or a null signature gives 97.
    EXPECT_EQ(tsrkSigInfo_addCert(sig_, nullptr, 1), 97);
    EXPECT_EQ(tsrkSigInfo_addCert(nullptr, tsa.get(), 1), 97);
    clearErrors();
    // tsa is still ours and is freed here exactly once.
}

// The signer has a single certificate value. Setting the pointer it already holds keeps it, while
// setting a different one frees the held certificate and stores the new one.
TEST_F(SignatureCert, ReplacingTheSignersCertificateFreesOnlyADifferentOne) {
    X509* first = tsrktest::pkiCert("signer1024.pem").release();
    X509* second = tsrktest::pkiCert("signer4096.pem").release();
    ASSERT_EQ(tsrkSigInfo_SetSignersCert(sig_, first), 0);
    ASSERT_EQ(tsrkSigInfo_SetSignersCert(sig_, first), 0);  // the same object: not freed
    EXPECT_EQ(tsrkSigInfo_GetSignersCert(sig_), first);
    ASSERT_EQ(tsrkSigInfo_SetSignersCert(sig_, second), 0);  // first is freed here
    EXPECT_EQ(tsrkSigInfo_GetSignersCert(sig_), second);
    // After the replacement there is still only one value record, not two.
    EXPECT_EQ(sig_->pCertValues->nCertValues, 1);
    // No responder certificate was ever set, so none is found.
    EXPECT_EQ(tsrkSigInfo_GetOCSPRespondersCert(sig_), nullptr);
    clearErrors();
    EXPECT_EQ(tsrkSigInfo_SetSignersCert(sig_, nullptr), 97);
    EXPECT_EQ(tsrkSigInfo_SetOCSPRespondersCert(nullptr, second), 97);
    clearErrors();
}

// The signer's reference record is created by whichever of the serial, name or digest setters runs
// first. Before that the getters return null and record "(pCertID)".
TEST(Signature, SignerReferenceFieldsAreCreatedOnDemand) {
    auto doc = newDoc();
    SignatureInfo* s = addSig(doc.get());
    clearErrors();
    EXPECT_EQ(tsrkSigInfo_GetSignersCert_IssuerSerial(s), nullptr);
    EXPECT_STREQ(getErrorInfo()->assertion, "(pCertID)");
    EXPECT_EQ(tsrkSigInfo_GetSignersCert(s), nullptr);
    ASSERT_EQ(tsrkSigInfo_SetSignersCert_IssuerSerial(s, "42"), 0);
    ASSERT_EQ(tsrkSigInfo_SetSignersCert_IssuerName(s, "CN=X"), 0);
    const unsigned char d[20] = {5};
    ASSERT_EQ(tsrkSigInfo_SetSignersCert_DigestValue(s, d, 20), 0);
    ASSERT_NE(s->pCertIDs, nullptr);
    // All three setters fill the same record, so the list holds one entry.
    EXPECT_EQ(s->pCertIDs->nCertIDs, 1);
    EXPECT_STREQ(tsrkSigInfo_GetSignersCert_IssuerSerial(s), "42");
    EXPECT_STREQ(tsrkSigInfo_GetSignersCert_IssuerName(s), "CN=X");
    EXPECT_EQ(tsrkSigInfo_GetSignersCert_DigestValue(s)->nLen, 20);
    // The first call creates a value of the requested type at the end of the list. Later calls
    // return that same record.
    CertValue* v = tsrkSigInfo_GetOrCreateCertValueOfType(s, CERT_TYPE_TSA);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(tsrkSigInfo_GetOrCreateCertValueOfType(s, CERT_TYPE_TSA), v);
    EXPECT_EQ(tsrkSigInfo_GetLastCertValue(s), v);
    clearErrors();
    EXPECT_EQ(tsrkSigInfo_SetSignersCert_IssuerSerial(s, nullptr), 97);
    // A null signature returns null and records 38.
    EXPECT_EQ(tsrkSigInfo_GetCertIDOfType(nullptr, 1), nullptr);
    EXPECT_EQ(getLastError(), 38);
    clearErrors();
}

// ---------------------------------------------------------------- ownership

TEST(Ownership, FreeingTheContainerReleasesTheWholeTree) {
    // Run under LeakSanitizer: everything below must be released by
    // SignedDoc_free, and nothing twice.
    TSRK_REQUIRE_TEST_PKI();
    SignedDoc* doc = nullptr;
    // The container is built directly instead of through newDoc, so the SignedDoc_free at the end
    // is the only release of the tree.
    ASSERT_EQ(SignedDoc_new(&doc, "TESSARK-XML", "1.3"), 0);
    for (int i = 0; i < 3; ++i) {
        DataFile* df = nullptr;
        const unsigned char dig[20] = {1};
        ASSERT_EQ(DataFile_new(&df, doc, nullptr, "f.txt", CONTENT_EMBEDDED_BASE64, "text/plain", 4, dig, 20, "sha1",
                               nullptr),
                  0);
        ASSERT_EQ(addDataFileAttribute(df, "k", "v"), 0);
        // Four bytes of content are appended to each data file, so the buffers of the data files
        // are part of what must be released.
        tsrkAppendDataFileData(df, 100, "QUJD", 4);
    }
    for (int i = 0; i < 3; ++i) {
        SignatureInfo* s = addSig(doc);
        DocInfo* di = nullptr;
        const unsigned char d[20] = {3};
        ASSERT_EQ(addDocInfo(&di, s, "D0", "sha1", d, 20, d, 20), 0);
        ASSERT_EQ(setSignatureProductionPlace(s, "a", "b", "c", "d"), 0);
        ASSERT_EQ(addSignerRole(s, 0, "r", -1, 0), 0);
        ASSERT_EQ(addSignerRole(s, 1, "c", -1, 0), 0);
        ASSERT_EQ(tsrkSigInfo_SetSigPropDigest(s, d, 20), 0);
        ASSERT_EQ(tsrkSigInfo_SetSigPropRealDigest(s, d, 20), 0);
        ASSERT_EQ(tsrkSigInfo_SetSigInfoRealDigest(s, d, 20), 0);
        ASSERT_EQ(tsrkSigInfo_SetSignatureValue(s, d, 20), 0);
        // A length of -1 stores the whole string as the signature's original content.
        ASSERT_EQ(tsrkMemAssignData(&s->mbufOrigContent, "<Signature/>", -1), 0);
        ASSERT_EQ(tsrkSigInfo_addCert(s, tsrktest::pkiCert("signer2048.pem").release(), CERT_TYPE_SIGNER), 0);
        ASSERT_EQ(tsrkSigInfo_addCert(s, tsrktest::pkiCert("ocsp.pem").release(), CERT_TYPE_RESPONDER), 0);
        NotaryInfo* n = nullptr;
        // Each signature gets a notary record carrying a response, a responder identifier and a
        // digest, all of which are released with the tree.
        ASSERT_EQ(NotaryInfo_new(&n, doc, s), 0);
        ASSERT_EQ(tsrkNotInfo_SetOCSPResponse(n, "der", 3), 0);
        ASSERT_EQ(tsrkNotInfo_SetResponderId(n, "CN=R", -1), 0);
        ASSERT_EQ(tsrkNotInfo_SetOcspDigest(n, d, 20), 0);
    }
    // Delete in the middle, then free the rest.
    ASSERT_EQ(SignatureInfo_delete(doc, "S1"), 0);
    // After S1 is deleted, S2 sits at index 1, and the notary lookup by signature identifier must
    // find that signature's own notary record.
    EXPECT_EQ(getNotaryWithSigId(doc, "S2"), doc->pSignatures[1]->pNotary);
    SignedDoc_free(doc);
}

}  // namespace
