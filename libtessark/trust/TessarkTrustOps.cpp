// The one-call operations on the trust configuration: confirm a signature
// with the configured responder, sign and confirm with the card, check a
// confirmation, a signature with its confirmation, and any certificate by
// OCSP, each against the configured CAs and responder certificates.
#include <tessark/TessarkConfig.h>  // declares what this file defines

#include <cstring>
#include <ctime>
#include <string>

#include <tessark/TessarkCert.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkOCSP.h>
#include <tessark/TessarkPKCS11.h>
#include <tessark/TessarkVerify.h>

#include "internal/Errors.h"
#include "internal/Owners.h"
#include "ocsp/OcspShared.h"
#include "trust/TrustShared.h"

using namespace tessark;

namespace {

// The name passed to tsrkDebug by every call in this file.
const char kFn[] = "TessarkTrust";

// Buffers of the responder's name or key hash and of its CA's name.
constexpr int kCnLen = 200;
constexpr int kCaLen = 100;
// Used by verifyNotary for both the responder name or key hash and its CA name.
constexpr int kNotaryNameLen = 300;

const char* orNullText(const char* s) { return s ? s : "NULL"; }

// Where and how OCSP requests go, from the configuration.
struct OcspSettings {
    // Each accessor below returns null when its option is off, so the OCSP calls get null for
    // settings not in use.
    bool sign = false;
    std::string pkcsFile, pkcsPass;
    bool havePass = false;
    bool proxy = false;
    std::string proxyHost, proxyPort;

    // The returned pointers stay valid only while this object and its strings are unchanged.
    const char* file() const { return sign ? pkcsFile.c_str() : nullptr; }
    const char* pass() const { return sign && havePass ? pkcsPass.c_str() : nullptr; }
    const char* host() const { return proxy ? proxyHost.c_str() : nullptr; }
    const char* port() const { return proxy ? proxyPort.c_str() : nullptr; }
};

// Reads the token and proxy settings; the token's password is required
// when `needPassword`.
int readOcspSettings(OcspSettings& s, bool needPassword) {
    s.sign = ConfigItem_lookup_bool("SIGN_OCSP", 1) != 0;
    if (s.sign) {
        if (!trust::lookup("TESSARK_PKCS_FILE", s.pkcsFile)) TSRK_RETURN_ERROR(ERR_OCSP_PKCS12_NO_FILE, "(TESSARK_PKCS_FILE)");
        // The password is optional unless needPassword is set. notarizeSignatureWithIp passes
        // false, tsrkVerifyCertByOCSPWithIp passes true.
        s.havePass = trust::lookup("TESSARK_PKCS_PASSWD", s.pkcsPass);
        if (needPassword && !s.havePass) TSRK_RETURN_ERROR(ERR_OCSP_PKCS12_NO_PASSWD, "(TESSARK_PKCS_PASSWD)");
    }
    s.proxy = ConfigItem_lookup_bool("USE_PROXY", 1) != 0;
    if (s.proxy) {
        if (!trust::lookup("TESSARK_PROXY_HOST", s.proxyHost) || !trust::lookup("TESSARK_PROXY_PORT", s.proxyPort))
            TSRK_RETURN_ERROR(ERR_WRONG_URL_OR_PROXY, "(TESSARK_PROXY_HOST and TESSARK_PROXY_PORT)");
        tsrkDebug(4, kFn, "proxy: %s port : %s", s.proxyHost.c_str(), s.proxyPort.c_str());
    }
    return ERR_OK;
}

// The OCSP URL for certificates of the CA named in issuerDN, copied out of
// the store.
int selectUrl(const char* issuerDN, std::string& url) {
    const char* p = nullptr;
    // A null issuerDN is passed through, and selection failures return the store's error
    // unchanged.
    TSRK_RETURN_IF_ERR(tsrkSelectOcspUrl(issuerDN, &p));
    url = p;
    return ERR_OK;
}

// The responder's certificate must have been issued by the CA the chain
// ends with and valid when the response was produced.
int checkResponderCert(OCSP_RESPONSE* resp, X509* respCert, X509* directCA) {
    // Checks run in a fixed order: the CA's signature on the responder certificate, then the basic
    // response, then its produced-at time. The certificate must be valid at that produced time,
    // not at the current time.
    TSRK_RETURN_IF_NOT((directCA), ERR_CERT_INVALID);
    TSRK_RETURN_IF_ERR(isCertSignedByCERT(respCert, directCA));
    OcspBasicRespPtr basic(OCSP_response_get1_basic(resp));
    TSRK_RETURN_IF_NOT((basic), ERR_OCSP_NO_BASIC_RESP);
    const ASN1_GENERALIZEDTIME* producedAt = OCSP_resp_get0_produced_at(basic.get());
    time_t produced = 0;
    TSRK_RETURN_IF_NOT(producedAt && asn1time2time_t_local(producedAt, &produced) == ERR_OK, ERR_TIMESTAMP_DECODE);
    return isCertValid(respCert, produced);
}

}  // namespace

