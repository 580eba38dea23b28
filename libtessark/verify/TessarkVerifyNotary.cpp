// Verification of a signature's OCSP confirmation: the nonce binds it to
// the signature value, the expected responder signed it, the responder
// certificate was valid and issued by the expected CA, the signature refers
// to that certificate, and the recorded confirmation digest matches.
#include <tessark/TessarkVerify.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <tessark/TessarkCert.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkLib.h>

#include "cert/CertShared.h"
#include "cert/SigCheck.h"
#include "internal/ConfigAccess.h"
#include "internal/Sha1.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "internal/TimeText.h"
#include "model/Notary.h"
#include "model/ObjModel.h"
#include "verify/NotaryCheck.h"

using namespace tessark;

namespace tessark {

int verifyBasicSignedBy(OCSP_BASICRESP* basic, X509* notCert, const char* CApath, X509** caCerts, int failCode) {
    X509_STORE* rawStore = nullptr;
    TSRK_RETURN_IF_ERR(setup_verifyCERT(&rawStore, CApath, caCerts));
    X509StorePtr store(rawStore);
    X509StackPtr signers(sk_X509_new_null());
    TSRK_RETURN_IF_BAD_ALLOC(signers);
    if (!X509_add_cert(signers.get(), notCert, X509_ADD_FLAG_UP_REF)) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "");
    // Only the given responder certificate may have signed the response:
    // certificates the response carries itself are not considered. Found
    // among the trusted others, the signer is not verified further, and
    // its signature on the response is all that remains to check: it is
    // checked here with the contexts this thread keeps for the key, which
    // gives OCSP_basic_verify's answer without its algorithm look-ups.
    const unsigned long flags = OCSP_TRUSTOTHER | OCSP_NOINTERN;
    int rc = OCSP_basic_verify(basic, signers.get(), store.get(), flags | OCSP_NOSIGS);
    if (rc == 1) {
        EVP_PKEY* key = X509_get0_pubkey(notCert);
        const int signedByKey = key ? basicResponseSignedByKey(basic, key) : 0;
        rc = signedByKey < 0 ? OCSP_basic_verify(basic, signers.get(), store.get(), flags) : signedByKey;
    }
    ERR_clear_error();
    TSRK_RETURN_IF_NOT(rc == 1, failCode);
    return ERR_OK;
}

}  // namespace tessark

namespace {

// The one single response of a response: status and certificate id.
struct SingleInfo {
    int status = -1;
    std::string nameHash, keyHash;
    Asn1IntegerPtr serial;
};

bool singleInfo(OCSP_BASICRESP* basic, SingleInfo& out) {
    if (!basic || OCSP_resp_count(basic) != 1) return false;
    OCSP_SINGLERESP* single = OCSP_resp_get0(basic, 0);
    const OCSP_CERTID* cid = single ? OCSP_SINGLERESP_get0_id(single) : nullptr;
    if (!cid) return false;
    out.status = OCSP_single_get0_status(single, nullptr, nullptr, nullptr, nullptr);
    ASN1_OCTET_STRING* nh = nullptr;
    ASN1_OCTET_STRING* kh = nullptr;
    ASN1_INTEGER* serial = nullptr;
    if (!OCSP_id_get0_info(&nh, nullptr, &kh, &serial, const_cast<OCSP_CERTID*>(cid)) || !nh || !kh || !serial)
        return false;
    out.nameHash.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(nh)),
                        static_cast<size_t>(ASN1_STRING_length(nh)));
    out.keyHash.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(kh)),
                       static_cast<size_t>(ASN1_STRING_length(kh)));
    out.serial.reset(ASN1_INTEGER_dup(serial));
    return static_cast<bool>(out.serial);
}

