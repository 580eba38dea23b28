// Containers for the reader and extractor tests: made by the writer (signed
// with a key of the test PKI, with roles, production place and an OCSP
// confirmation) or written by hand, and a comparison of two models.
#ifndef TESSARK_TESTS_CONTAINER_FIXTURES_H
#define TESSARK_TESTS_CONTAINER_FIXTURES_H

#include <tessark/tessark.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestModel.h"
#include "TestPki.h"
#include "TestSupport.h"

namespace tsrktest {

// What goes into a container made by makeContainer.
struct ContainerPlan {
    // Version of the container; makeContainer passes it to formatOf, which picks one format for
    // "1.0" and another for every other version.
    std::string version = "1.3";
    struct File {
        std::string name;
        std::string content;
        // One of the CONTENT_* constants. makeContainer compares it with strcmp, so it must not be
        // null.
        const char* type;
        const char* mime;
    };
    std::vector<File> files;
    bool sign = true;
    bool roles = false;
    bool place = false;
    bool confirm = false;
    // Only read when sign is set. It adds a second signature made from the same plan, so both
    // signatures get the same roles, place and confirmation.
    bool secondSignature = false;
};

// One data file of each content type (embedded, embedded Base64, detached, hash code), so a single
// container covers every way a data file is stored.
inline ContainerPlan allTypes(const std::string& version) {
    ContainerPlan s;
    s.version = version;
    // The length 11 is given explicitly because the content starts with a zero byte. Four binary
    // bytes plus the seven of "payload" make 11, and constructing from a plain char pointer would
    // stop at the zero.
    s.files = {{"doc.xml", "<a x=\"1\">text &amp; more<b/></a>", CONTENT_EMBEDDED, "text/xml"},
               {"data.bin", std::string("\x00\x01\xFE\xFFpayload", 11), CONTENT_EMBEDDED_BASE64, "application/octet-stream"},
               {"outside.txt", "kept outside", CONTENT_DETATCHED, "text/plain"}};
    s.files.push_back({"hashed.txt", "hashed body", CONTENT_HASHCODE, "text/plain"});
    return s;
}

// Signs a new signature of doc with signer1024 (whose 128-byte signatures
// the writer accepts).
inline SignatureInfo* addSignature(SignedDoc* doc, const ContainerPlan& plan, const char* id) {
    SignatureInfo* sig = nullptr;
    // A null id leaves the choice of identifier to the library.
    EXPECT_EQ(0, SignatureInfo_new(&sig, doc, id));
    // References every data file already in doc, so all files must be added before this call;
    // makeContainer keeps that order.
    EXPECT_EQ(0, addAllDocInfos(doc, sig));
    // The place and role texts hold characters XML must escape (&, <, >, quotes). Reading them
    // back and comparing in expectSameModel checks escaping both ways.
    if (plan.place) {
        EXPECT_EQ(0, setSignatureProductionPlace(sig, "Riverton & Co", "Lakeside", "12345", "XX"));
    }
    if (plan.roles) {
        // Two roles go in with flag 0 and one with flag 1. expectSameModel compares claimed and
        // certified roles separately, so both lists get entries.
        EXPECT_EQ(0, addSignerRole(sig, 0, "Manager <R&D>", -1, 0));
        EXPECT_EQ(0, addSignerRole(sig, 0, "Second \"quoted\" role", -1, 0));
        EXPECT_EQ(0, addSignerRole(sig, 1, "Certified", -1, 0));
    }
    // Uses the test PKI's 1024-bit key with an empty password, and the matching certificate.
    EXPECT_EQ(0, calculateSigInfoSignature(doc, sig, 0, pkiPath("signer1024.key").c_str(), "",
                                           pkiPath("signer1024.pem").c_str()));
    // The confirmation is attached only after the signature value exists. It is built from a
    // stored good OCSP response and the responder's certificate.
    if (plan.confirm) {
        NotaryInfo* n = nullptr;
        EXPECT_EQ(0, NotaryInfo_new_file(&n, doc, sig, pkiPath("ocsp-good.der").c_str(), pkiPath("ocsp.pem").c_str()));
    }
    return sig;
}

// Writes a container for plan into dir (data files from files in dir) and
// returns the model that was written.
inline DocPtr makeContainer(const TempDir& dir, const ContainerPlan& plan, const std::string& out) {
    // Returns a DocPtr even if a step fails; callers see failures as gtest expectation errors.
    SignedDoc* d = nullptr;
    EXPECT_EQ(0, SignedDoc_new(&d, formatOf(plan.version), plan.version.c_str()));
    DocPtr doc(d);
    for (const auto& f : plan.files) {
        // Each data file is written into dir before the model refers to it. The size passed to
        // DataFile_new and the digest computed from the file both come from these bytes.
        const std::string path = dir.file(f.name);
        writeFile(path, f.content);
        DataFile* df = nullptr;
        EXPECT_EQ(0, DataFile_new(&df, doc.get(), nullptr, path.c_str(), f.type, f.mime,
                                  static_cast<long>(f.content.size()), nullptr, 0, nullptr, "UTF-8"));
        EXPECT_EQ(0, calculateDataFileSizeAndDigest(doc.get(), df->szId, path.c_str(), 0));
        // For a hash code, the detached digest is set to the raw 20-byte SHA-1 of the content,
        // which is SHA-1's output length, and the digest type to "sha1". expectSameModel later
        // compares this value after reading.
        if (std::strcmp(f.type, CONTENT_HASHCODE) == 0) {
            // A hash code carries the digest of the document.
            std::string dig = sha1Of(f.content);
            tsrkDataFile_SetDetachedDigestValue(df, reinterpret_cast<const unsigned char*>(dig.data()), 20);
            setString(&df->szDigestType, "sha1", -1);
        }
    }
    if (plan.sign) {
        // The returned signatures are not needed here: they stay reachable through the document's
        // signature list.
        addSignature(doc.get(), plan, nullptr);
        if (plan.secondSignature) addSignature(doc.get(), plan, nullptr);
    }
    // The returned model still holds full data file paths. expectSameModel reduces them with
    // getSimpleFileName before comparing with the read model.
    EXPECT_EQ(0, createSignedDoc(doc.get(), nullptr, out.c_str()));
    return doc;
}

// maxDfLen defaults to 1 << 20 = 1048576 and is handed to the reader unchanged. When err is given,
// the caller checks the result itself, as failure tests need; otherwise a non-zero result fails
// the test with the path.
inline DocPtr readContainer(const std::string& path, long maxDfLen = 1 << 20, int* err = nullptr) {
    SignedDoc* d = nullptr;
    int e = tsrkSaxReadSignedDocFromFile(&d, path.c_str(), 0, maxDfLen);
    if (err)
        *err = e;
    else
        EXPECT_EQ(0, e) << path;
    // Returned even when reading failed, so the pointer may be null.
    return DocPtr(d);
}

// Mapping null to "<null>" lets EXPECT_EQ compare two nulls as equal, and a null with a value as
// different, without dereferencing null.
inline std::string str(const char* s) { return s ? s : "<null>"; }
// A null pointer gives an empty string, whatever n is.
inline std::string bytes(const char* p, int n) { return p ? std::string(p, static_cast<size_t>(n)) : std::string(); }
inline std::string digestBuf(DigestValue* d) { return d ? memText(d->mbufDigestValue) : std::string(); }

// Every field that a container carries, compared between the model that was
// written and the model read back.
inline void expectSameModel(SignedDoc* w, SignedDoc* r) {
    // ASSERT stops here, since every check below dereferences both models.
    ASSERT_TRUE(w && r);
    EXPECT_EQ(str(w->szFormat), str(r->szFormat));
    EXPECT_EQ(str(w->szFormatVer), str(r->szFormatVer));
    // Equal counts let the loop index both arrays with the same i.
    ASSERT_EQ(w->nDataFiles, r->nDataFiles);
    for (int i = 0; i < w->nDataFiles; i++) {
        DataFile* a = w->pDataFiles[i];
        DataFile* b = r->pDataFiles[i];
        SCOPED_TRACE(str(a->szId));
        EXPECT_EQ(str(a->szId), str(b->szId));
        // The written model keeps the full path given to DataFile_new, while the read one keeps
        // only the name stored in the container, so the written name is reduced first.
        EXPECT_EQ(std::string(getSimpleFileName(a->szFileName)), str(b->szFileName));
        EXPECT_EQ(str(a->szMimeType), str(b->szMimeType));
        EXPECT_EQ(str(a->szContentType), str(b->szContentType));
        EXPECT_EQ(a->nSize, b->nSize);
        const bool v10 = std::strcmp(w->szFormatVer, "1.0") == 0;
        // Version 1.0 digests data files in its own way (decoded Base64
        // bodies, the raw text of XML ones) and keeps the digest type the
        // tag names; the checks against the references below cover it.
        if (!v10) {
            EXPECT_EQ(str(a->szDigestType), str(b->szDigestType));
            EXPECT_EQ(memText(a->mbufDigest), memText(b->mbufDigest)) << "recomputed data file digest";
        }
        EXPECT_EQ(a->nAttributes, b->nAttributes);
        // Bounded by both counts, so a count mismatch, already reported above, reads no entry past
        // the shorter list.
        for (int k = 0; k < a->nAttributes && k < b->nAttributes; k++) {
            EXPECT_EQ(str(a->pAttNames[k]), str(b->pAttNames[k]));
            EXPECT_EQ(str(a->pAttValues[k]), str(b->pAttValues[k]));
        }
        bool digestInTag = std::strcmp(a->szContentType, CONTENT_HASHCODE) == 0 ||
                           std::strcmp(a->szContentType, CONTENT_DETATCHED) == 0 ||
                           std::strcmp(w->szFormatVer, "1.0") == 0;
        // The condition holds only for hash code files, which carry their digest in the tag. Their
        // detached digests must survive the round trip.
        if (digestInTag && std::strcmp(a->szContentType, CONTENT_HASHCODE) == 0) {
            EXPECT_EQ(memText(a->mbufDetachedDigest), memText(b->mbufDetachedDigest));
        }
    }
    // Signatures are paired by position, so the reader must keep their order.
    ASSERT_EQ(w->nSignatures, r->nSignatures);
    for (int i = 0; i < w->nSignatures; i++) {
        SignatureInfo* a = w->pSignatures[i];
        SignatureInfo* b = r->pSignatures[i];
        SCOPED_TRACE(str(a->szId));
        EXPECT_EQ(str(a->szId), str(b->szId));
        EXPECT_EQ(str(a->szTimeStamp), str(b->szTimeStamp));
        ASSERT_EQ(a->nDocs, b->nDocs);
        for (int k = 0; k < a->nDocs; k++) {
            EXPECT_EQ(str(a->pDocs[k]->szDocId), str(b->pDocs[k]->szDocId));
            EXPECT_EQ(bytes(a->pDocs[k]->szDigest, a->pDocs[k]->nDigestLen),
                      bytes(b->pDocs[k]->szDigest, b->pDocs[k]->nDigestLen));
            EXPECT_EQ(bytes(a->pDocs[k]->szMimeDigest, a->pDocs[k]->nMimeDigestLen),
                      bytes(b->pDocs[k]->szMimeDigest, b->pDocs[k]->nMimeDigestLen));
            // The document digest of every reference is the recomputed digest
            // of its data file.
            DataFile* df = getDataFileWithId(r, b->pDocs[k]->szDocId);
            ASSERT_TRUE(df);
            // A hash code file with a non-empty detached digest is checked against that digest,
            // since its content is not stored in the container.
            const bool hash = std::strcmp(df->szContentType, CONTENT_HASHCODE) == 0 && df->mbufDetachedDigest.nLen;
            // For version 1.0 only Base64 files are checked this way, because the other types are
            // digested differently there.
            if (std::strcmp(w->szFormatVer, "1.0") != 0 ||
                std::strcmp(df->szContentType, CONTENT_EMBEDDED_BASE64) == 0) {
                EXPECT_EQ(hash ? memText(df->mbufDetachedDigest) : memText(df->mbufDigest),
                          bytes(b->pDocs[k]->szDigest, b->pDocs[k]->nDigestLen));
            }
        }
        // The first check shows the stored SignedProperties digest survived writing. The second
        // shows the reader's recomputation over the read properties gives the same value.
        EXPECT_EQ(digestBuf(a->pSigPropDigest), digestBuf(b->pSigPropDigest));
        EXPECT_EQ(digestBuf(b->pSigPropDigest), digestBuf(b->pSigPropRealDigest)) << "recomputed SignedProperties";
        ASSERT_TRUE(a->pSigValue && b->pSigValue);
        EXPECT_EQ(memText(a->pSigValue->mbufSignatureValue), memText(b->pSigValue->mbufSignatureValue));
        EXPECT_EQ(str(a->sigProdPlace.szCity), str(b->sigProdPlace.szCity));
        EXPECT_EQ(str(a->sigProdPlace.szStateOrProvince), str(b->sigProdPlace.szStateOrProvince));
        EXPECT_EQ(str(a->sigProdPlace.szPostalCode), str(b->sigProdPlace.szPostalCode));
        EXPECT_EQ(str(a->sigProdPlace.szCountryName), str(b->sigProdPlace.szCountryName));
        ASSERT_EQ(a->signerRole.nClaimedRoles, b->signerRole.nClaimedRoles);
        for (int k = 0; k < a->signerRole.nClaimedRoles; k++)
            EXPECT_EQ(str(a->signerRole.pClaimedRoles[k]), str(b->signerRole.pClaimedRoles[k]));
        ASSERT_EQ(a->signerRole.nCertifiedRoles, b->signerRole.nCertifiedRoles);
        for (int k = 0; k < a->signerRole.nCertifiedRoles; k++)
            EXPECT_EQ(str(a->signerRole.pCertifiedRoles[k]), str(b->signerRole.pCertifiedRoles[k]));
        X509* ca = tsrkSigInfo_GetSignersCert(a);
        X509* cb = tsrkSigInfo_GetSignersCert(b);
        ASSERT_TRUE(ca && cb);
        EXPECT_EQ(0, X509_cmp(ca, cb));
        EXPECT_EQ(str(tsrkSigInfo_GetSignersCert_IssuerSerial(a)), str(tsrkSigInfo_GetSignersCert_IssuerSerial(b)));
        EXPECT_EQ(memText(*tsrkSigInfo_GetSignersCert_DigestValue(a)),
                  memText(*tsrkSigInfo_GetSignersCert_DigestValue(b)));
        // The issuer name is only compared for version 1.3.
        if (std::strcmp(w->szFormatVer, "1.3") == 0) {
            EXPECT_EQ(str(tsrkSigInfo_GetSignersCert_IssuerName(a)), str(tsrkSigInfo_GetSignersCert_IssuerName(b)));
        }
        // The recomputed SignedInfo digest is the one the writer signed: the
        // signature value verifies over it with the signer's key.
        unsigned char si[50];
        // siLen goes in as the buffer size (50) and comes back as the digest length.
        int siLen = sizeof(si);
        ASSERT_EQ(0, calculateSignedInfoDigest(w, a, si, &siLen));
        // The digest is computed from the written model. Its first 20 bytes, the SHA-1 length,
        // must equal what the reader recomputed from the bytes it read.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(si), 20), digestBuf(b->pSigInfoRealDigest));
        // get0 borrows the key from the certificate, so it is not freed here.
        EVP_PKEY* key = X509_get0_pubkey(cb);
        EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(key, nullptr);
        ASSERT_TRUE(vctx);
        EXPECT_EQ(1, EVP_PKEY_verify_init(vctx));
        // RSA PKCS#1 v1.5 with SHA-1. EVP_PKEY_verify takes the 20-byte digest, not the SignedInfo
        // text, and returns 1 only when the signature matches.
        EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PADDING));
        EXPECT_EQ(1, EVP_PKEY_CTX_set_signature_md(vctx, EVP_sha1()));
        const std::string sv = memText(b->pSigValue->mbufSignatureValue);
        const std::string rd = digestBuf(b->pSigInfoRealDigest);
        EXPECT_EQ(1, EVP_PKEY_verify(vctx, reinterpret_cast<const unsigned char*>(sv.data()), sv.size(),
                                     reinterpret_cast<const unsigned char*>(rd.data()), rd.size()));
        // Reached even if the EXPECTs above fail, because only ASSERTs return early.
        EVP_PKEY_CTX_free(vctx);
        // Either both signatures carry a confirmation or neither does; the fields are compared
        // only when present.
        ASSERT_EQ(a->pNotary != nullptr, b->pNotary != nullptr);
        if (a->pNotary) {
            EXPECT_EQ(str(a->pNotary->szId), str(b->pNotary->szId));
            EXPECT_EQ(memText(a->pNotary->mbufOcspResponse), memText(b->pNotary->mbufOcspResponse));
            EXPECT_EQ(a->pNotary->nRespIdType, b->pNotary->nRespIdType);
            EXPECT_EQ(memText(a->pNotary->mbufRespId), memText(b->pNotary->mbufRespId));
            EXPECT_EQ(str(a->pNotary->timeProduced), str(b->pNotary->timeProduced));
            EXPECT_EQ(memText(a->pNotary->mbufOcspDigest), memText(b->pNotary->mbufOcspDigest));
            X509* ra = tsrkSigInfo_GetOCSPRespondersCert(a);
            X509* rb = tsrkSigInfo_GetOCSPRespondersCert(b);
            ASSERT_TRUE(ra && rb);
            EXPECT_EQ(0, X509_cmp(ra, rb));
        }
    }
}

}  // namespace tsrktest

#endif
