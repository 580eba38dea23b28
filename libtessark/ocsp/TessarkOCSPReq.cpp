// OCSP requests (certificate id, nonce, optional signature), obtaining a
// confirmation for a signature, and checking responses against a responder
// certificate, a certificate and a nonce.
#include <tessark/TessarkOCSP.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <tessark/TessarkCert.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkLib.h>
#include <tessark/TessarkVerify.h>

#include "cert/CertShared.h"
#include "internal/CertHandOver.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "model/ObjModel.h"
#include "ocsp/OcspShared.h"
#include "verify/NotaryCheck.h"

using namespace tessark;

namespace {

// Lets the debug line print a missing proxy host or port as an empty string instead of handing
// null to a %s.
const char* orEmpty(const char* s) { return s ? s : ""; }

// The raw bytes of the value of the one "OCSP Nonce" extension of a basic
// response, or false when there is not exactly one extension of that name.
bool responseNonce(OCSP_BASICRESP* bs, std::string& value) {
    // Counts every extension of the basic response, not only nonces, so a response that carries a
    // nonce plus any other extension also gives false.
    if (OCSP_BASICRESP_get_ext_count(bs) != 1) return false;
    X509_EXTENSION* ext = OCSP_BASICRESP_get_ext(bs, 0);
    if (!ext) return false;
    char name[80] = {0};
    // With no_name 0 a known object is written as its long name, which is how the nonce extension
    // is recognised; a name longer than the buffer is cut and cannot match.
    if (OBJ_obj2txt(name, sizeof name, X509_EXTENSION_get_object(ext), 0) <= 0) return false;
    if (std::strcmp(name, "OCSP Nonce") != 0) return false;
    const ASN1_OCTET_STRING* os = X509_EXTENSION_get_data(ext);
    if (!os) return false;
    // The extnValue contents are copied as they stand: raw digest bytes for a nonce added by
    // addRawNonce, or an inner DER OCTET STRING (tag and length first) for one added by
    // OCSP_request_add1_nonce; checkNonceAndCertbyOCSP tells the two apart.
    value.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(os)), static_cast<size_t>(ASN1_STRING_length(os)));
    return true;
}