// The confirmation must answer "good" about the signer's own certificate:
// serial number, issuer name hash and, where the certificate names its
// issuer's key, the issuer key hash.
int checkConfirmationSubject(OCSP_BASICRESP* basic, X509* signer) {
    SingleInfo info;
    TSRK_RETURN_IF_NOT(singleInfo(basic, info), ERR_OCSP_ONE_RESPONSE);
    int err = certStatusError(info.status);
    if (err) TSRK_RETURN_ERROR(err, "");
    TSRK_RETURN_IF_NOT((signer), ERR_WRONG_CERT);
    TSRK_RETURN_IF_NOT(ASN1_INTEGER_cmp(info.serial.get(), X509_get0_serialNumber(signer)) == 0, ERR_WRONG_CERT);
    unsigned char md[kSha1Len];
    if (!sha1Name(X509_get_issuer_name(signer), md)) {
        ERR_clear_error();
        TSRK_RETURN_ERROR(ERR_X509_DIGEST, "");
    }
    TSRK_RETURN_IF_NOT(info.nameHash == std::string(reinterpret_cast<char*>(md), kSha1Len), ERR_WRONG_CERT);
    int akLen = 0;
    unsigned char* ak = authorityKeyId(X509_get0_extensions(signer), &akLen);
    if (ak) {
        MallocPtr hold(ak);
        TSRK_RETURN_IF_NOT(info.keyHash == std::string(reinterpret_cast<char*>(ak), static_cast<size_t>(akLen)),
                           ERR_WRONG_CERT);
    }
    return ERR_OK;
}

// The times of a confirmation fit its signature and the verifier's clock,
// within the configured clock skew.
int checkConfirmationTimes(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo, OCSP_BASICRESP* basic,
                           X509* notCert) {
    TSRK_RETURN_IF_NOT((basic), ERR_OCSP_NO_BASIC_RESP);
    OCSP_SINGLERESP* single = OCSP_resp_get0(basic, 0);
    TSRK_RETURN_IF_NOT((single), ERR_OCSP_ONE_RESPONSE);
    ASN1_GENERALIZEDTIME* thisUpd = nullptr;
    ASN1_GENERALIZEDTIME* nextUpd = nullptr;
    OCSP_single_get0_status(single, nullptr, nullptr, &thisUpd, &nextUpd);
    const ASN1_GENERALIZEDTIME* producedAt = OCSP_resp_get0_produced_at(basic);
    time_t produced = 0, thisUpdate = 0, nextUpdate = 0;
    TSRK_RETURN_IF_NOT(producedAt && asn1time2time_t_local(producedAt, &produced) == ERR_OK, ERR_TIMESTAMP_DECODE);
    TSRK_RETURN_IF_NOT(thisUpd && asn1time2time_t_local(thisUpd, &thisUpdate) == ERR_OK, ERR_TIMESTAMP_DECODE);
    TSRK_RETURN_IF_NOT(!nextUpd || asn1time2time_t_local(nextUpd, &nextUpdate) == ERR_OK, ERR_TIMESTAMP_DECODE);
    time_t signedAt = 0, signedLatest = 0;
    TSRK_RETURN_IF_NOT(timeTextSpan(pSigDoc, pSigInfo->szTimeStamp, signedAt, signedLatest), ERR_TIMESTAMP_DECODE);
    int skew = configLookupInt(TSRK_OCSP_TIME_SKEW_KEY, TSRK_OCSP_TIME_SKEW_DEFAULT);
    if (skew < 0) skew = TSRK_OCSP_TIME_SKEW_DEFAULT;
    const time_t now = std::time(nullptr);
    tsrkDebug(3, "verifyNotaryInfoCERT", "signed: %ld produced: %ld this: %ld next: %ld now: %ld skew: %d",
              static_cast<long>(signedAt), static_cast<long>(produced), static_cast<long>(thisUpdate),
              static_cast<long>(nextUpdate), static_cast<long>(now), skew);
    // Confirmed before the signature existed: it cannot be about this one.
    TSRK_RETURN_IF_NOT(produced + skew >= signedAt, ERR_NOTARY_SIG_MATCH);
    // Produced in the future, or a status whose window does not hold the
    // moment it was produced.
    TSRK_RETURN_IF_NOT(produced <= now + skew, ERR_OCSP_RESP_STATUS);
    TSRK_RETURN_IF_NOT(thisUpdate <= produced + skew, ERR_OCSP_RESP_STATUS);
    TSRK_RETURN_IF_NOT(!nextUpd || nextUpdate + skew >= produced, ERR_OCSP_RESP_STATUS);
    // The responder's certificate was valid when the response it signed was
    // produced (the time the response itself states, not a copy of it).
    return isCertValid(notCert, produced);
}

