// Signing a signature of a container: data file references, the digests of
// SignedProperties and SignedInfo, the signer certificate, signature values
// from a key file or from an outside signer.
#include <tessark/TessarkCert.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkGen.h>
#include <tessark/TessarkLib.h>
#include <tessark/TessarkObj.h>

#include <libxml/encoding.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/Sha1.h"
#include "internal/FileName.h"
#include "internal/CertHandOver.h"
#include "internal/Errors.h"
#include "write/SignedParts.h"
#include "internal/Owners.h"
#include "internal/Sha1.h"
#include "model/ObjModel.h"

namespace {

using tessark::isVersion;
using tessark::orNull;

constexpr int kMaxHexDigits = 1024;  // a 4096-bit value is 1024 digits

// False when either side is null, so a data file with no content type or charset never matches any
// of the constants it is compared against.
bool sameText(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// The size in bytes of the signature values that the signer certificate's
// key makes, or 0 when the signature holds no signer certificate.
int signerValueSize(SignatureInfo* pSigInfo) {
    // For an RSA key, EVP_PKEY_get_size is the modulus length in bytes, for example 256 for a
    // 2048-bit key. That is the exact length of every PKCS#1 signature the key makes.
    X509* cert = tsrkSigInfo_GetSignersCert(pSigInfo);
    if (!cert) return 0;
    EVP_PKEY* key = X509_get0_pubkey(cert);
    return key ? EVP_PKEY_get_size(key) : 0;
}

// An RSA signature value fits the signature: 128 to 512 bytes and, with a
// signer certificate, exactly the size of its key's modulus.
int checkValueSize(SignatureInfo* pSigInfo, int sigLen) {
    // Example: with a 2048-bit signer certificate, a 128-byte value passes this range check but
    // fails the next one, because 128 is not 256.
    TSRK_RETURN_IF_NOT(sigLen >= SIGNATURE_LEN && sigLen <= SIGNATURE_MAX_LEN, ERR_SIGNATURE);
    const int keySize = signerValueSize(pSigInfo);
    TSRK_RETURN_IF_NOT(keySize == 0 || sigLen == keySize, ERR_SIGNATURE);
    return ERR_OK;
}

// Makes `cert` the signer certificate of the signature (the signature owns
// it on success) and points the signer's certificate reference (type 1) at
// it: serial number, issuer name and SHA-1 of the DER. An existing reference
// is updated, so that there is exactly one and it matches the certificate.
int bindSignerCert(SignatureInfo* pSigInfo, X509* cert) {
    // The digest, serial number and issuer name are all read before anything is set. A failure up
    // to this point leaves the signature as it was.
    unsigned char digest[tessark::kSha1Len];
    TSRK_RETURN_IF_NOT(tessark::sha1Cert(cert, digest), ERR_X509_DIGEST);
    char serial[200] = {0};
    TSRK_RETURN_IF_ERR(ReadCertSerialNumber(serial, sizeof(serial), cert));
    tessark::MemBuf issuer;
    int err = tsrkCertGetIssuerDN(cert, issuer.get());
    const std::string issuerName = issuer->pMem ? static_cast<const char*>(issuer->pMem) : "";
    // The issuer name is copied before this check so that the buffer's text is captured whether or
    // not the call succeeded; only then does its error stop the binding.
    TSRK_RETURN_IF_ERR(err);
    // From here on a failure leaves the new certificate already set on the signature, possibly
    // with older reference fields. Callers check ownership through recordTookCert rather than
    // trusting the return code.
    TSRK_RETURN_IF_ERR(tsrkSigInfo_SetSignersCert(pSigInfo, cert));
    TSRK_RETURN_IF_ERR(tsrkSigInfo_SetSignersCert_IssuerSerial(pSigInfo, serial));
    TSRK_RETURN_IF_ERR(tsrkSigInfo_SetSignersCert_IssuerName(pSigInfo, issuerName.c_str()));
    TSRK_RETURN_IF_ERR(tsrkSigInfo_SetSignersCert_DigestValue(pSigInfo, digest, tessark::kSha1Len));
    CertID* pCertID = tsrkSigInfo_GetCertIDOfType(pSigInfo, CERT_TYPE_SIGNER);
    TSRK_RETURN_IF_NOT(pCertID, ERR_NULL_POINTER);
    // With a null signature id the reference id is just "-CERTINFO".
    const std::string id = std::string(pSigInfo->szId ? pSigInfo->szId : "") + "-CERTINFO";
    TSRK_RETURN_IF_ERR(tsrkCertID_SetId(pCertID, id.c_str()));
    tsrkDebug(3, "setSignatureCert", "Added signers cert-id: %s type: %d", id.c_str(), CERT_TYPE_SIGNER);
    return ERR_OK;
}

// SHA-1 of the canonical SignedProperties as written (values escaped).
int signedPropertiesDigest(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, unsigned char* dig, int* dlen) {
    // The third argument asks for the escaped rendering. The text is canonicalized before hashing,
    // so the digest covers the canonical form and not the raw bytes the generator returned.
    tessark::MallocPtr text(createXMLSignedProperties(pSigDoc, pSigInfo, 1));
    TSRK_RETURN_IF_NOT(text, ERR_NULL_POINTER);
    const char* t = static_cast<const char*>(text.get());
    tessark::MallocPtr canon(canonicalizeXML(t, static_cast<int>(std::strlen(t))));
    TSRK_RETURN_IF_NOT(canon, ERR_NULL_POINTER);
    const char* c = static_cast<const char*>(canon.get());
    return calculateDigest(reinterpret_cast<const unsigned char*>(c), static_cast<int>(std::strlen(c)), DIGEST_SHA1,
                           dig, dlen);
}

// The private key in `keyfile` must be the one the certificate names: a
// value made with another key (even one of the same size) never verifies.
int checkKeyMatchesCert(const char* keyfile, const char* passwd, X509* cert) {
    EVP_PKEY* rawKey = nullptr;
    // The key is read here only to compare it with the certificate and is freed on return;
    // signData reads the key file again when it signs.
    int err = ReadPrivateKey(&rawKey, keyfile, passwd, FILE_FORMAT_PEM);
    tessark::EvpPkeyPtr key(rawKey);
    if (err || !key) {
        TSRK_RECORD(ERR_PRIVKEY_READ, "(ReadPrivateKey(&key, keyfile, passwd, 1) == 0)");
        return ERR_PRIVKEY_READ;
    }
    // Only RSA keys sign here (as signData reads them).
    TSRK_RETURN_IF_NOT(EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA, ERR_PRIVKEY_READ);
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    const bool same = pub && EVP_PKEY_eq(key.get(), pub) == 1;
    // Drops any OpenSSL error-queue entries left by the comparison, so they do not show up in
    // later error reports.
    ERR_clear_error();
    TSRK_RETURN_IF_NOT(same, ERR_WRONG_CERT);
    return ERR_OK;
}

// An outside signer's value must be an RSA PKCS#1 v1.5 signature over the
// SHA-1 DigestInfo of the signature's hash, made with the signer
// certificate's key: checked before it is stored, so that a container never
// carries a value that cannot verify.
int checkValueAgainstHash(SignatureInfo* pSigInfo, const unsigned char* value, int len) {
    X509* cert = tsrkSigInfo_GetSignersCert(pSigInfo);
    TSRK_RETURN_IF_NOT((cert), ERR_NULL_CERT_POINTER);
    const TessarkMemBuf* hash =
        pSigInfo->pSigInfoRealDigest ? &pSigInfo->pSigInfoRealDigest->mbufDigestValue : nullptr;
    // The stored SignedInfo hash must be exactly one SHA-1 digest. EVP_PKEY_verify with the SHA-1
    // signature digest set expects the bare 20-byte hash and builds the DigestInfo itself.
    TSRK_RETURN_IF_NOT(hash && hash->pMem && hash->nLen == DIGEST_SHA1_LEN, ERR_NULL_POINTER);
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    tessark::EvpPkeyCtxPtr ctx(pub ? EVP_PKEY_CTX_new(pub, nullptr) : nullptr);
    const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1 &&
                    EVP_PKEY_verify(ctx.get(), value, static_cast<size_t>(len),
                                    static_cast<const unsigned char*>(hash->pMem),
                                    static_cast<size_t>(hash->nLen)) == 1;
    ERR_clear_error();
    TSRK_RETURN_IF_NOT(ok, ERR_SIGNATURE);
    return ERR_OK;
}

// Replaces the signature's value with an empty RSA value. The old value is freed only after the
// new one exists, so a failed allocation keeps the old one.
int freshSignatureValue(SignatureInfo* pSigInfo) {
    SignatureValue* pValue = nullptr;
    TSRK_RETURN_IF_ERR(tsrkSignatureValue_new(&pValue, nullptr, "RSA", nullptr, 0));
    if (pSigInfo->pSigValue) tsrkSignatureValue_free(pSigInfo->pSigValue);
    pSigInfo->pSigValue = pValue;
    return ERR_OK;
}

int signWithKeyFile(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, const char* keyfile, const char* passwd,
                    const char* certfile) {
    // The certificate and the key are checked before the signature changes.
    X509* raw = nullptr;
    // A failed read may still have produced a certificate object, so it is freed here before the
    // error is returned.
    if (ReadCertificate(&raw, certfile) != ERR_OK || !raw) {
        X509_free(raw);
        TSRK_RETURN_ERROR(ERR_CERT_READ, "(ReadCertificate(&pCert, certfile) == 0)");
    }
    tessark::X509Ptr cert(raw);
    // The key is compared with the certificate before the signature value is cleared or the
    // certificate bound. A wrong key or certificate therefore leaves the signature unchanged.
    TSRK_RETURN_IF_ERR(checkKeyMatchesCert(keyfile, passwd, cert.get()));
    TSRK_RETURN_IF_ERR(freshSignatureValue(pSigInfo));
    // The previously held certificate is captured before binding, so that recordTookCert can tell
    // whether the signature now holds `cert`.
    X509* held = tsrkSigInfo_GetSignersCert(pSigInfo);
    const int bound = bindSignerCert(pSigInfo, cert.get());
    // Once set, the certificate is the signature's, even after a later step failed.
    if (tessark::recordTookCert(held, tsrkSigInfo_GetSignersCert(pSigInfo), cert.get())) cert.release();
    if (bound != ERR_OK) TSRK_RETURN_ERROR(ERR_CERT_READ, "(setSignatureCert(pSigInfo, pCert) == 0)");

    tessark::MallocPtr signedInfo;
    unsigned char siDigest[DIGEST_SHA1_LEN];
    // Recomputes the SignedProperties digest with the new certificate, then builds the SignedInfo
    // text and its digest. That text is returned so that the exact bytes hashed are also the bytes
    // signed.
    TSRK_RETURN_IF_ERR(tessark::digestSignedParts(pSigDoc, pSigInfo, signedInfo, siDigest));
    const char* si = static_cast<const char*>(signedInfo.get());
    const int siLen = static_cast<int>(std::strlen(si));

    // The buffer is sized from the key; signData refuses keys it cannot use.
    unsigned char sig[SIGNATURE_MAX_LEN];
    int sigLen = sizeof(sig);
    // signData hashes the SignedInfo text itself with SHA-1, so it receives the text and not
    // siDigest.
    TSRK_RETURN_IF_ERR(signData(reinterpret_cast<const unsigned char*>(si), siLen, sig, &sigLen, DIGEST_SHA1,
                                keyfile, passwd));
    // A key that does not belong to the certificate would make a value that
    // no verifier accepts.
    TSRK_RETURN_IF_NOT(sigLen == signerValueSize(pSigInfo), ERR_WRONG_CERT);
    TSRK_RETURN_IF_ERR(tsrkSigInfo_SetSignatureValue(pSigInfo, sig, sigLen));
    // Drops the stored original text of a signature read from a container, so it no longer stands
    // for this changed signature.
    tsrkMemBuf_free(&pSigInfo->mbufOrigContent);
    return ERR_OK;
}

// The digest of an ISO-8859-1 XML document as a container embeds it: its
// text converted to UTF-8, block by block as the writer converts it; the
// size is that of the document itself.
int latin1DocumentDigest(const char* filename, unsigned char* dig, int* dlen, long* size) {
    // The caller's buffer must hold a whole SHA-1 digest before any file I/O.
    TSRK_RETURN_IF_NOT(*dlen >= DIGEST_SHA1_LEN, ERR_DIGEST_LEN);
    tessark::FilePtr f = tessark::openFile(filename, "rb");
    TSRK_RETURN_IF_NOT(f, ERR_FILE_READ);
    tessark::Sha1 sha;
    TSRK_RETURN_IF_NOT(sha.ok(), ERR_DOC_DIGEST);
    unsigned char block[2048];
    // Each ISO-8859-1 byte becomes at most two UTF-8 bytes. For example, 2048 bytes of 0xE9
    // convert to exactly 4096 bytes, so a full block always fits.
    unsigned char utf8[sizeof(block) * 2];
    long total = 0;
    size_t n;
    while ((n = std::fread(block, 1, sizeof(block), f.get())) > 0) {
        int outlen = sizeof(utf8), inlen = static_cast<int>(n);
        // inlen must come back equal to n, meaning every byte of the block was consumed. A partial
        // conversion is treated as a failure rather than silently skipped.
        TSRK_RETURN_IF_NOT(isolat1ToUTF8(utf8, &outlen, block, &inlen) >= 0 && inlen == static_cast<int>(n),
                           ERR_BAD_ALLOC);
        TSRK_RETURN_IF_NOT(sha.update(utf8, static_cast<size_t>(outlen)), ERR_DOC_DIGEST);
        // The size counts the file's own bytes, not the longer UTF-8 text that is hashed.
        total += static_cast<long>(n);
    }
    TSRK_RETURN_IF_NOT(!std::ferror(f.get()), ERR_FILE_READ);
    TSRK_RETURN_IF_NOT(sha.finish(dig), ERR_DOC_DIGEST);
    *dlen = DIGEST_SHA1_LEN;
    *size = total;
    return ERR_OK;
}

int prepare(SignedDoc* pSigDoc, SignatureInfo** ppSigInfo, const char* manifest, const char* city, const char* state,
            const char* zip, const char* country, X509* pCert, const char* id) {
    // On any later failure *ppSigInfo still points at the partly built signature from this call.
    TSRK_RETURN_IF_ERR(SignatureInfo_new(ppSigInfo, pSigDoc, id));
    SignatureInfo* sig = *ppSigInfo;
    // Data file references are added before SignedProperties and SignedInfo are generated, so the
    // SignedInfo digest taken below covers them.
    TSRK_RETURN_IF_ERR(addAllDocInfos(pSigDoc, sig));
    if (city || state || zip || country) TSRK_RETURN_IF_ERR(setSignatureProductionPlace(sig, city, state, zip, country));
    if (manifest) TSRK_RETURN_IF_ERR(addSignerRole(sig, 0, manifest, -1, 0));
    // The certificate, production place, role and timestamp are all set before the
    // SignedProperties digest, because that XML is generated from the signature's current fields.
    TSRK_RETURN_IF_ERR(setSignatureCert(sig, pCert));
    char ts[50] = {0};
    createTimestamp(pSigDoc, ts, sizeof(ts));
    TSRK_RETURN_IF_ERR(setString(&sig->szTimeStamp, ts, -1));
    // The SignedProperties digest is stored both as the digest and as the real digest. The
    // SignedInfo generated next takes it from the signature, so this order matters.
    TSRK_RETURN_IF_ERR(calculateSignedPropertiesDigest(pSigDoc, sig));
    TessarkMemBuf* spd = tsrkSigInfo_GetSigPropDigest(sig);
    TSRK_RETURN_IF_NOT(spd && spd->pMem, ERR_NULL_POINTER);
    TSRK_RETURN_IF_ERR(
        tsrkSigInfo_SetSigPropRealDigest(sig, static_cast<const unsigned char*>(spd->pMem), spd->nLen));
    TSRK_RETURN_IF_ERR(freshSignatureValue(sig));
    unsigned char dig[50];
    int dlen = sizeof(dig);
    // The digest of the SignedInfo text is what an outside signer signs; tsrkGetSignedHash later
    // returns it from the real digest stored here.
    TSRK_RETURN_IF_ERR(calculateSignedInfoDigest(pSigDoc, sig, dig, &dlen));
    TSRK_RETURN_IF_ERR(tsrkSigInfo_SetSigInfoRealDigest(sig, dig, dlen));
    // A 20-byte SHA-1 digest encodes to 28 base64 characters, well within 60.
    unsigned char b64[60];
    int b64len = sizeof(b64);
    encode(dig, dlen, b64, &b64len);
    tsrkDebug(3, "tsrkPrepareSignature", "signing hash %s len: %d b64len: %d", b64, dlen, b64len);
    return ERR_OK;
}

}  // namespace

int tessark::digestSignedParts(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, tessark::MallocPtr& signedInfo,
                               unsigned char* siDigest) {
    unsigned char spDigest[DIGEST_SHA1_LEN];
    int spLen = sizeof(spDigest);
    // The SignedProperties digest is computed first, because the SignedInfo built below is
    // generated from the signature after this digest is stored.
    TSRK_RETURN_IF_ERR(signedPropertiesDigest(pSigDoc, pSigInfo, spDigest, &spLen));
    TSRK_RETURN_IF_ERR(tsrkSigInfo_SetSigPropDigest(pSigInfo, spDigest, spLen));
    TSRK_RETURN_IF_ERR(tsrkSigInfo_SetSigPropRealDigest(pSigInfo, spDigest, spLen));
    signedInfo.reset(createXMLSignedInfo(pSigDoc, pSigInfo));
    TSRK_RETURN_IF_NOT(signedInfo, ERR_NULL_POINTER);
    const char* si = static_cast<const char*>(signedInfo.get());
    int siLen = DIGEST_SHA1_LEN;
    // SignedInfo is hashed as generated, with no canonicalization step here, unlike
    // SignedProperties.
    TSRK_RETURN_IF_ERR(calculateDigest(reinterpret_cast<const unsigned char*>(si), static_cast<int>(std::strlen(si)),
                                       DIGEST_SHA1, siDigest, &siLen));
    return tsrkSigInfo_SetSigInfoRealDigest(pSigInfo, siDigest, siLen);
}

int calculateDataFileSizeAndDigest(SignedDoc* pSigDoc, const char* id, const char* filename, int digType) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    DataFile* pDataFile = id ? getDataFileWithId(pSigDoc, id) : nullptr;
    TSRK_RETURN_IF_NOT((pDataFile), ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(digType == DIGEST_SHA1, ERR_UNSUPPORTED_DIGEST);
    unsigned char dig[DIGEST_SHA1_LEN];
    int dlen = sizeof(dig);
    long size = 0;
    int err = ERR_OK;
    // For versions other than "1.0", the `filename` argument is not used; the data file's own
    // name, converted, is opened instead.
    if (!isVersion(pSigDoc, "1.0")) {
        TSRK_RETURN_IF_NULL_PARAM(pDataFile->szFileName);
        // A name too long to open is never cut.
        std::string converted;
        // convertFileName fails on a name it cannot convert rather than shortening it.
        TSRK_RETURN_IF_ERR(tessark::convertFileName(pDataFile->szFileName, converted));
        const char* name = converted.c_str();
        // Only detached content gets a digest here. Other content gets just its size, and
        // generateDataFileXML below produces the rest.
        if (sameText(pDataFile->szContentType, CONTENT_DETATCHED)) {
            err = calculateFileDigest(name, digType, dig, &dlen, &size);
            if (err == ERR_OK) {
                err = setString(&pDataFile->szDigestType, "sha1", -1);
                if (err == ERR_OK) err = tsrkDataFile_SetDetachedDigestValue(pDataFile, dig, dlen);
                // nSize is set whenever the digest succeeded, even if storing the digest type or
                // value then failed.
                pDataFile->nSize = size;
            }
        } else {
            err = calculateFileSize(name, &size);
            if (err == ERR_OK) pDataFile->nSize = size;
        }
        if (err) TSRK_RETURN_ERROR(err, "(err == 0)");
        tsrkDebug(4, __func__, "File: %s size: %ld", name, pDataFile->nSize);
        return generateDataFileXML(pSigDoc, pDataFile, name, nullptr, nullptr);
    }
    // A hash-code data file in a "1.0" container keeps the digest it already has, and nothing is
    // read.
    if (sameText(pDataFile->szContentType, CONTENT_HASHCODE)) return ERR_OK;
    TSRK_RETURN_IF_NULL_PARAM(filename);
    // Embedded ISO-8859-1 content is hashed as its UTF-8 conversion; every other case hashes the
    // file's bytes as they are.
    if (sameText(pDataFile->szContentType, CONTENT_EMBEDDED) && sameText(pDataFile->szCharset, "ISO-8859-1"))
        err = latin1DocumentDigest(filename, dig, &dlen, &size);
    else
        err = calculateFileDigest(filename, digType, dig, &dlen, &size);
    if (err == ERR_OK) {
        err = tsrkDataFile_SetDigestValue(pDataFile, dig, dlen);
        // The digest just made is a SHA-1: the DigestType the tag carries.
        if (err == ERR_OK) err = setString(&pDataFile->szDigestType, "sha1", -1);
        pDataFile->nSize = size;
    }
    // Errors are recorded but not returned early, so nSize may already be updated when an error is
    // returned.
    if (err) TSRK_RECORD(err, "(err == 0)");
    return err;
}

int addAllDocInfos(SignedDoc* pSigDoc, SignatureInfo* pSigInfo) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    for (int i = 0; i < pSigDoc->nDataFiles; i++) {
        DataFile* pDf = getDataFile(pSigDoc, i);
        TSRK_RETURN_IF_NOT(pDf, ERR_NULL_POINTER);
        // By default each reference uses the data file's own digest; the branch below may swap in
        // the detached digest.
        const TessarkMemBuf* dig = &pDf->mbufDigest;
        // A hash code, and every "1.0" data file, carries the digest that
        // signatures refer to in its DigestValue attribute: the document's
        // digest. The own digest of a "1.0" data file read back is the
        // reader's rendering of it, which need not be byte for byte the
        // document (an XML body is rebuilt from the parse).
        if ((sameText(pDf->szContentType, CONTENT_HASHCODE) || isVersion(pSigDoc, "1.0")) &&
            pDf->mbufDetachedDigest.pMem && pDf->mbufDetachedDigest.nLen > 0)
            dig = &pDf->mbufDetachedDigest;
        // In a "1.0" container each reference also carries the SHA-1 of the MIME type string. In
        // other versions, or when a "1.0" data file has no MIME type, mimeLen stays 0 and null is
        // passed.
        unsigned char mime[DIGEST_SHA1_LEN] = {0};
        int mimeLen = 0;
        if (isVersion(pSigDoc, "1.0") && pDf->szMimeType) {
            mimeLen = sizeof(mime);
            TSRK_RETURN_IF_ERR(calculateDigest(reinterpret_cast<const unsigned char*>(pDf->szMimeType),
                                               static_cast<int>(std::strlen(pDf->szMimeType)), DIGEST_SHA1, mime,
                                               &mimeLen));
        }
        DocInfo* pDoc = nullptr;
        TSRK_RETURN_IF_ERR(addDocInfo(&pDoc, pSigInfo, pDf->szId, pDf->szDigestType,
                                      static_cast<const unsigned char*>(dig->pMem), static_cast<int>(dig->nLen),
                                      mimeLen ? mime : nullptr, mimeLen));
    }
    return ERR_OK;
}

