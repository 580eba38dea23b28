// Every field of a container model as text, one line per field, so that two
// models read from the same bytes can be compared (and their difference
// shown) by comparing two strings. Used by the reader tests and by the fuzz
// target that runs both readers.
#ifndef TESSARK_TESTS_MODEL_TEXT_H
#define TESSARK_TESTS_MODEL_TEXT_H

#include <tessark/tessark.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

namespace tsrkmodel {

// A null pointer or a length of zero or less gives "".
inline std::string hexOf(const void* data, long len) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (long i = 0; p && i < len; i++) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
    return out;
}

// Short bytes as hex, long ones as their length and SHA-1.
inline std::string bytesOf(const void* data, long len) {
    // Null or empty data prints as "-". Up to 64 bytes prints as hex (at most 128 characters).
    // Longer data prints its length and SHA-1, so 100 bytes become "100 bytes sha1 " followed by
    // 40 hex characters.
    if (!data || len <= 0) return "-";
    if (len <= 64) return hexOf(data, len);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data, static_cast<size_t>(len), d, &n, EVP_sha1(), nullptr);
    return std::to_string(len) + " bytes sha1 " + hexOf(d, n);
}
inline std::string bufOf(const TessarkMemBuf& b) { return bytesOf(b.pMem, b.nLen); }
// Quoting a present string tells the empty string, printed as two quotes, apart from null, printed
// bare.
inline std::string strOf(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }
inline std::string digestOf(const DigestValue* d) {
    return d ? strOf(d->szDigestMethod) + " " + bufOf(d->mbufDigestValue) : "none";
}
// i2d_X509 with a null output pointer allocates the DER buffer, which OPENSSL_free releases. A
// failed encoding prints "unencodable" instead of bytes.
inline std::string certOf(X509* c) {
    if (!c) return "none";
    unsigned char* der = nullptr;
    int n = i2d_X509(c, &der);
    std::string out = n > 0 ? bytesOf(der, n) : "unencodable";
    OPENSSL_free(der);
    return out;
}

// What the pull reader reports differently by construction: the text
// reader names an element's namespace declarations before its other
// attributes, so extra data file attributes are listed with the
// declarations first (a stable reordering of both readers' lists).
inline std::vector<std::pair<std::string, std::string>> attributesOf(const DataFile* df) {
    // Splits into declarations and other attributes, keeping order within each, then joins them.
    // For example, [Id, xmlns:x, foo] becomes [xmlns:x, Id, foo].
    std::vector<std::pair<std::string, std::string>> decl, other;
    for (int k = 0; k < df->nAttributes; k++) {
        // Null name arrays or entries print as "null" instead of being skipped, so the attribute
        // count still shows.
        std::string n = df->pAttNames && df->pAttNames[k] ? df->pAttNames[k] : "null";
        std::string v = df->pAttValues && df->pAttValues[k] ? df->pAttValues[k] : "null";
        (n == "xmlns" || n.rfind("xmlns:", 0) == 0 ? decl : other).emplace_back(n, v);
    }
    decl.insert(decl.end(), other.begin(), other.end());
    return decl;
}