int verifyNotaryInfoChecks(const SignedDoc* pSigDoc, SignatureInfo* pSigInfo, NotaryInfo* pNotInfo,
                           X509** caCerts, const char* CApath, X509* notCert) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(pNotInfo);
    // Without the responder's certificate a confirmation cannot be checked:
    // that is said plainly, not as a missing parameter.
    TSRK_RETURN_IF_NOT((notCert), ERR_OCSP_NOT_TRUSTED);
    TSRK_RETURN_IF_NULL_PARAM(caCerts);
    X509* directCA = nullptr;
    for (int i = 0; caCerts[i]; ++i) directCA = caCerts[i];
    TSRK_RETURN_IF_NOT((directCA), ERR_CERT_INVALID);

    // A signature without a value has nothing a confirmation could bind.
    const TessarkMemBuf* pMBuf1 = pSigInfo->pSigValue ? &pSigInfo->pSigValue->mbufSignatureValue : nullptr;
    if (!pMBuf1 || !pMBuf1->pMem || pMBuf1->nLen <= 0)
        TSRK_RETURN_ERROR(ERR_INCOMPLETE_SIGNATURE, "(signature has a value)");
    // The confirmation belongs to this very signature value.
    unsigned char dig[DIGEST_SHA1_LEN + 5];
    int digLen = sizeof dig;
    TSRK_RETURN_IF_ERR(calculateDigest(static_cast<const unsigned char*>(pMBuf1->pMem),
                                       static_cast<int>(pMBuf1->nLen), DIGEST_SHA1, dig, &digLen));
    MemBuf nonce;
    int err = tsrkNotInfo_GetOcspRealDigest(pNotInfo, nonce.get());
    bool bound = !err && nonce->pMem && nonce->nLen == digLen && std::memcmp(nonce->pMem, dig, static_cast<size_t>(digLen)) == 0;
    if (!bound) TSRK_RETURN_ERROR(ERR_NOTARY_SIG_MATCH, "(nonce == SHA1(signature value))");

    OcspResponsePtr pResp(tsrkNotInfo_GetOCSPResponse_Value(pNotInfo));
    if (!pResp) TSRK_RETURN_ERROR(ERR_NULL_PARAM, "((pResp))");
    // The response's basic part, decoded once for this thread (the same
    // bytes as pResp's) and only borrowed here.
    OCSP_BASICRESP* basic = tessark::borrowedBasicResponse(pNotInfo);
    ERR_clear_error();
    TSRK_RETURN_IF_NOT((basic), ERR_OCSP_WRONG_RESPID);
    TSRK_RETURN_IF_ERR(tessark::verifyBasicSignedBy(basic, notCert, CApath, caCerts, ERR_OCSP_RESP_NOT_TRUSTED));

    // The confirmation speaks about the signer's certificate, and says "good".
    TSRK_RETURN_IF_ERR(checkConfirmationSubject(basic, tsrkSigInfo_GetSignersCert(pSigInfo)));
    TSRK_RETURN_IF_ERR(checkConfirmationTimes(pSigDoc, pSigInfo, basic, notCert));

    TSRK_RETURN_IF_NOT((pNotInfo->timeProduced), ERR_NULL_POINTER);
    time_t produced = convertStringToTimeT(pSigDoc, pNotInfo->timeProduced);
    TSRK_RETURN_IF_NOT(produced != 0, ERR_TIMESTAMP_DECODE);
    TSRK_RETURN_IF_ERR(isCertValid(notCert, produced));
    TSRK_RETURN_IF_ERR(isCertSignedByCERT(notCert, directCA));
    // The signature must carry the responder's certificate and its reference,
    // or the confirmation it holds can never be checked.
    // (A reference that names another certificate is a wrong reference,
    // which verifyNotCert reports.)
    TSRK_RETURN_IF_NOT(tsrkSigInfo_GetOCSPRespondersCert(pSigInfo) &&
                           (tsrkSigInfo_GetCertIDOfType(pSigInfo, CERT_TYPE_RESPONDER) ||
                            tsrkSigInfo_GetCertIDOfType(pSigInfo, CERT_TYPE_UNKNOWN)),
                       ERR_OCSP_NOT_TRUSTED);
    TSRK_RETURN_IF_ERR(verifyNotCert(pSigInfo, pNotInfo));
    // The responder certificate the signature carries must be notCert.
    X509* carried = tsrkSigInfo_GetOCSPRespondersCert(pSigInfo);
    TSRK_RETURN_IF_NOT(carried && X509_cmp(carried, notCert) == 0, ERR_WRONG_CERT);
    TSRK_RETURN_IF_ERR(verifyNotaryDigest(pSigDoc, pNotInfo));
    return ERR_OK;
}

}  // namespace