// Adds the nonce in its raw form (extnValue holds the bytes themselves) to a
// request or a basic response, replacing an existing nonce.
template <typename Adder>
int addRawNonce(Adder add, const unsigned char* val, int len) {
    // A length below 1 is taken as 16.
    if (len < 1) len = 16;
    std::string random;
    // Without a value the nonce is len random bytes, kept in `random` so that val stays valid
    // until the extension has been added.
    if (!val) {
        random.assign(static_cast<size_t>(len), '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&random[0]), len) != 1) return 0;
        val = reinterpret_cast<const unsigned char*>(random.data());
    }
    // The add1_ext_i2d functions encode the string into a new extension, so the string made here
    // is freed by its owner whatever the outcome.
    Asn1OctetStringPtr os(ASN1_OCTET_STRING_new());
    if (!os || ASN1_OCTET_STRING_set(os.get(), val, len) != 1) return 0;
    // Any result of the adder other than 1 is reported as 0.
    return add(os.get()) == 1 ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------- helpers

unsigned char* decodeHex(const char* str) {
    TSRK_RETURN_VALUE_IF_NULL_PARAM(str, nullptr);
    static const char kDigits[] = "0123456789ABCDEF";
    size_t n = std::strlen(str);
    // Each output byte takes three characters (two digits and a separator), and calloc zero-fills
    // the rest: "0A:FF" (n 5) gives 0x0A from i 0 and 0xFF from i 3 in a 3-byte block whose last
    // byte stays 0. The caller is not told the byte count.
    unsigned char* out = static_cast<unsigned char*>(std::calloc(1, n / 3 + 2));
    TSRK_RETURN_VALUE_IF_BAD_ALLOC(out, nullptr);
    size_t j = 0;
    // The character at i + 2 is skipped unread, whatever it is.
    for (size_t i = 0; i + 1 < n; i += 3) {
        // strchr finds the string's terminator when asked for '\0'; the *hi and *lo tests keep
        // that from counting as a digit.
        const char* hi = std::strchr(kDigits, str[i]);
        const char* lo = std::strchr(kDigits, str[i + 1]);
        // A character that is no upper-case hex digit counts as 0.
        int h = (hi && *hi) ? static_cast<int>(hi - kDigits) : 0;
        int l = (lo && *lo) ? static_cast<int>(lo - kDigits) : 0;
        out[j++] = static_cast<unsigned char>(h * 16 + l);
    }
    return out;
}

// Like authorityKeyId's result, the returned bytes are released with free, as createOCSPCertid and
// checkNonceAndCertbyOCSP do.
unsigned char* get_authority_key(const STACK_OF(X509_EXTENSION) * exts, int* pLen) {
    return tessark::authorityKeyId(exts, pLen);
}

OCSP_CERTID* createOCSPCertid(X509* cert, X509* issuer) {
    if (!cert) return nullptr;
    int keyLen = 0;
    // The certificate's own authority key identifier is preferred, because it can serve as
    // issuerKeyHash without the issuer certificate.
    unsigned char* key = tessark::authorityKeyId(X509_get0_extensions(cert), &keyLen);
    if (!key || keyLen <= 0) {
        std::free(key);
        // Without that identifier, OpenSSL computes the id from the issuer certificate; with
        // neither, there is no id.
        if (!issuer) {
            tsrkDebug(1, "createOCSPCertid", "Unable to fill in CID");
            return nullptr;
        }
        OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cert, issuer);
        if (!id) {
            ERR_clear_error();
            tsrkDebug(1, "createOCSPCertid", "Unable to fill in CID");
        }
        return id;
    }
    // From here, keyHold frees the identifier on every return.
    MallocPtr keyHold(key);
    // The id is made for the issuer name with a placeholder key, and its
    // issuerKeyHash then set to the authority key identifier itself.
    Owner<ASN1_BIT_STRING, ASN1_BIT_STRING_free> placeholder(ASN1_BIT_STRING_new());
    OCSP_CERTID* id = placeholder ? OCSP_cert_id_new(EVP_sha1(), X509_get_issuer_name(cert), placeholder.get(),
                                                     X509_get0_serialNumber(cert))
                                  : nullptr;
    ASN1_OCTET_STRING* keyHash = nullptr;
    // OCSP_id_get0_info hands back the id's own issuerKeyHash, so setting it changes the id in
    // place.
    if (!id || !OCSP_id_get0_info(nullptr, nullptr, &keyHash, nullptr, id) || !keyHash ||
        ASN1_OCTET_STRING_set(keyHash, key, keyLen) != 1) {
        OCSP_CERTID_free(id);
        ERR_clear_error();
        tsrkDebug(1, "createOCSPCertid", "Unable to fill in CID");
        return nullptr;
    }
    return id;
}

// A null request gives 0 before any random bytes are drawn.
int MY_OCSP_request_add1_nonce(OCSP_REQUEST* req, unsigned char* val, int len) {
    if (!req) return 0;
    return addRawNonce(
        [req](ASN1_OCTET_STRING* os) {
            // X509V3_ADD_REPLACE keeps a single nonce extension on the request.
            return OCSP_REQUEST_add1_ext_i2d(req, NID_id_pkix_OCSP_Nonce, os, 0, X509V3_ADD_REPLACE);
        },
        val, len);
}

int MY_OCSP_basic_add1_nonce(OCSP_BASICRESP* resp, unsigned char* val, int len) {
    if (!resp) return 0;
    return addRawNonce(
        [resp](ASN1_OCTET_STRING* os) {
            return OCSP_BASICRESP_add1_ext_i2d(resp, NID_id_pkix_OCSP_Nonce, os, 0, X509V3_ADD_REPLACE);
        },
        val, len);
}

// ---------------------------------------------------------------- requests

int createOCSPRequest(SignedDoc* pSigDoc, OCSP_REQUEST** req, X509* cert, X509* pCACert, unsigned char* nonce,
                      int nlen) {
    TSRK_RETURN_IF_NULL_PARAM(req);
    TSRK_RETURN_IF_NULL_PARAM(cert);
    // nonce must be given here, so addRawNonce never draws random bytes for a request made by this
    // function.
    TSRK_RETURN_IF_NULL_PARAM(nonce);
    *req = OCSP_REQUEST_new();
    TSRK_RETURN_IF_BAD_ALLOC(*req);
    // pCACert may be null when the certificate carries an authority key identifier.
    OCSP_CERTID* id = createOCSPCertid(cert, pCACert);
    // OCSP_request_add0_id takes the id only on success; on failure it is still ours and is freed
    // here.
    if (id && !OCSP_request_add0_id(*req, id)) {
        OCSP_CERTID_free(id);
        id = nullptr;
    }
    if (!id) {
        // Without the certificate id the request asks about nothing.
        OCSP_REQUEST_free(*req);
        *req = nullptr;
        TSRK_RETURN_ERROR(ERR_NULL_POINTER, "((id))");
    }
    int ok;
    // Formats 1.0, 1.1 and 1.3 carry the nonce raw, with extnValue holding the bytes themselves.
    // Any other format, or no document, gets OpenSSL's form, where extnValue wraps them in an
    // inner OCTET STRING.
    if (pSigDoc && (isVersion(pSigDoc, "1.0") || isVersion(pSigDoc, "1.1") || isVersion(pSigDoc, "1.3"))) {
        ok = MY_OCSP_request_add1_nonce(*req, nonce, nlen);
    } else {
        // OCSP_request_add1_nonce appends, so an existing nonce is removed first to keep at most
        // one.
        int old = OCSP_REQUEST_get_ext_by_NID(*req, NID_id_pkix_OCSP_Nonce, -1);
        if (old >= 0) X509_EXTENSION_free(OCSP_REQUEST_delete_ext(*req, old));
        ok = OCSP_request_add1_nonce(*req, nonce, nlen);
    }
    // On failure the request is freed and *req nulled, so the caller never holds a half-built
    // request.
    if (ok != 1) {
        ERR_clear_error();
        OCSP_REQUEST_free(*req);
        *req = nullptr;
        TSRK_RETURN_ERROR(ERR_OCSP_NO_NONCE, "(ok == 1)");
    }
    return ERR_OK;
}

int signOCSPRequestPKCS12(OCSP_REQUEST* req, const char* filename, const char* passwd) {
    TSRK_RETURN_IF_NULL_PARAM(req);
    TSRK_RETURN_IF_NULL_PARAM(filename);
    X509* rawCert = nullptr;
    EVP_PKEY* rawKey = nullptr;
    // A null password is passed as an empty one.
    TSRK_RETURN_IF_ERR(ReadCertificateByPKCS12(&rawCert, filename, passwd ? passwd : "", &rawKey));
    X509Ptr cert(rawCert);
    EvpPkeyPtr key(rawKey);
    // The PKCS#12 certificate must be valid at the current time before it may sign.
    if (isCertValid(cert.get(), std::time(nullptr)) != ERR_OK) TSRK_RETURN_ERROR(ERR_PKCS12_EXPIRED, "");
    if (!key || OCSP_request_sign(req, cert.get(), key.get(), EVP_sha1(), nullptr, 0) != 1) {
        ERR_clear_error();
        TSRK_RETURN_ERROR(ERR_OCSP_SIGN, "");
    }
    return ERR_OK;
}

int signOCSPRequest(OCSP_REQUEST* req, const char* certFile, const char* keyfile, const char* passwd) {
    TSRK_RETURN_IF_NULL_PARAM(req);
    TSRK_RETURN_IF_NULL_PARAM(certFile);
    TSRK_RETURN_IF_NULL_PARAM(keyfile);
    X509* rawCert = nullptr;
    // Unlike signOCSPRequestPKCS12, this path does not check the certificate's validity period.
    if (ReadCertificate(&rawCert, certFile) != ERR_OK || !rawCert) TSRK_RETURN_ERROR(ERR_PKCS_CERT_LOC, "");
    X509Ptr cert(rawCert);
    EVP_PKEY* rawKey = nullptr;
    if (ReadPrivateKey(&rawKey, keyfile, passwd ? passwd : "", FILE_FORMAT_PEM) != ERR_OK || !rawKey) {
        TSRK_RETURN_ERROR(ERR_PRIVKEY_READ, "");
    }
    EvpPkeyPtr key(rawKey);
    X509StackPtr extra(sk_X509_new_null());
    // X509_ADD_FLAG_UP_REF gives the stack its own reference, so freeing both the stack and cert
    // drops two references, not one twice.
    if (!extra || !X509_add_cert(extra.get(), cert.get(), X509_ADD_FLAG_UP_REF)) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "");
    if (OCSP_request_sign(req, cert.get(), key.get(), EVP_sha1(), extra.get(), 0) != 1) {
        ERR_clear_error();
        TSRK_RETURN_ERROR(ERR_OCSP_SIGN, "");
    }
    return ERR_OK;
}