// Stores only the SignedProperties digest and not the real digest, unlike digestSignedParts and
// prepare, which set both.
int calculateSignedPropertiesDigest(SignedDoc* pSigDoc, SignatureInfo* pSigInfo) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    unsigned char dig[DIGEST_SHA1_LEN];
    int dlen = sizeof(dig);
    try {
        TSRK_RETURN_IF_ERR(signedPropertiesDigest(pSigDoc, pSigInfo, dig, &dlen));
    }
    // An allocation exception thrown while generating or canonicalizing is turned into
    // ERR_BAD_ALLOC instead of escaping to a C caller.
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
    return tsrkSigInfo_SetSigPropDigest(pSigInfo, dig, dlen);
}

int calculateSignedInfoDigest(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, unsigned char* digBuf, int* digLen) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(digBuf);
    TSRK_RETURN_IF_NULL_PARAM(digLen);
    // Writes into the caller's buffer only. Unlike digestSignedParts, it stores nothing on the
    // signature.
    tessark::MallocPtr text(createXMLSignedInfo(pSigDoc, pSigInfo));
    TSRK_RETURN_IF_NOT(text, ERR_NULL_POINTER);
    const char* t = static_cast<const char*>(text.get());
    return calculateDigest(reinterpret_cast<const unsigned char*>(t), static_cast<int>(std::strlen(t)), DIGEST_SHA1,
                           digBuf, digLen);
}