// ---------------------------------------------------------------- interface

int setup_verifyCERT(X509_STORE** newX509_STORE, const char* CApath, X509** certs) {
    TSRK_RETURN_IF_NULL_PARAM(newX509_STORE);
    *newX509_STORE = nullptr;
    X509StorePtr store(X509_STORE_new());
    bool ok = static_cast<bool>(store);
    if (ok) ok = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file()) != nullptr;
    for (int i = 0; ok && certs && certs[i]; ++i) ok = X509_STORE_add_cert(store.get(), certs[i]) == 1;
    if (ok) {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
        ok = lookup != nullptr;
        if (ok) {
            int added = CApath ? X509_LOOKUP_add_dir(lookup, CApath, X509_FILETYPE_PEM)
                               : X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT);
            if (added != 1) {
                tsrkDebug(1, "setup_verifyCERT", "Error loading directory %s", CApath ? CApath : "");
                ok = false;
            }
        }
    }
    ERR_clear_error();
    if (!ok) TSRK_RETURN_ERROR(ERR_CERT_STORE_READ, "");
    *newX509_STORE = store.release();
    return ERR_OK;
}

int verifyNotaryInfoCERT(const SignedDoc* pSigDoc, SignatureInfo* pSigInfo, NotaryInfo* pNotInfo, X509** caCerts,
                         const char* CApath, X509* notCert) {
    try {
        return verifyNotaryInfoChecks(pSigDoc, pSigInfo, pNotInfo, caCerts, CApath, notCert);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int verifyNotaryInfo(const SignedDoc* pSigDoc, SignatureInfo* pSigInfo, NotaryInfo* pNotInfo, const char** caFiles,
                     const char* CApath, const char* notCertFile) {
    TSRK_RETURN_IF_NULL_PARAM(caFiles);
    TSRK_RETURN_IF_NULL_PARAM(CApath);
    TSRK_RETURN_IF_NULL_PARAM(notCertFile);
    try {
        std::vector<X509Ptr> owned;
        for (int i = 0; caFiles[i]; ++i) {
            X509* c = nullptr;
            if (ReadCertificate(&c, caFiles[i]) != ERR_OK || !c) TSRK_RETURN_ERROR(ERR_CERT_READ, "");
            owned.emplace_back(c);
        }
        X509* raw = nullptr;
        if (ReadCertificate(&raw, notCertFile) != ERR_OK || !raw) TSRK_RETURN_ERROR(ERR_CERT_READ, "");
        X509Ptr notCert(raw);
        std::vector<X509*> cas;
        for (auto& c : owned) cas.push_back(c.get());
        cas.push_back(nullptr);
        int err = verifyNotaryInfoCERT(pSigDoc, pSigInfo, pNotInfo, cas.data(), CApath, notCert.get());
        if (err) TSRK_RECORD(err, "(err == 0)");
        return err;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int verifyNotCert(SignatureInfo* pSigInfo, NotaryInfo* pNotInfo) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(pNotInfo);
    CertID* pCertID = tsrkSigInfo_GetCertIDOfType(pSigInfo, CERT_TYPE_RESPONDER);
    if (!pCertID && tsrkSigInfo_GetCertIDOfType(pSigInfo, CERT_TYPE_UNKNOWN)) {
        // The container references a certificate, but none that is the
        // responder's: the reference does not name this certificate.
        TSRK_RETURN_ERROR(ERR_WRONG_CERT, "(a certificate reference names the responder's certificate)");
    }
    TSRK_RETURN_IF_NOT((pCertID), ERR_NULL_POINTER);
    TessarkMemBuf* pDig = pCertID->pDigestValue ? &pCertID->pDigestValue->mbufDigestValue : nullptr;
    TSRK_RETURN_IF_NOT(pDig && pDig->pMem && pDig->nLen > 0, ERR_NULL_POINTER);
    X509* cert = tsrkSigInfo_GetOCSPRespondersCert(pSigInfo);
    TSRK_RETURN_IF_NOT((cert), ERR_WRONG_CERT);
    unsigned char md[kSha1Len];
    const unsigned int mdLen = kSha1Len;
    if (!sha1Cert(cert, md)) {
        ERR_clear_error();
        TSRK_RETURN_ERROR(ERR_X509_DIGEST, "");
    }
    TSRK_RETURN_IF_NOT(static_cast<long>(mdLen) == pDig->nLen && std::memcmp(md, pDig->pMem, mdLen) == 0,
                       ERR_WRONG_CERT);
    char serial[101] = {0};
    TSRK_RETURN_IF_ERR(ReadCertSerialNumber(serial, sizeof serial, cert));
    TSRK_RETURN_IF_NOT(pCertID->szIssuerSerial && std::strcmp(serial, pCertID->szIssuerSerial) == 0, ERR_WRONG_CERT);
    return ERR_OK;
}

int verifyNotaryDigest(const SignedDoc* pSigDoc, NotaryInfo* pNotInfo) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pNotInfo);
    unsigned char buf[40];
    int len = sizeof buf;
    TSRK_RETURN_IF_ERR(calculateNotaryInfoDigest(pSigDoc, pNotInfo, buf, &len));
    TessarkMemBuf* pRecorded = tsrkNotInfo_GetOcspDigest(pNotInfo);
    TSRK_RETURN_IF_NOT(pRecorded && pRecorded->pMem && pRecorded->nLen > 0, ERR_NULL_POINTER);
    int err = compareByteArrays(buf, len, static_cast<const unsigned char*>(pRecorded->pMem),
                                static_cast<int>(pRecorded->nLen));
    if (err) TSRK_RECORD(ERR_COMPARE, "(recorded notary digest == computed)");
    return err ? ERR_COMPARE : ERR_OK;
}

int notary2ocspBasResp(const SignedDoc* pSigDoc, NotaryInfo* pNotInfo, X509* notCert, OCSP_BASICRESP** pBasResp) {
    return rebuildBasicResponse(pSigDoc, pNotInfo, notCert, pBasResp);
}

X509_ALGOR* setCIDAlgorithm(const EVP_MD* type) { return certIdAlgorithm(type); }

X509_ALGOR* setSignAlgorithm(const EVP_MD* type) { return signatureAlgorithm(type); }