int writeOCSPRequest(SignedDoc* pSigDoc, const char* signerCertFile, const char* issuertCertFile,
                     unsigned char* nonce, int nlen, const char* szOutputFile) {
    TSRK_RETURN_IF_NULL_PARAM(signerCertFile);
    TSRK_RETURN_IF_NULL_PARAM(issuertCertFile);
    TSRK_RETURN_IF_NULL_PARAM(nonce);
    TSRK_RETURN_IF_NULL_PARAM(szOutputFile);
    X509* rawCert = nullptr;
    X509* rawIssuer = nullptr;
    TSRK_RETURN_IF_ERR(ReadCertificate(&rawCert, signerCertFile));
    X509Ptr cert(rawCert);
    TSRK_RETURN_IF_ERR(ReadCertificate(&rawIssuer, issuertCertFile));
    X509Ptr issuer(rawIssuer);
    unsigned char digest[DIGEST_SHA1_LEN + 5];
    int digLen = sizeof digest;
    // The request's nonce is the SHA-1 of the given bytes, not the bytes themselves; digLen starts
    // as the buffer's size.
    TSRK_RETURN_IF_ERR(calculateDigest(nonce, nlen, DIGEST_SHA1, digest, &digLen));
    OCSP_REQUEST* raw = nullptr;
    TSRK_RETURN_IF_ERR(createOCSPRequest(pSigDoc, &raw, cert.get(), issuer.get(), digest, digLen));
    OcspRequestPtr req(raw);
    return WriteOCSPRequest(szOutputFile, req.get());
}