int setSignatureValue(SignatureInfo* pSigInfo, const unsigned char* szSignature, int sigLen) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(szSignature);
    // Size and cryptographic checks both run before the old value is touched, so a rejected value
    // leaves the signature unchanged.
    TSRK_RETURN_IF_ERR(checkValueSize(pSigInfo, sigLen));
    TSRK_RETURN_IF_ERR(checkValueAgainstHash(pSigInfo, szSignature, sigLen));
    SignatureValue* pValue = nullptr;
    TSRK_RETURN_IF_ERR(tsrkSignatureValue_new(&pValue, nullptr, "RSA", szSignature, sigLen));
    if (pSigInfo->pSigValue) tsrkSignatureValue_free(pSigInfo->pSigValue);
    pSigInfo->pSigValue = pValue;
    // Unlike setSignatureValueFromFile, which patches the stored original text, this call discards
    // it.
    tsrkMemBuf_free(&pSigInfo->mbufOrigContent);
    return ERR_OK;
}

int setSignatureValueFromFile(SignatureInfo* pSigInfo, const char* szSigFile) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(szSigFile);
    tsrkDebug(3, __func__, "reading: %s", szSigFile);
    tessark::FilePtr f = tessark::openFile(szSigFile, "rb");
    TSRK_RETURN_IF_NOT(f, ERR_FILE_READ);
    std::string hex;
    unsigned char block[16384];
    size_t n;
    while ((n = std::fread(block, 1, sizeof(block), f.get())) > 0) {
        for (size_t i = 0; i < n; i++) {
            // Any non-hex byte, such as a space or a line break, is skipped, so line-wrapped or
            // spaced hex is accepted.
            if (!std::isxdigit(block[i])) continue;
            // More digits than any accepted value has: not a signature.
            TSRK_RETURN_IF_NOT(static_cast<int>(hex.size()) < kMaxHexDigits, ERR_SIGNATURE);
            hex += static_cast<char>(std::toupper(block[i]));
        }
    }
    unsigned char value[SIGNATURE_MAX_LEN];
    int vlen = sizeof(value);
    // An odd digit count cannot form whole bytes. Example: 256 digits decode to a 128-byte value.
    TSRK_RETURN_IF_NOT(hex.size() % 2 == 0, ERR_SIGNATURE);
    TSRK_RETURN_IF_ERR(hex2bin(hex.c_str(), value, &vlen));
    TSRK_RETURN_IF_ERR(checkValueSize(pSigInfo, vlen));
    TSRK_RETURN_IF_ERR(checkValueAgainstHash(pSigInfo, value, vlen));
    unsigned char b64[SIGNATURE_MAX_LEN * 2];
    int b64len = sizeof(b64);
    TSRK_RETURN_IF_NOT(encode(value, vlen, b64, &b64len) > 0, ERR_SIGNATURE);
    tsrkDebug(3, __func__, "input: %d - '%s'", static_cast<int>(hex.size()), hex.c_str());
    tsrkDebug(3, __func__, "decoded: %d", vlen);
    tsrkDebug(3, __func__, "encoded: %d - '%s'", b64len, b64);

    // The value's id is "#", then the signature id, then "-SIG"; a null signature id gives
    // "#-SIG".
    const std::string id = std::string("#") + (pSigInfo->szId ? pSigInfo->szId : "") + "-SIG";
    SignatureValue* pValue = nullptr;
    TSRK_RETURN_IF_ERR(tsrkSignatureValue_new(&pValue, id.c_str(), "RSA", value, vlen));
    // The stored text of a signature read from a container gets the value
    // in place of its empty one.
    TessarkMemBuf& orig = pSigInfo->mbufOrigContent;
    if (orig.pMem && orig.nLen > 0) {
        const std::string text(static_cast<const char*>(orig.pMem), static_cast<size_t>(orig.nLen));
        // Keeps the text up to and including the '>' of the opening tag, inserts the base64 value,
        // and keeps everything from "</SignatureValue>" on. If any of the three searches fails,
        // the stored text is left as it is.
        size_t at = text.find("<SignatureValue");
        size_t gt = at == std::string::npos ? std::string::npos : text.find('>', at);
        size_t end = gt == std::string::npos ? std::string::npos : text.find("</SignatureValue>", gt);
        if (end != std::string::npos) {
            // The whole old content goes, whatever it held: a value set
            // before is replaced, never appended to.
            std::string patched = text.substr(0, gt + 1);
            patched.append(reinterpret_cast<const char*>(b64), static_cast<size_t>(b64len));
            patched += text.substr(end);
            int err = tsrkMemAssignData(&orig, patched.data(), static_cast<long>(patched.size()));
            // If the patched text cannot be stored, the new value is freed and the old value and
            // old text both remain.
            if (err) {
                tsrkSignatureValue_free(pValue);
                return err;
            }
        }
    }
    if (pSigInfo->pSigValue) tsrkSignatureValue_free(pSigInfo->pSigValue);
    pSigInfo->pSigValue = pValue;
    return ERR_OK;
}