// The model as text. withOrigContent: the signatures' kept element text
// (byte for byte) is part of it.
inline std::string describe(const SignedDoc* d, bool withOrigContent = true) {
    // A null container gives a single fixed line, so comparing a failed read with a successful one
    // shows as a difference, not a crash.
    if (!d) return "no container\n";
    std::string s = "container " + strOf(d->szFormat) + " " + strOf(d->szFormatVer) + "\n";
    for (int i = 0; i < d->nDataFiles; i++) {
        const DataFile* df = d->pDataFiles[i];
        // A null entry gets its own line, so later data files keep their place in the text.
        if (!df) {
            s += "data file null\n";
            continue;
        }
        s += "data file " + strOf(df->szId) + " name " + strOf(df->szFileName) + " mime " + strOf(df->szMimeType) +
             " type " + strOf(df->szContentType) + " size " + std::to_string(df->nSize) + " charset " +
             strOf(df->szCharset) + "\n";
        s += "  digest " + strOf(df->szDigestType) + " " + bufOf(df->mbufDigest) + " wrong " +
             bufOf(df->mbufWrongDigest) + " detached " + bufOf(df->mbufDetachedDigest) + "\n";
        for (const auto& a : attributesOf(df)) s += "  attribute " + a.first + "=" + strOf(a.second.c_str()) + "\n";
        // The cached content is part of the text, so two readers that cache different bytes differ
        // here.
        s += "  cached " + bufOf(df->mbufContent) + "\n";
    }
    for (int i = 0; i < d->nSignatures; i++) {
        const SignatureInfo* sig = d->pSignatures[i];
        if (!sig) {
            s += "signature null\n";
            continue;
        }
        s += "signature " + strOf(sig->szId) + " time " + strOf(sig->szTimeStamp) + "\n";
        for (int k = 0; k < sig->nDocs; k++) {
            const DocInfo* di = sig->pDocs[k];
            s += "  reference " + strOf(di->szDocId) + " " + strOf(di->szDigestType) + " " +
                 bytesOf(di->szDigest, di->nDigestLen) + " mime " + bytesOf(di->szMimeDigest, di->nMimeDigestLen) +
                 "\n";
        }
        // Both the stored and the recomputed digest are printed. Callers compare whole texts, so a
        // disagreement between readers in either one shows.
        s += "  signed properties " + digestOf(sig->pSigPropDigest) + " computed " +
             digestOf(sig->pSigPropRealDigest) + "\n";
        s += "  signed info computed " + digestOf(sig->pSigInfoRealDigest) + "\n";
        s += "  value " + (sig->pSigValue ? strOf(sig->pSigValue->szType) + " " + bufOf(sig->pSigValue->mbufSignatureValue)
                                          : std::string("none")) +
             "\n";
        const SignatureProductionPlace& p = sig->sigProdPlace;
        s += "  place " + strOf(p.szCity) + " " + strOf(p.szStateOrProvince) + " " + strOf(p.szPostalCode) + " " +
             strOf(p.szCountryName) + "\n";
        for (int k = 0; k < sig->signerRole.nClaimedRoles; k++)
            s += "  claimed role " + strOf(sig->signerRole.pClaimedRoles[k]) + "\n";
        for (int k = 0; k < sig->signerRole.nCertifiedRoles; k++)
            s += "  certified role " + strOf(sig->signerRole.pCertifiedRoles[k]) + "\n";
        // Leaving the kept text out lets callers compare models whose stored element text differs,
        // for example in whitespace.
        if (withOrigContent) s += "  kept text " + bufOf(sig->mbufOrigContent) + "\n";
        // The list object itself may be null, which the loop condition covers before reading its
        // count.
        for (int k = 0; sig->pCertIDs && k < sig->pCertIDs->nCertIDs; k++) {
            const CertID* c = sig->pCertIDs->pCertIDs[k];
            s += "  cert ref " + std::to_string(c->nType) + " " + strOf(c->szId) + " serial " +
                 strOf(c->szIssuerSerial) + " issuer " + strOf(c->szIssuerName) + " " + digestOf(c->pDigestValue) +
                 "\n";
        }
        // Each certificate prints as its DER encoding, hex or hashed by length.
        for (int k = 0; sig->pCertValues && k < sig->pCertValues->nCertValues; k++) {
            const CertValue* c = sig->pCertValues->pCertValues[k];
            s += "  cert " + std::to_string(c->nType) + " " + strOf(c->szId) + " " + certOf(c->pCert) + "\n";
        }
        // Only present confirmations add lines, so their absence shows by what is missing.
        if (const NotaryInfo* n = sig->pNotary) {
            s += "  confirmation " + strOf(n->szId) + " " + strOf(n->szNotType) + " at " + strOf(n->timeProduced) +
                 " responder " + std::to_string(n->nRespIdType) + " " + bufOf(n->mbufRespId) + " " +
                 strOf(n->szDigestType) + " " + strOf(n->szSigType) + "\n";
            s += "    digest " + bufOf(n->mbufOcspDigest) + " response " + bufOf(n->mbufOcspResponse) + "\n";
        }
    }
    return s;
}

}  // namespace tsrkmodel

#endif