int ReadOCSPRequest(OCSP_REQUEST** newOCSP_REQUEST, const char* szFileName) {
    TSRK_RETURN_IF_NULL_PARAM(newOCSP_REQUEST);
    *newOCSP_REQUEST = nullptr;
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    BioPtr bin;
    TSRK_RETURN_IF_ERR(tessark::openDerFile(szFileName, false, bin));
    *newOCSP_REQUEST = d2i_OCSP_REQUEST_bio(bin.get(), nullptr);
    // Decoder errors are cleared; a file that does not decode is reported as
    // ERR_OCSP_WRONG_VERSION.
    ERR_clear_error();
    TSRK_RETURN_IF_NOT((*newOCSP_REQUEST), ERR_OCSP_WRONG_VERSION);
    return ERR_OK;
}

int WriteOCSPRequest(const char* szFileName, OCSP_REQUEST* req) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(req);
    BioPtr bout;
    TSRK_RETURN_IF_ERR(tessark::openDerFile(szFileName, true, bout));
    // finishDerFile is given the encoder's result, so a failed encoding is reported through it.
    return tessark::finishDerFile(bout.get(), i2d_OCSP_REQUEST_bio(bout.get(), req));
}

// ---------------------------------------------------------------- confirmations

int finalizeAndVerifyNotary(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, NotaryInfo* pNotInf, X509** caCerts,
                            X509* pNotCert) {
    TSRK_RETURN_IF_NULL_PARAM(pNotCert);
    TSRK_RETURN_IF_NULL_PARAM(caCerts);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(pNotInf);
    tsrkDebug(3, "finalizeAndVerifyNotary", "Notary: %s cert: %s", orNull(pNotInf->szId), "OK");
    // The signature may take the certificate; it gets its own reference so
    // that the caller's stays the caller's. A signature that already holds
    // this very object (the caller may pass the signature's own) keeps the
    // reference it has, and the one made here is given back.
    X509* held = tsrkSigInfo_GetOCSPRespondersCert(pSigInfo);
    X509_up_ref(pNotCert);
    int err = addNotaryInfoCert(pSigDoc, pNotInf, pNotCert);
    if (!tessark::recordTookCert(held, tsrkSigInfo_GetOCSPRespondersCert(pSigInfo), pNotCert)) X509_free(pNotCert);
    // Order matters: the notary digest is computed only after the certificate is added, and
    // verification only after the digest; each step runs only while err is 0.
    if (!err) err = calcNotaryDigest(pSigDoc, pNotInf);
    if (!err) err = verifyNotaryInfoCERT(pSigDoc, pSigInfo, pNotInf, caCerts, nullptr, pNotCert);
    tsrkDebug(3, "finalizeAndVerifyNotary", "rc: %d cert: %s cert2: %s", err, "OK",
              tsrkSigInfo_GetOCSPRespondersCert(pSigInfo) ? "OK" : "NULL");
    // The error is recorded and also returned to the caller.
    if (err) TSRK_RECORD(err, "(err == 0)");
    return err;
}