void swapBytes(unsigned char* src, int len) {
    // A null pointer, a non-positive length or an odd length leaves the buffer unchanged.
    if (!src || len <= 0 || len % 2 != 0) return;
    // Reverses the whole buffer in place. Example: bytes 01 02 03 04 become 04 03 02 01.
    for (int i = 0, j = len - 1; i < j; i++, j--) {
        unsigned char t = src[i];
        src[i] = src[j];
        src[j] = t;
    }
}

int setSignatureCert(SignatureInfo* pSigInfo, X509* cert) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(cert);
    TSRK_RETURN_IF_ERR(bindSignerCert(pSigInfo, cert));
    // The stored original text is dropped because the certificate reference in it no longer
    // matches.
    tsrkMemBuf_free(&pSigInfo->mbufOrigContent);
    return ERR_OK;
}

int setSignatureCertFile(SignatureInfo* pSigInfo, const char* certFile) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(certFile);
    X509* cert = nullptr;
    int err = ReadCertificate(&cert, certFile);
    if (err) {
        X509_free(cert);
        TSRK_RETURN_ERROR(err, "(err == 0)");
    }
    X509* held = tsrkSigInfo_GetSignersCert(pSigInfo);
    err = setSignatureCert(pSigInfo, cert);
    // Whether the signature took ownership is judged by comparing the certificate it held before
    // and after the call. If it did not take `cert`, the certificate is freed here, on success or
    // failure.
    if (!tessark::recordTookCert(held, tsrkSigInfo_GetSignersCert(pSigInfo), cert)) X509_free(cert);
    return err;
}

