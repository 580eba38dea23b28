// The OCSP check of one certificate: request, optional request signature,
// the exchange with the responder, the responder's signature, nonce and
// status.
#include <tessark/TessarkCert.h>

#include <cstring>
#include <ctime>

#include <openssl/rand.h>

#include <tessark/TessarkDebug.h>
#include <tessark/TessarkLib.h>
#include <tessark/TessarkOCSP.h>

#include "internal/Errors.h"
#include "internal/Owners.h"

using namespace tessark;

int verifyCertificateByOCSP(X509* pCert, X509** caCerts, X509* notaryCert, const char* notaryURL,
                            const char* proxyHost, const char* proxyPort, const char* pkcs12file,
                            const char* pkcs12paswd, OCSP_RESPONSE** ppResp) {
    return verifyCertificateByOCSPWithIp(pCert, caCerts, notaryCert, notaryURL, proxyHost, proxyPort, pkcs12file,
                                         pkcs12paswd, ppResp, 0);
}

int verifyCertificateByOCSPWithIp(X509* pCert, X509** caCerts, X509* notaryCert, const char* notaryURL,
                                  const char* proxyHost, const char* proxyPort, const char* pkcs12file,
                                  const char* pkcs12paswd, OCSP_RESPONSE** ppResp, unsigned long ip) {
    if (ppResp) *ppResp = nullptr;
    TSRK_RETURN_IF_NOT((pCert), ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT((notaryURL), ERR_NULL_POINTER);
    // A nonce no earlier request carried: the SHA-1 of the current time and
    // of fresh random bytes.
    unsigned char seed[sizeof(time_t) + 16];
    time_t now = std::time(nullptr);
    std::memcpy(seed, &now, sizeof now);
    if (RAND_bytes(seed + sizeof now, 16) != 1) std::memset(seed + sizeof now, 0, 16);
    unsigned char nonce[DIGEST_SHA1_LEN + 5];
    int nonceLen = sizeof nonce;
    TSRK_RETURN_IF_ERR(calculateDigest(seed, sizeof seed, DIGEST_SHA1, nonce, &nonceLen));
    X509* issuer = nullptr;
    for (int i = 0; caCerts && caCerts[i]; ++i) issuer = caCerts[i];
    // The request names the given issuer: a certificate it did not issue is
    // not asked about under its name (an answer about the real issuer's
    // certificate would say nothing about this one).
    if (issuer) TSRK_RETURN_IF_ERR(isCertSignedByCERT(pCert, issuer));
    OCSP_REQUEST* rawReq = nullptr;
    TSRK_RETURN_IF_ERR(createOCSPRequest(nullptr, &rawReq, pCert, issuer, nonce, nonceLen));
    OcspRequestPtr req(rawReq);
    if (pkcs12file) TSRK_RETURN_IF_ERR(signOCSPRequestPKCS12(req.get(), pkcs12file, pkcs12paswd));
    OCSP_RESPONSE* rawResp = nullptr;
    int err = sendOCSPRequest(&rawResp, req.get(), notaryURL, proxyHost, proxyPort, ip);
    OcspResponsePtr resp(rawResp);
    if (err) TSRK_RETURN_ERROR(err, "(err == 0)");
    if (caCerts && notaryCert) {
        tsrkDebug(1, "verifyCertificateByOCSPWithIp", "Verify OCSP resp with known CA certs");
        TSRK_RETURN_IF_ERR(verifyOCSPResponse(resp.get(), caCerts, nullptr, notaryCert));
    }
    TSRK_RETURN_IF_ERR(checkNonceAndCertbyOCSP(resp.get(), pCert, nonce, nonceLen));
    if (ppResp) *ppResp = resp.release();
    return ERR_OK;
}