int tessark::dropConfirmation(SignatureInfo* pSigInfo) {
    // If deleting the notary info fails, the responder certificate is not removed either.
    TSRK_RETURN_IF_ERR(NotaryInfo_delete(pSigInfo));
    // Without both lists there is nothing of the responder's to remove.
    if (pSigInfo->pCertValues && pSigInfo->pCertIDs) TSRK_RETURN_IF_ERR(removeNotaryInfoCert(pSigInfo));
    return ERR_OK;
}

int getConfirmation(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, X509** caCerts, X509* pNotCert,
                    const char* pkcs12FileName, const char* pkcs12Password, const char* notaryURL,
                    const char* proxyHost, const char* proxyPort) {
    // An ip of 0 is passed on to sendOCSPRequest.
    return getConfirmationWithIp(pSigDoc, pSigInfo, caCerts, pNotCert, pkcs12FileName, pkcs12Password, notaryURL,
                                 proxyHost, proxyPort, 0);
}

int getConfirmationWithIp(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, X509** caCerts, X509* pNotCert,
                          const char* pkcs12FileName, const char* pkcs12Password, const char* notaryURL,
                          const char* proxyHost, const char* proxyPort, unsigned long ip) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    X509* cert = tsrkSigInfo_GetSignersCert(pSigInfo);
    TSRK_RETURN_IF_NOT((cert), ERR_NULL_POINTER);
    TSRK_RETURN_IF_NULL_PARAM(notaryURL);
    clearErrors();
    // A prepared signature without its value cannot be confirmed: nothing
    // is sent for it.
    const TessarkMemBuf* pValue = pSigInfo->pSigValue ? &pSigInfo->pSigValue->mbufSignatureValue : nullptr;
    if (!pValue || !pValue->pMem || pValue->nLen <= 0)
        TSRK_RETURN_ERROR(ERR_INCOMPLETE_SIGNATURE, "(signature has a value)");
    unsigned char nonce[DIGEST_SHA1_LEN + 5];
    int nonceLen = sizeof nonce;
    // The nonce is the SHA-1 of the signature value, which ties the response to this very
    // signature.
    TSRK_RETURN_IF_ERR(calculateDigest(static_cast<const unsigned char*>(pValue->pMem),
                                       static_cast<int>(pValue->nLen), DIGEST_SHA1, nonce, &nonceLen));
    X509* issuer = nullptr;
    // The last entry of the null-terminated caCerts list is taken as issuer: {root, intermediate,
    // null} gives the intermediate.
    for (int i = 0; caCerts && caCerts[i]; ++i) issuer = caCerts[i];
    // The request is about the signer under the given issuer, which must
    // be the one that issued it.
    if (issuer) TSRK_RETURN_IF_ERR(isCertSignedByCERT(cert, issuer));
    OCSP_REQUEST* rawReq = nullptr;
    // With no issuer, the certificate id can only come from the signer's authority key identifier.
    TSRK_RETURN_IF_ERR(createOCSPRequest(pSigDoc, &rawReq, cert, issuer, nonce, nonceLen));
    OcspRequestPtr req(rawReq);
    // The request is signed only when a PKCS#12 file is named.
    if (pkcs12FileName) {
        tsrkDebug(3, "getConfirmationWithIp", "Sign OCSP request with: %s", pkcs12FileName);
        TSRK_RETURN_IF_ERR(signOCSPRequestPKCS12(req.get(), pkcs12FileName, pkcs12Password));
    }
    tsrkDebug(3, "getConfirmationWithIp", "Send OCSP to: %s over: %s:%s", notaryURL, orEmpty(proxyHost),
              orEmpty(proxyPort));
    OCSP_RESPONSE* rawResp = nullptr;
    int err = sendOCSPRequest(&rawResp, req.get(), notaryURL, proxyHost, proxyPort, ip);
    // The response is owned before err is looked at, so one that came with an error is still
    // freed.
    OcspResponsePtr resp(rawResp);
    if (err) TSRK_RETURN_ERROR(err, "(err == 0)");
    // A confirmation held before is replaced, with the responder certificate
    // that came with it.
    if (pSigInfo->pNotary) TSRK_RETURN_IF_ERR(dropConfirmation(pSigInfo));
    NotaryInfo* pNotary = nullptr;
    TSRK_RETURN_IF_ERR(NotaryInfo_new(&pNotary, pSigDoc, pSigInfo));
    err = initializeNotaryInfoWithOCSP(pSigDoc, pNotary, resp.get(), nullptr, 1);
    // Verified or not, a confirmation answers about this signer's
    // certificate and carries this signature's nonce.
    if (!err) err = checkNonceAndCertbyOCSP(resp.get(), cert, nonce, nonceLen);
    // The responder's signature is verified only when both the CA list and the responder
    // certificate are given; otherwise the confirmation stays after the certificate and nonce
    // checks alone.
    if (!err && caCerts && pNotCert) err = finalizeAndVerifyNotary(pSigDoc, pSigInfo, pNotary, caCerts, pNotCert);
    if (err) {
        // What failed leaves nothing behind: an empty or unchecked
        // confirmation would be written with the container.
        dropConfirmation(pSigInfo);
        return err;
    }
    return ERR_OK;
}