// ---------------------------------------------------------------- confirmations

int notarizeSignature(SignedDoc* pSigDoc, SignatureInfo* pSigInfo) {
    return notarizeSignatureWithIp(pSigDoc, pSigInfo, 0);
}

// Fetches a confirmation for the signature from the URL chosen by its issuer and stores it. It
// then finds the responder's name or key hash and its chain in the response, and tries each
// configured certificate of that responder in index order until one verifies. On any failure, the
// stored confirmation is dropped.
int notarizeSignatureWithIp(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, unsigned long ip) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    try {
        OcspSettings settings;
        TSRK_RETURN_IF_ERR(readOcspSettings(settings, false));
        // The CA named in the signer's certificate reference chooses the URL;
        // without one, the certificate's own issuer name.
        std::string issuer;
        if (const char* name = tsrkSigInfo_GetSignersCert_IssuerName(pSigInfo)) {
            issuer = name;
        } else if (X509* signer = tsrkSigInfo_GetSignersCert(pSigInfo)) {
            MemBuf dn;
            if (tsrkCertGetIssuerDN(signer, dn.get()) == ERR_OK) issuer = dn.bytes();
        }
        std::string url;
        // An empty issuer is passed as null to the URL selection.
        TSRK_RETURN_IF_ERR(selectUrl(issuer.empty() ? nullptr : issuer.c_str(), url));
        // The confirmation is stored unverified first (its nonce and subject
        // are checked), then verified with the configured responders below.
        TSRK_RETURN_IF_ERR(getConfirmationWithIp(pSigDoc, pSigInfo, nullptr, nullptr, settings.file(), settings.pass(),
                                                 url.c_str(), settings.host(), settings.port(), ip));
        // The confirmation is looked up again by the signature's id, since getConfirmationWithIp
        // stores it in the document.
        NotaryInfo* pNotInfo = getNotaryWithSigId(pSigDoc, pSigInfo->szId);
        OcspResponsePtr resp(pNotInfo ? tsrkNotInfo_GetOCSPResponse_Value(pNotInfo) : nullptr);
        int err = ERR_OK;
        if (!pNotInfo || !resp) {
            TSRK_RECORD(ERR_NOTARY_SIG_MATCH, "(the signature holds the confirmation)");
            err = ERR_NOTARY_SIG_MATCH;
        }
        trust::ChainArray chain;
        int type = 0;
        int lastFailure = ERR_OK;
        char cn[kCnLen] = {0};
        char ca[kCaLen] = {0};
        // Fills type with the responder id kind. It also fills cn with the responder's name or key
        // hash text, ca with its CA's name, and chain with that CA chain.
        if (!err) err = tsrkFindOcspCnCaAndCerts(resp.get(), &type, chain.data(), chain.count(), cn, kCnLen, ca, kCaLen);
        if (!err)
            err = trust::checkResponderServes(type == RESPID_NAME_TYPE ? cn : nullptr, type == RESPID_KEY_TYPE ? cn : nullptr,
                                              tsrkSigInfo_GetSignersCert(pSigInfo));
        bool tried = false;
        // n indexes the configured certificates of this responder. The loop runs until a lookup
        // error, no certificate at index n, or a successful verification.
        for (int n = 0; !err; ++n) {
            X509* raw = nullptr;
            const int found = findResponderByCNAndHashAndIndex(&raw, type == RESPID_NAME_TYPE ? cn : nullptr,
                                                               type == RESPID_KEY_TYPE ? cn : nullptr, n);
            X509Ptr respCert(raw);
            tsrkDebug(3, kFn, "Find notary: %s idx: %d cert: %s", cn, n, respCert ? "OK" : "NULL");
            // When found is 0 and respCert is null, the certificates are used up, err stays 0, and
            // lastFailure decides the result.
            if (found || !respCert) {
                err = found;
                break;
            }
            tried = true;
            lastFailure = finalizeAndVerifyNotary(pSigDoc, pSigInfo, pNotInfo, chain.data(), respCert.get());
            if (!lastFailure) break;
            // The next certificate is tried on a signature without this one;
            // the last failure stands when none is left.
            removeNotaryInfoCert(pSigInfo);
        }
        if (!err) err = lastFailure;
        // No error and nothing tried means no configured certificate exists at index 0.
        if (!err && !tried) {
            TSRK_RECORD(ERR_OCSP_NOT_TRUSTED, "(a certificate of the responder is configured)");
            err = ERR_OCSP_NOT_TRUSTED;
        }
        if (err) {
            // Nothing unchecked stays behind: a later write would store it.
            if (pSigInfo->pNotary) dropConfirmation(pSigInfo);
            return err;
        }
        // Failed attempts in the loop may have recorded errors. A successful result clears them.
        clearErrors();
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

// ---------------------------------------------------------------- signing

int signDocument(SignedDoc* pSigDoc, SignatureInfo** ppSigInfo, const char* pin, const char* manifest,
                 const char* city, const char* state, const char* zip, const char* country) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(ppSigInfo);
    *ppSigInfo = nullptr;
    clearErrors();
    tsrkDebug(3, kFn, "Creating new digital signature");
    try {
        SignatureInfo* pSigInfo = nullptr;
        // The id is kept as its own copy so the failure path below can delete the new signature by
        // id.
        TSRK_RETURN_IF_ERR(SignatureInfo_new(&pSigInfo, pSigDoc, nullptr));
        const std::string id = pSigInfo->szId ? pSigInfo->szId : "";
        int err = addAllDocInfos(pSigDoc, pSigInfo);
        if (!err && (city || state || zip || country))
            err = setSignatureProductionPlace(pSigInfo, city, state, zip, country);
        if (!err && manifest) err = addSignerRole(pSigInfo, 0, manifest, -1, 0);
        // The signing slot comes from TESSARK_SIGNATURE_SLOT. Any nonzero result is reported as
        // ERR_PKCS_SIGN_DATA.
        if (!err && calculateSignatureWithNatID(pSigDoc, pSigInfo, ConfigItem_lookup_int("TESSARK_SIGNATURE_SLOT", 0),
                                                pin) != ERR_OK) {
            TSRK_RECORD(ERR_PKCS_SIGN_DATA, "");
            err = ERR_PKCS_SIGN_DATA;
        }
        if (err) {
            // A signature that was not made leaves nothing in the container.
            SignatureInfo_delete(pSigDoc, id.c_str());
            return err;
        }
        *ppSigInfo = pSigInfo;
        // *ppSigInfo is set before notarizing, so if the confirmation fails, the signature stays
        // in the container and is still returned. Only its confirmation is dropped.
        return notarizeSignature(pSigDoc, pSigInfo);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

// ---------------------------------------------------------------- verification

int verifyNotary(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, NotaryInfo* pNotInfo) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(pNotInfo);
    try {
        // The certificate the signature carries selects the same one among
        // the responder's configured certificates.
        char serial[101] = {0};
        const bool carried = tsrkSigInfo_GetOCSPRespondersCert(pSigInfo) != nullptr;
        // The serial must fit in 100 characters plus the terminating null.
        if (carried) TSRK_RETURN_IF_ERR(ReadCertSerialNumber(serial, sizeof serial, tsrkSigInfo_GetOCSPRespondersCert(pSigInfo)));
        TessarkMemBuf* pId = tsrkNotInfo_GetResponderId(pNotInfo);
        // A missing or empty responder id is rejected before any lookup.
        TSRK_RETURN_IF_NOT(pId && pId->pMem && pId->nLen > 0, ERR_NULL_POINTER);
        const std::string id(static_cast<const char*>(pId->pMem), static_cast<size_t>(pId->nLen));
        char name[kNotaryNameLen] = {0};
        char ca[kNotaryNameLen] = {0};
        X509* raw = nullptr;
        int err = ERR_OK;
        // A name id has its CN extracted. A key id is turned into hash text. Either one then finds
        // the responder's CA and certificate.
        if (pNotInfo->nRespIdType == RESPID_NAME_TYPE) {
            err = findCN(id.c_str(), name, kNotaryNameLen);
            tsrkDebug(3, kFn, "Responder text: %s", name);
            if (!err) err = findResponderCA(ca, kNotaryNameLen, name, nullptr);
            if (!err) err = findResponder(&raw, name, nullptr, carried ? serial : nullptr);
        } else if (pNotInfo->nRespIdType == RESPID_KEY_TYPE) {
            const std::string hash = trust::keyHashText(reinterpret_cast<const unsigned char*>(id.data()), id.size());
            tsrkDebug(3, kFn, "Responder bin: %s", hash.c_str());
            // The hash text plus its null must fit the 300-byte buffer.
            err = hash.size() < sizeof name ? ERR_OK : ERR_BUF_LEN;
            if (!err) {
                std::memcpy(name, hash.c_str(), hash.size() + 1);
                err = findResponderCA(ca, kNotaryNameLen, nullptr, name);
            }
            if (!err) err = findResponder(&raw, nullptr, name, carried ? serial : nullptr);
        } else {
            // Any other responder id kind is rejected.
            TSRK_RETURN_ERROR(ERR_OCSP_WRONG_RESPID, "");
        }
        X509Ptr respCert(raw);
        trust::ChainArray chain;
        if (!err) err = findCAChainForCN(chain.data(), chain.count(), ca);
        if (!err)
            err = trust::checkResponderServes(pNotInfo->nRespIdType == RESPID_NAME_TYPE ? name : nullptr,
                                              pNotInfo->nRespIdType == RESPID_KEY_TYPE ? name : nullptr,
                                              tsrkSigInfo_GetSignersCert(pSigInfo));
        // Any lookup or serving failure is reported as ERR_OCSP_NOT_TRUSTED in place of its own
        // code.
        if (err) TSRK_RETURN_ERROR(ERR_OCSP_NOT_TRUSTED, "(the responder and its CA are configured)");
        // Taken before a possible release, this pointer stays valid either way. If the signature
        // takes the certificate, the signature owns it. Otherwise respCert frees it at scope end.
        X509* pRespCert = respCert.get();
        if (respCert && !carried) {
            TSRK_RETURN_IF_ERR(tsrkSigInfo_SetOCSPRespondersCert(pSigInfo, respCert.get()));
            // The signature owns it from now on.
            respCert.release();
            tsrkDebug(3, kFn, "assigned notary cert because it was missing");
        }
        std::string caPath;
        // CA_CERT_PATH is optional and passed as null when unset.
        const bool havePath = trust::lookup("CA_CERT_PATH", caPath);
        err = verifyNotaryInfoCERT(pSigDoc, pSigInfo, pNotInfo, chain.data(), havePath ? caPath.c_str() : nullptr,
                                   pRespCert);
        tsrkDebug(3, kFn, "Verifying Notary %s - %s", orNullText(pNotInfo->szId), err ? "ERROR" : "OK");
        if (err) TSRK_RETURN_ERROR(err, "(err == 0)");
        // Checks the certificate the signature now carries, whether it was carried already or just
        // assigned, against the last certificate of the CA chain.
        err = isCertSignedByCERT(tsrkSigInfo_GetOCSPRespondersCert(pSigInfo), chain.last());
        tsrkDebug(3, kFn, "\tCertificate trusted - %s", err ? "ERROR" : "OK");
        if (err) TSRK_RETURN_ERROR(err, "(err == 0)");
        // The digest check runs only after the responder and its certificate have passed.
        err = verifyNotaryDigest(pSigDoc, pNotInfo);
        tsrkDebug(3, kFn, "\tNotary digest - %s", err ? "ERROR" : "OK");
        if (err) TSRK_RETURN_ERROR(err, "(err == 0)");
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

// Verifies the signature against the CA of its signer's certificate, then requires a confirmation
// for the signature and verifies that.
int verifySignatureAndNotary(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, const char* szFileName) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    X509* signer = tsrkSigInfo_GetSignersCert(pSigInfo);
    TSRK_RETURN_IF_NOT((signer), ERR_NULL_CERT_POINTER);
    X509* raw = nullptr;
    TSRK_RETURN_IF_ERR(findCAForCertificate(&raw, signer));
    X509Ptr ca(raw);
    TSRK_RETURN_IF_ERR(verifySignatureInfoCERT(pSigDoc, pSigInfo, ca.get(), szFileName, 1, nullptr, 0));
    // The CA certificate is freed here because the confirmation check does not use it.
    ca.reset();
    NotaryInfo* pNotInfo = getNotaryWithSigId(pSigDoc, pSigInfo->szId);
    if (!pNotInfo) {
        tsrkDebug(3, kFn, "\tSignature has no OCSP confirmation!\n");
        TSRK_RETURN_ERROR(ERR_NO_OCSP, "");
    }
    return verifyNotary(pSigDoc, pSigInfo, pNotInfo);
}

// ---------------------------------------------------------------- certificates

int tsrkVerifyCertByOCSP(X509* pCert, OCSP_RESPONSE** ppResp) { return tsrkVerifyCertByOCSPWithIp(pCert, ppResp, 0); }

// Unlike notarizing, this requires the token password when requests are signed. On success,
// *ppResp receives the response, which the caller then owns. On any failure, *ppResp stays null.
int tsrkVerifyCertByOCSPWithIp(X509* pCert, OCSP_RESPONSE** ppResp, unsigned long ip) {
    if (ppResp) *ppResp = nullptr;
    TSRK_RETURN_IF_NULL_PARAM(pCert);
    try {
        OcspSettings settings;
        TSRK_RETURN_IF_ERR(readOcspSettings(settings, true));
        MemBuf dn;
        TSRK_RETURN_IF_ERR(tsrkCertGetIssuerDN(pCert, dn.get()));
        const std::string issuer = dn.bytes();
        std::string url;
        TSRK_RETURN_IF_ERR(selectUrl(issuer.c_str(), url));
        OcspResponsePtr resp;
        {
            // The issuer chain lives only for the request. The response's own chain is found
            // separately below.
            trust::ChainArray issuerChain;
            char caName[kCaLen] = {0};
            TSRK_RETURN_IF_ERR(tsrkFindCaChainForCert(pCert, issuerChain.data(), issuerChain.count(), caName, kCaLen));
            OCSP_RESPONSE* raw = nullptr;
            int err = verifyCertificateByOCSPWithIp(pCert, issuerChain.data(), nullptr, url.c_str(), settings.host(),
                                                    settings.port(), settings.file(), settings.pass(), &raw, ip);
            resp.reset(raw);
            tsrkDebug(3, kFn, "OCSP verification - RC: %d, resp: %s", err, resp ? "OK" : "NULL");
            // On a failed request, resp frees any response that came back.
            if (err) return err;
        }
        trust::ChainArray chain;
        int type = 0;
        char cn[kCnLen] = {0};
        char ca[kCaLen] = {0};
        TSRK_RETURN_IF_ERR(tsrkFindOcspCnCaAndCerts(resp.get(), &type, chain.data(), chain.count(), cn, kCnLen, ca, kCaLen));
        TSRK_RETURN_IF_ERR(trust::checkResponderServes(type == RESPID_NAME_TYPE ? cn : nullptr,
                                                       type == RESPID_KEY_TYPE ? cn : nullptr, pCert));
        int err = ERR_OK;
        bool tried = false;
        // Tries the configured certificates of the responder by index, as notarizing does. Unlike
        // notarizing, the response is not changed between attempts.
        for (int n = 0;; ++n) {
            X509* raw = nullptr;
            const int found = findResponderByCNAndHashAndIndex(&raw, type == RESPID_NAME_TYPE ? cn : nullptr,
                                                               type == RESPID_KEY_TYPE ? cn : nullptr, n);
            X509Ptr respCert(raw);
            tsrkDebug(3, kFn, "Find notary: %s idx: %d cert: %s", cn, n, respCert ? "OK" : "NULL");
            // A lookup error replaces the previous attempt's failure.
            if (found) err = found;
            if (found || !respCert) break;
            tried = true;
            // The last attempt's failure stands when no certificate is left.
            err = verifyOCSPResponse(resp.get(), chain.data(), nullptr, respCert.get());
            // The responder certificate must also chain to the response's CA and be valid when the
            // response was produced.
            if (!err) err = checkResponderCert(resp.get(), respCert.get(), chain.last());
            if (!err) break;
        }
        if (!err && !tried) TSRK_RETURN_ERROR(ERR_OCSP_NOT_TRUSTED, "(a certificate of the responder is configured)");
        if (err) return err;
        clearErrors();
        // release hands ownership of the response to the caller.
        if (ppResp) *ppResp = resp.release();
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}