X509* getSignCertData(const SignatureInfo* pSignInfo) {
    // A null signature records ERR_NULL_POINTER and returns null.
    TSRK_RETURN_VALUE_IF_NOT(pSignInfo, ERR_NULL_POINTER, nullptr);
    return tsrkSigInfo_GetSignersCert(const_cast<SignatureInfo*>(pSignInfo));
}

int calculateSigInfoSignature(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, int nSigType, const char* keyfile,
                              const char* passwd, const char* certfile) {
    // Errors are cleared first, so the recorded list describes only this call.
    clearErrors();
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(keyfile);
    TSRK_RETURN_IF_NULL_PARAM(passwd);
    TSRK_RETURN_IF_NULL_PARAM(certfile);
    TSRK_RETURN_IF_NOT(nSigType == SIGNATURE_RSA, ERR_UNSUPPORTED_SIGNATURE);
    int err;
    try {
        err = signWithKeyFile(pSigDoc, pSigInfo, keyfile, passwd, certfile);
    }
    // Allocation exceptions from the signing steps become ERR_BAD_ALLOC and are recorded like any
    // other error.
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
    if (err) TSRK_RECORD(err, "(calculateSigInfoSignature(...) == 0)");
    return err;
}

int tsrkPrepareSignature(SignedDoc* pSigDoc, SignatureInfo** ppSigInfo, const char* manifest, const char* city,
                         const char* state, const char* zip, const char* country, X509* pCert, const char* id) {
    // The message is logged before the null checks, using orNull for each string argument.
    tsrkDebug(3, __func__,
              "Preparing signature manifest: %s country: %s, state: %s, city: %s, zip: %s, cert: %s, id: %s",
              orNull(manifest), orNull(country), orNull(state), orNull(city), orNull(zip), pCert ? "OK" : "ERROR",
              orNull(id));
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(ppSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(pCert);
    clearErrors();
    *ppSigInfo = nullptr;
    try {
        return prepare(pSigDoc, ppSigInfo, manifest, city, state, zip, country, pCert, id);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tsrkGetSignedHash(SignatureInfo* pSigInfo, char* pBuf, int* pBufLen, int enc, int bWithAsn1Prefix) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(pBufLen);
    const TessarkMemBuf* pMBuf = pSigInfo->pSigInfoRealDigest ? &pSigInfo->pSigInfoRealDigest->mbufDigestValue : nullptr;
    TSRK_RETURN_IF_NULL_PARAM(pMBuf);
    TSRK_RETURN_IF_NOT(pMBuf->pMem && pMBuf->nLen > 0 && pMBuf->nLen <= DIGEST_SHA1_LEN, ERR_NULL_PARAM);
    // Room for the optional prefix followed by at most one SHA-1 digest, which the check above
    // guarantees.
    unsigned char value[sizeof(g_sigPrefix) + DIGEST_SHA1_LEN];
    int len = 0;
    if (bWithAsn1Prefix) {
        std::memcpy(value, g_sigPrefix, sizeof(g_sigPrefix));
        len = sizeof(g_sigPrefix);
    }
    std::memcpy(value + len, pMBuf->pMem, static_cast<size_t>(pMBuf->nLen));
    len += static_cast<int>(pMBuf->nLen);
    // enc 1 returns base64 and enc 2 returns hex. Any other value copies the raw bytes, which
    // needs a buffer strictly longer than the data.
    if (enc == 1) {
        TSRK_RETURN_IF_NOT(len < 50, ERR_BUF_LEN);
        int rc = encode(value, len, reinterpret_cast<unsigned char*>(pBuf), pBufLen);
        return rc > 0 ? ERR_OK : ERR_BUF_LEN;
    }
    if (enc == 2) {
        TSRK_RETURN_IF_NOT(len < 50, ERR_BUF_LEN);
        return bin2hex(value, len, pBuf, pBufLen);
    }
    if (*pBufLen <= len) return ERR_BUF_LEN;
    std::memcpy(pBuf, value, static_cast<size_t>(len));
    *pBufLen = len;
    return ERR_OK;
}