// ---------------------------------------------------------------- checks

int verifyOCSPResponse(OCSP_RESPONSE* pResp, X509** caCerts, const char* CApath, X509* notCert) {
    TSRK_RETURN_IF_NULL_PARAM(pResp);
    // The response status is checked before a basic response is sought.
    if (OCSP_response_status(pResp) != OCSP_RESPONSE_STATUS_SUCCESSFUL) TSRK_RETURN_ERROR(ERR_OCSP_UNSUCCESSFUL, "");
    OcspBasicRespPtr basic(OCSP_response_get1_basic(pResp));
    ERR_clear_error();
    // A successful response without a basic response is of another type.
    TSRK_RETURN_IF_NOT((basic), ERR_OCSP_RESP_TYPE);
    // A missing CA list and a missing responder certificate are reported with different codes.
    TSRK_RETURN_IF_NOT((caCerts), ERR_OCSP_NOT_TRUSTED);
    TSRK_RETURN_IF_NOT((notCert), ERR_OCSP_RESP_NOT_TRUSTED);
    return tessark::verifyBasicSignedBy(basic.get(), notCert, CApath, caCerts, ERR_OCSP_WRONG_RESPID);
}

int checkNonceAndCertbyOCSP(OCSP_RESPONSE* resp, X509* cert, unsigned char* nonce1, int nonceLen) {
    TSRK_RETURN_IF_NULL_PARAM(resp);
    TSRK_RETURN_IF_NULL_PARAM(cert);
    TSRK_RETURN_IF_NULL_PARAM(nonce1);
    OcspBasicRespPtr basic(OCSP_response_get1_basic(resp));
    ERR_clear_error();
    TSRK_RETURN_IF_NOT((basic), ERR_OCSP_NO_BASIC_RESP);
    // Exactly one single response is accepted; a response about several certificates fails.
    TSRK_RETURN_IF_NOT(OCSP_resp_count(basic.get()) == 1, ERR_OCSP_ONE_RESPONSE);
    OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), 0);
    const OCSP_CERTID* cid = single ? OCSP_SINGLERESP_get0_id(single) : nullptr;
    TSRK_RETURN_IF_NOT((cid), ERR_NULL_POINTER);
    int status = OCSP_single_get0_status(single, nullptr, nullptr, nullptr, nullptr);
    // A status that handleOCSPCertStatus maps to an error stops the check before the nonce is
    // examined.
    int err = handleOCSPCertStatus(status);
    if (err) TSRK_RETURN_ERROR(err, "");
    // A single response that carries any extension is refused.
    TSRK_RETURN_IF_NOT(OCSP_SINGLERESP_get_ext_count(single) == 0, ERR_OCSP_NO_SINGLE_EXT);
    std::string nonce2;
    if (!responseNonce(basic.get(), nonce2)) TSRK_RETURN_ERROR(ERR_OCSP_NO_NONCE, "");
    ASN1_OCTET_STRING* nameHash = nullptr;
    ASN1_OCTET_STRING* keyHash = nullptr;
    ASN1_INTEGER* serial = nullptr;
    // The pointers returned point into cid, which basic owns, so they stay valid only while basic
    // lives.
    OCSP_id_get0_info(&nameHash, nullptr, &keyHash, &serial, const_cast<OCSP_CERTID*>(cid));
    // Serial numbers are compared whole (not only as far as a long holds them).
    TSRK_RETURN_IF_NOT(serial && ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(cert)) == 0, ERR_WRONG_CERT);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    // The issuer name hash is recomputed with SHA-1 whatever hash algorithm the response's id
    // names.
    if (X509_NAME_digest(X509_get_issuer_name(cert), EVP_sha1(), md, &mdLen) != 1) {
        ERR_clear_error();
        TSRK_RETURN_ERROR(ERR_X509_DIGEST, "");
    }
    TSRK_RETURN_IF_NOT((nameHash), ERR_NULL_POINTER);
    err = compareByteArrays(md, static_cast<int>(mdLen), ASN1_STRING_get0_data(nameHash),
                            ASN1_STRING_length(nameHash));
    if (err) TSRK_RETURN_ERROR(err, "(issuer name hash)");
    int akLen = 0;
    unsigned char* ak = tessark::authorityKeyId(X509_get0_extensions(cert), &akLen);
    // The key hash is compared only when the certificate has an authority key identifier; without
    // one it is not checked.
    if (ak) {
        MallocPtr hold(ak);
        TSRK_RETURN_IF_NOT((keyHash), ERR_NULL_POINTER);
        err = compareByteArrays(ak, akLen, ASN1_STRING_get0_data(keyHash), ASN1_STRING_length(keyHash));
        if (err) TSRK_RETURN_ERROR(err, "(issuer key hash)");
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(nonce2.data());
    int len = static_cast<int>(nonce2.size());
    // A 20-byte nonce is taken as the raw form. Any other length is taken as OpenSSL's wrapped
    // form, whose two leading bytes (tag and length) are skipped: a 22-byte value leaves 20 bytes
    // to compare.
    if (len != DIGEST_SHA1_LEN) {
        // A value too short to hold a tag and a length fails as a mismatch.
        if (len < 2) TSRK_RETURN_ERROR(ERR_COMPARE, "");
        p += 2;
        len -= 2;
    }
    err = compareByteArrays(nonce1, nonceLen, p, len);
    tsrkDebug(3, "checkNonceAndCertbyOCSP", "nonce1-len: %d nonce2-len: %d err: %d", nonceLen, len, err);
    // ERR_COMPARE is recorded, while the code returned is the one compareByteArrays gave.
    if (err) TSRK_SET_ERROR(ERR_COMPARE);
    return err;
}
