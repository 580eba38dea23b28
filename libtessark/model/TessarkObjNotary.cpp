// The signed document model: OCSP confirmations of signatures.
#include <tessark/TessarkObj.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <tessark/TessarkCert.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkLib.h>

#include "internal/Sha1.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "model/Notary.h"
#include "model/ObjModel.h"

using namespace tessark;

// ---------------------------------------------------------------- lookup

int getCountOfNotaryInfos(const SignedDoc* pSigDoc) {
    // A null document yields -1, so callers can tell it apart from a document whose count is 0. A
    // missing signature array or a null entry is skipped, not counted.
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, -1);
    int n = 0;
    for (int i = 0; pSigDoc->pSignatures && i < pSigDoc->nSignatures; ++i)
        if (pSigDoc->pSignatures[i] && pSigDoc->pSignatures[i]->pNotary) ++n;
    return n;
}

// Returns one more than the largest number idNumber reads from any confirmation id, or 0 when
// there are none. For example, if it reads 0 and 3 from two ids, the result is 4. Confirmations
// with a null or empty id are ignored.
int getNextNotaryId(const SignedDoc* pSigDoc) {
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, -1);
    int next = 0;
    for (int i = 0; pSigDoc->pSignatures && i < pSigDoc->nSignatures; ++i) {
        const SignatureInfo* pSigInfo = pSigDoc->pSignatures[i];
        if (!pSigInfo || !pSigInfo->pNotary || !pSigInfo->pNotary->szId || !pSigInfo->pNotary->szId[0]) continue;
        int n = idNumber(pSigInfo->pNotary->szId);
        if (n + 1 > next) next = n + 1;
    }
    return next;
}

// The index is 1-based because the counter is pre-incremented before the compare: nIdx 1 gives the
// first signature that has a confirmation. An nIdx of 0 or below, or one past the count, returns
// null.
NotaryInfo* getNotaryInfo(const SignedDoc* pSigDoc, int nIdx) {
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, nullptr);
    int count = 0;
    for (int i = 0; pSigDoc->pSignatures && i < pSigDoc->nSignatures; ++i) {
        const SignatureInfo* pSigInfo = pSigDoc->pSignatures[i];
        if (pSigInfo && pSigInfo->pNotary && ++count == nIdx) return pSigInfo->pNotary;
    }
    return nullptr;
}

// Only the last signature is looked at, so this is null when that signature has no confirmation,
// even if earlier signatures do.
NotaryInfo* tsrkGetLastNotaryInfo(const SignedDoc* pSigDoc) {
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, nullptr);
    SignatureInfo* pSigInfo = tsrkGetLastSignature(pSigDoc);
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    return pSigInfo->pNotary;
}

// A null id returns null without recording an error, unlike a null document. When ids repeat, the
// first signature in array order wins.
NotaryInfo* getNotaryWithId(const SignedDoc* pSigDoc, const char* id) {
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, nullptr);
    if (!id) return nullptr;
    for (int i = 0; pSigDoc->pSignatures && i < pSigDoc->nSignatures; ++i) {
        const SignatureInfo* pSigInfo = pSigDoc->pSignatures[i];
        if (pSigInfo && pSigInfo->pNotary && pSigInfo->pNotary->szId && !std::strcmp(pSigInfo->pNotary->szId, id))
            return pSigInfo->pNotary;
    }
    return nullptr;
}

NotaryInfo* getNotaryWithSigId(const SignedDoc* pSigDoc, const char* sigId) {
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(sigId, ERR_NULL_POINTER, nullptr);
    SignatureInfo* pSigInfo = getSignatureWithId(pSigDoc, sigId);
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    return pSigInfo->pNotary;
}

// An existing confirmation is returned unchanged. Otherwise NotaryInfo_new creates one and also
// attaches it to the signature, so the returned pointer is owned by the signature.
NotaryInfo* getOrCreateNotaryWithSigId(SignedDoc* pSigDoc, const char* sigId) {
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(sigId, ERR_NULL_POINTER, nullptr);
    SignatureInfo* pSigInfo = getSignatureWithId(pSigDoc, sigId);
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    if (pSigInfo->pNotary) return pSigInfo->pNotary;
    NotaryInfo* pNotary = nullptr;
    if (NotaryInfo_new(&pNotary, pSigDoc, pSigInfo) != ERR_OK) return nullptr;
    return pNotary;
}

// ---------------------------------------------------------------- create and remove

int NotaryInfo_new(NotaryInfo** newNotaryInfo, SignedDoc* pSigDoc, SignatureInfo* pSigInfo) {
    TSRK_RETURN_IF_NULL_PARAM(newNotaryInfo);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    // N followed by the signature's identifier from its second character on.
    std::string id = "N";
    // For example, signature id "S0" gives "N0". A null or empty signature id gives just "N".
    if (pSigInfo->szId && pSigInfo->szId[0]) id += pSigInfo->szId + 1;
    // calloc zeroes every field, so NotaryInfo_free can be called on a half-filled object when a
    // setString below fails.
    NotaryInfo* pNotary = static_cast<NotaryInfo*>(std::calloc(1, sizeof(NotaryInfo)));
    if (!pNotary) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "((pSigInfo->pNotary))");
    int err = setString(&pNotary->szId, id.c_str(), -1);
    if (!err) err = setString(&pNotary->szNotType, NOTARY_TYPE_OCSP, -1);
    // On failure the signature has not been touched yet: its content buffer and any previous
    // confirmation are only changed after both strings are set.
    if (err) {
        NotaryInfo_free(pNotary);
        return err;
    }
    // The signature's XML is generated anew, now with the confirmation.
    tsrkMemBuf_free(&pSigInfo->mbufOrigContent);
    // Any previous confirmation is freed and replaced, so pointers to it held elsewhere must not
    // be used after this call.
    if (pSigInfo->pNotary) NotaryInfo_free(pSigInfo->pNotary);
    pSigInfo->pNotary = pNotary;
    *newNotaryInfo = pNotary;
    return ERR_OK;
}

// Calling this on a signature without a confirmation is allowed. The pointer is cleared so later
// lookups in this file skip the signature.
int NotaryInfo_delete(SignatureInfo* pSigInfo) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    if (pSigInfo->pNotary) NotaryInfo_free(pSigInfo->pNotary);
    pSigInfo->pNotary = nullptr;
    return ERR_OK;
}

// Frees the object's five strings, its three buffers and the object itself. The owning signature's
// pNotary is not cleared here, so use NotaryInfo_delete when the confirmation is still attached.
void NotaryInfo_free(NotaryInfo* pNotary) {
    if (!TSRK_CHECK(pNotary, ERR_NULL_POINTER)) return;
    std::free(pNotary->szId);
    std::free(pNotary->szNotType);
    std::free(pNotary->timeProduced);
    std::free(pNotary->szDigestType);
    std::free(pNotary->szSigType);
    tsrkMemBuf_free(&pNotary->mbufRespId);
    tsrkMemBuf_free(&pNotary->mbufOcspDigest);
    tsrkMemBuf_free(&pNotary->mbufOcspResponse);
    std::free(pNotary);
}

// ---------------------------------------------------------------- stored fields

TessarkMemBuf* tsrkNotInfo_GetResponderId(NotaryInfo* pNotary) {
    // Returns the confirmation's own buffer, not a copy. Writes through it change the stored
    // responder id.
    TSRK_RETURN_VALUE_IF_NOT(pNotary, ERR_NULL_POINTER, nullptr);
    return &pNotary->mbufRespId;
}

// Hands out the raw stored bytes without copying. The pointer stays valid only until the responder
// id buffer is reassigned or freed.
const char* tsrkNotInfo_GetResponderId_Value(const NotaryInfo* pNotary) {
    TSRK_RETURN_VALUE_IF_NOT(pNotary, ERR_NULL_POINTER, nullptr);
    return static_cast<const char*>(pNotary->mbufRespId.pMem);
}

// Replaces the stored responder id with len bytes copied from data.
int tsrkNotInfo_SetResponderId(NotaryInfo* pNotary, const void* data, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(data);
    return tsrkMemAssignData(&pNotary->mbufRespId, data, len);
}

TessarkMemBuf* tsrkNotInfo_GetOCSPResponse(NotaryInfo* pNotary) {
    TSRK_RETURN_VALUE_IF_NOT(pNotary, ERR_NULL_POINTER, nullptr);
    return &pNotary->mbufOcspResponse;
}

// The bytes stored here are what calculateNotaryInfoDigest hashes for documents whose version is
// not 1.0.
int tsrkNotInfo_SetOCSPResponse(NotaryInfo* pNotary, const void* data, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(data);
    return tsrkMemAssignData(&pNotary->mbufOcspResponse, data, len);
}

TessarkMemBuf* tsrkNotInfo_GetOcspDigest(NotaryInfo* pNotary) {
    TSRK_RETURN_VALUE_IF_NOT(pNotary, ERR_NULL_POINTER, nullptr);
    return &pNotary->mbufOcspDigest;
}

int tsrkNotInfo_SetOcspDigest(NotaryInfo* pNotary, const void* data, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(data);
    return tsrkMemAssignData(&pNotary->mbufOcspDigest, data, len);
}

// ---------------------------------------------------------------- response object

OCSP_RESPONSE* tsrkNotInfo_GetOCSPResponse_Value(const NotaryInfo* pNotary) {
    // Decodes the stored bytes again on every call. The notary keeps no reference to the returned
    // object, so freeing it is the caller's job.
    TSRK_RETURN_VALUE_IF_NOT(pNotary, ERR_NULL_POINTER, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(pNotary->mbufOcspResponse.pMem, ERR_NULL_POINTER, nullptr);
    OCSP_RESPONSE* pResp = nullptr;
    // Only the descriptor is copied, so whatever readResponse does to its buffer argument leaves
    // the notary's own descriptor as it was. The bytes stay shared and are not freed here.
    TessarkMemBuf in = pNotary->mbufOcspResponse;  // borrowed, not owned
    if (readResponse(&pResp, &in) != ERR_OK) return nullptr;
    return pResp;
}

// Encodes pResp into the stored response buffer, replacing its earlier bytes.
int tsrkNotInfo_SetOCSPResponse_Value(NotaryInfo* pNotary, OCSP_RESPONSE* pResp) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(pResp);
    return writeResponse(pResp, &pNotary->mbufOcspResponse);
}

// *ppResp and *ppBasResp are owned by the caller, while *ppSingle points into *ppBasResp and is
// valid only while that lives. If no basic response can be taken, *ppResp is still set and must be
// freed.
int tsrkNotInfo_GetBasicResp(const NotaryInfo* pNotary, OCSP_RESPONSE** ppResp, OCSP_BASICRESP** ppBasResp,
                             OCSP_SINGLERESP** ppSingle) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(ppResp);
    TSRK_RETURN_IF_NULL_PARAM(ppBasResp);
    *ppResp = nullptr;
    // An empty stored response is not an error. It returns with *ppResp null and leaves *ppBasResp
    // and *ppSingle as the caller set them.
    if (!pNotary->mbufOcspResponse.pMem || pNotary->mbufOcspResponse.nLen <= 0) return ERR_OK;
    TessarkMemBuf in = pNotary->mbufOcspResponse;  // borrowed, not owned
    TSRK_RETURN_IF_ERR(readResponse(ppResp, &in));
    *ppBasResp = OCSP_response_get1_basic(*ppResp);
    if (!*ppBasResp) return ERR_OCSP_NO_BASIC_RESP;
    // Only the first single response is returned, and null when there is none.
    if (ppSingle) *ppSingle = OCSP_resp_count(*ppBasResp) > 0 ? OCSP_resp_get0(*ppBasResp, 0) : nullptr;
    return ERR_OK;
}

namespace {

// The decoded parts of a stored response, freed on every path.
struct Decoded {
    OcspResponsePtr resp;
    OcspBasicRespPtr basic;
    OCSP_SINGLERESP* single = nullptr;
    int err = ERR_OK;
    explicit Decoded(const NotaryInfo* pNotary) {
        OCSP_RESPONSE* r = nullptr;
        OCSP_BASICRESP* b = nullptr;
        err = tsrkNotInfo_GetBasicResp(pNotary, &r, &b, &single);
        resp.reset(r);
        // The basic response is only trusted when a response was actually decoded. On the
        // empty-buffer path b stays at its null initial value.
        basic.reset(r ? b : nullptr);
        // single points into the basic response, so it is dropped whenever the basic response is
        // absent.
        if (!basic) single = nullptr;
    }
};

// Formats an ASN.1 time as container text into a 50-byte reserved buffer.
int timeToBuf(const ASN1_GENERALIZEDTIME* t, TessarkMemBuf* pMBuf) {
    TSRK_RETURN_IF_ERR(tsrkMemSetLength(pMBuf, 50));
    std::memset(pMBuf->pMem, 0, static_cast<size_t>(pMBuf->nLen) + 1);
    if (!t) return ERR_OK;
    return asn1time2str(nullptr, t, static_cast<char*>(pMBuf->pMem), 50);
}

// Both times are borrowed from single. In OCSP the next update time is optional, so asking for it
// can return null.
const ASN1_GENERALIZEDTIME* singleTime(OCSP_SINGLERESP* single, bool next) {
    if (!single) return nullptr;
    ASN1_GENERALIZEDTIME *thisUpd = nullptr, *nextUpd = nullptr;
    OCSP_single_get0_status(single, nullptr, nullptr, &thisUpd, &nextUpd);
    return next ? nextUpd : thisUpd;
}

}  // namespace

// A responder named by DN takes precedence over a key hash. The name becomes DN text, while the
// key hash is copied as raw bytes.
int tsrkGetOcspRespIdTypeAndValue(OCSP_RESPONSE* pResp, int* pType, TessarkMemBuf* pMbufRespId) {
    TSRK_RETURN_IF_NULL_PARAM(pResp);
    TSRK_RETURN_IF_NULL_PARAM(pType);
    TSRK_RETURN_IF_NULL_PARAM(pMbufRespId);
    OcspBasicRespPtr basic(OCSP_response_get1_basic(pResp));
    if (!basic) TSRK_RETURN_ERROR(ERR_OCSP_NO_BASIC_RESP, "");
    const ASN1_OCTET_STRING* key = nullptr;
    const X509_NAME* name = nullptr;
    OCSP_resp_get0_id(basic.get(), &key, &name);
    if (name) {
        *pType = RESPID_NAME_TYPE;
        tsrkMemBuf_free(pMbufRespId);
        int err = tsrkCertGetDNFromName(const_cast<X509_NAME*>(name), pMbufRespId);
        if (err) TSRK_RETURN_ERROR(err, "(err == 0)");
    } else if (key) {
        *pType = RESPID_KEY_TYPE;
        TSRK_RETURN_IF_ERR(tsrkMemAssignData(pMbufRespId, ASN1_STRING_get0_data(key), ASN1_STRING_length(key)));
    } else {
        // Neither form is present, so the error is recorded and *pType and the buffer are left as
        // they were.
        TSRK_SET_ERROR(ERR_OCSP_WRONG_RESPID);
    }
    return ERR_OK;
}

// Returns static text that must not be freed. "NAME" is also the answer when no basic response
// could be decoded; only a key-hash responder id gives "KEY HASH".
const char* tsrkNotInfo_GetResponderId_Type(const NotaryInfo* pNotary) {
    TSRK_RETURN_VALUE_IF_NOT(pNotary, ERR_NULL_POINTER, nullptr);
    Decoded d(pNotary);
    if (!d.basic) return "NAME";
    const ASN1_OCTET_STRING* key = nullptr;
    const X509_NAME* name = nullptr;
    OCSP_resp_get0_id(d.basic.get(), &key, &name);
    if (name) return "NAME";
    if (key) return "KEY HASH";
    TSRK_SET_ERROR(ERR_OCSP_WRONG_RESPID);
    return "NAME";
}

// A missing response, or one without a single response, returns ERR_OK and leaves pMBuf unchanged.
int tsrkNotInfo_GetThisUpdate(const NotaryInfo* pNotary, TessarkMemBuf* pMBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(pMBuf);
    Decoded d(pNotary);
    TSRK_RETURN_IF_ERR(d.err);
    if (!d.single) return ERR_OK;
    TSRK_RETURN_IF_ERR(timeToBuf(singleTime(d.single, false), pMBuf));
    tsrkDebug(3, "tsrkNotInfo_GetThisUpdate", "This update: %s", static_cast<const char*>(pMBuf->pMem));
    return ERR_OK;
}

// When the response has no next update time, timeToBuf leaves pMBuf as an empty 50-byte string.
int tsrkNotInfo_GetNextUpdate(const NotaryInfo* pNotary, TessarkMemBuf* pMBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(pMBuf);
    Decoded d(pNotary);
    TSRK_RETURN_IF_ERR(d.err);
    if (!d.single) return ERR_OK;
    return timeToBuf(singleTime(d.single, true), pMBuf);
}

// When there is no this-update time, *pTime is left untouched and the call still succeeds. The
// time is converted as local time by asn1time2time_t_local.
int tsrkNotInfo_GetThisUpdate_timet(const NotaryInfo* pNotary, time_t* pTime) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(pTime);
    Decoded d(pNotary);
    TSRK_RETURN_IF_ERR(d.err);
    const ASN1_GENERALIZEDTIME* t = singleTime(d.single, false);
    if (t) return asn1time2time_t_local(t, pTime);
    return ERR_OK;
}

// The produced-at time comes from the basic response itself, not from its first single response.
int tsrkNotInfo_GetProducedAt_timet(const NotaryInfo* pNotary, time_t* pTime) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(pTime);
    Decoded d(pNotary);
    TSRK_RETURN_IF_ERR(d.err);
    const ASN1_GENERALIZEDTIME* t = d.basic ? OCSP_resp_get0_produced_at(d.basic.get()) : nullptr;
    if (t) return asn1time2time_t_local(t, pTime);
    return ERR_OK;
}

namespace {

// Both hashes come from the CertID of the first single response. Any missing piece returns ERR_OK
// with pMBuf unchanged.
int certIdHash(const NotaryInfo* pNotary, TessarkMemBuf* pMBuf, bool keyHash) {
    Decoded d(pNotary);
    TSRK_RETURN_IF_ERR(d.err);
    const OCSP_CERTID* cid = d.single ? OCSP_SINGLERESP_get0_id(d.single) : nullptr;
    if (!cid) return ERR_OK;
    ASN1_OCTET_STRING *nameHash = nullptr, *keyHashStr = nullptr;
    OCSP_id_get0_info(&nameHash, nullptr, &keyHashStr, nullptr, const_cast<OCSP_CERTID*>(cid));
    ASN1_OCTET_STRING* h = keyHash ? keyHashStr : nameHash;
    if (!h) return ERR_OK;
    return tsrkMemAssignData(pMBuf, ASN1_STRING_get0_data(h), ASN1_STRING_length(h));
}

}  // namespace

int tsrkNotInfo_GetIssuerNameHash(const NotaryInfo* pNotary, TessarkMemBuf* pMBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(pMBuf);
    return certIdHash(pNotary, pMBuf, false);
}

int tsrkNotInfo_GetIssuerKeyHash(const NotaryInfo* pNotary, TessarkMemBuf* pMBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(pMBuf);
    return certIdHash(pNotary, pMBuf, true);
}

int tsrkNotInfo_GetOcspRealDigest(const NotaryInfo* pNotary, TessarkMemBuf* pMBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(pMBuf);
    Decoded d(pNotary);
    TSRK_RETURN_IF_ERR(d.err);
    if (!d.basic) return ERR_OK;
    // The extension is taken by position, the first one, not looked up by type.
    X509_EXTENSION* ext = OCSP_BASICRESP_get_ext_count(d.basic.get()) > 0 ? OCSP_BASICRESP_get_ext(d.basic.get(), 0)
                                                                         : nullptr;
    if (!ext) return ERR_OCSP_NO_NONCE;
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
    const unsigned char* p = ASN1_STRING_get0_data(v);
    int len = ASN1_STRING_length(v);
    // A nonce wrapped in an inner OCTET STRING: its last 20 bytes.
    if (len > 20) {
        p += len - 20;
        len = 20;
    }
    return tsrkMemAssignData(pMBuf, p, len);
}

int tsrkNotInfo_GetOcspSignatureValue(const NotaryInfo* pNotary, TessarkMemBuf* pMBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    TSRK_RETURN_IF_NULL_PARAM(pMBuf);
    Decoded d(pNotary);
    TSRK_RETURN_IF_ERR(d.err);
    if (!d.basic) return ERR_OK;
    // These are the raw signature bytes of the basic response as stored.
    const ASN1_OCTET_STRING* sig = OCSP_resp_get0_signature(d.basic.get());
    if (!sig) return ERR_OK;
    return tsrkMemAssignData(pMBuf, ASN1_STRING_get0_data(sig), ASN1_STRING_length(sig));
}

// ---------------------------------------------------------------- responder certificate

int addNotaryInfoCert(SignedDoc* pSigDoc, NotaryInfo* pNotary, X509* cert) {
    TSRK_RETURN_IF_NULL_PARAM(pNotary);
    // The confirmation must already belong to a signature of pSigDoc; otherwise this fails as a
    // null parameter.
    SignatureInfo* pSigInfo = tsrkGetSignatureForNotary(pSigDoc, pNotary);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    // Logged before the certificate is checked, so a null certificate still shows up in the debug
    // trace.
    tsrkDebug(3, "addNotaryInfoCert", "adding cert: %s to notary: %s", cert ? "OK" : "NULL", orNull(pNotary->szId));
    TSRK_RETURN_IF_NULL_PARAM(cert);
    // Everything that can fail is done before the certificate is taken.
    char szSerial[300] = {0};
    // szSerial starts zeroed, so a serial that cannot be read in leaves it empty and the search
    // below is skipped.
    TSRK_RETURN_IF_ERR(ReadCertSerialNumber(szSerial, sizeof szSerial, cert));
    unsigned char buf[kSha1Len];
    TSRK_RETURN_IF_NOT(sha1Cert(cert, buf), ERR_X509_DIGEST);
    MemBuf subject;
    int err = tsrkCertGetSubjectDN(cert, subject.get());
    if (err) return err;
    // Reuse the responder's reference found by serial number; the signer's
    // own reference is never taken for it, even with an equal serial.
    CertID* pCertID = nullptr;
    // For example, a responder reference with serial "1234" is reused. A signer reference carrying
    // "1234" is passed over.
    if (szSerial[0] && pSigInfo->pCertIDs) {
        const CertIDList* pList = pSigInfo->pCertIDs;
        for (int i = 0; pList->pCertIDs && i < pList->nCertIDs && !pCertID; ++i) {
            CertID* p = pList->pCertIDs[i];
            if (p && p->nType != CERT_TYPE_SIGNER && p->szIssuerSerial && !std::strcmp(p->szIssuerSerial, szSerial))
                pCertID = p;
        }
    }
    // With no matching reference, an existing reference of the responder type is taken or a new
    // one is added.
    if (!pCertID) pCertID = tsrkSigInfo_GetOrCreateCertIDOfType(pSigInfo, CERT_TYPE_RESPONDER);
    if (!pCertID) TSRK_RETURN_ERROR(ERR_NULL_POINTER, "((pCertID))");
    // For example, signature "S0" gives the id "S0-RESPONDER_CERTINFO". A null signature id gives
    // "-RESPONDER_CERTINFO".
    std::string id = std::string(pSigInfo->szId ? pSigInfo->szId : "") + "-RESPONDER_CERTINFO";
    err = tsrkCertID_SetIssuerSerial(pCertID, szSerial);
    // A digest already present on a reused reference is kept, and only a missing one is filled
    // with this certificate's SHA-1.
    if (!err && !pCertID->pDigestValue) err = tsrkCertID_SetDigestValue(pCertID, buf, static_cast<long>(kSha1Len));
    if (!err) err = tsrkCertID_SetIssuerName(pCertID, subject->pMem ? static_cast<const char*>(subject->pMem) : "");
    if (!err) err = tsrkCertID_SetId(pCertID, id.c_str());
    if (err) return err;
    // Only the first responder certificate is stored; a later call updates the reference but does
    // not replace the stored certificate.
    if (!tsrkSigInfo_GetOCSPRespondersCert(pSigInfo)) TSRK_RETURN_IF_ERR(tsrkSigInfo_SetOCSPRespondersCert(pSigInfo, cert));
    tsrkDebug(4, "addNotaryInfoCert", "cert: %s to notary: %s", "OK", orNull(pNotary->szId));
    return ERR_OK;
}

int removeNotaryInfoCert(SignatureInfo* pSigInfo) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    // Walking from the end keeps the indices not yet visited valid while entries are deleted. The
    // first failing delete stops the walk, and entries already removed stay removed.
    for (int i = tsrkCertValueList_GetCertValuesCount(pSigInfo->pCertValues) - 1; i >= 0; --i) {
        CertValue* p = pSigInfo->pCertValues->pCertValues[i];
        if (p && p->nType == CERT_TYPE_RESPONDER) TSRK_RETURN_IF_ERR(tsrkCertValueList_DeleteCertValue(pSigInfo->pCertValues, i));
    }
    for (int i = tsrkCertIDList_GetCertIDsCount(pSigInfo->pCertIDs) - 1; i >= 0; --i) {
        CertID* p = pSigInfo->pCertIDs->pCertIDs[i];
        if (p && p->nType == CERT_TYPE_RESPONDER) TSRK_RETURN_IF_ERR(tsrkCertIDList_DeleteCertID(pSigInfo->pCertIDs, i));
    }
    return ERR_OK;
}

// ---------------------------------------------------------------- digest

int calculateNotaryInfoDigest(const SignedDoc* pSigDoc, const NotaryInfo* pNotInfo, unsigned char* digBuf,
                              int* digLen) {
    // pNotInfo is not checked here. Its absence is caught below, per version.
    if (!pSigDoc || !digBuf || !digLen) TSRK_RETURN_ERROR(ERR_NULL_PARAM, "");
    // At least 20 bytes, the SHA-1 size, are required. The whole buffer is zeroed, so for example
    // digLen 64 comes back with 20 digest bytes, zeroes after them, and digLen set to 20.
    if (*digLen < 20) TSRK_RETURN_ERROR(ERR_DIGEST_LEN, "");
    std::memset(digBuf, 0, static_cast<size_t>(*digLen));
    if (!isVersion(pSigDoc, "1.0")) {
        const TessarkMemBuf* pMBuf = pNotInfo ? &pNotInfo->mbufOcspResponse : nullptr;
        TSRK_RETURN_IF_NOT((pMBuf), ERR_NULL_POINTER);
        if (!pMBuf->pMem || pMBuf->nLen <= 0) TSRK_RETURN_ERROR(ERR_NULL_POINTER, "");
        // Versions other than 1.0 hash the stored response bytes exactly as kept.
        if (!sha1Bytes(pMBuf->pMem, static_cast<size_t>(pMBuf->nLen), digBuf)) {
            TSRK_RETURN_ERROR(ERR_UNSUPPORTED_DIGEST, "");
        }
        *digLen = 20;
        return ERR_OK;
    }
    // Version 1.0 digests the basic response rebuilt from the confirmation's
    // fields.
    const SignatureInfo* pSigInfo = pNotInfo ? tsrkGetSignatureForNotary(pSigDoc, pNotInfo) : nullptr;
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    OCSP_BASICRESP* rebuilt = nullptr;
    int err = rebuildBasicResponse(pSigDoc, const_cast<NotaryInfo*>(pNotInfo),
                                   tsrkSigInfo_GetOCSPRespondersCert(const_cast<SignatureInfo*>(pSigInfo)), &rebuilt);
    if (!err) err = calculateOcspBasicResponseDigest(rebuilt, digBuf, digLen);
    // Freed on both success and failure. OCSP_BASICRESP_free accepts the null left when rebuilding
    // fails.
    OCSP_BASICRESP_free(rebuilt);
    if (err) TSRK_SET_ERROR(err);
    return err;
}

int calculateOcspBasicResponseDigest(OCSP_BASICRESP* pBsResp, unsigned char* digBuf, int* digLen) {
    TSRK_RETURN_IF_NULL_PARAM(pBsResp);
    TSRK_RETURN_IF_NULL_PARAM(digBuf);
    TSRK_RETURN_IF_NULL_PARAM(digLen);
    // This first pass with a null output only measures the DER length. The second pass writes into
    // a buffer sized from it and must produce the same length.
    const int len = i2d_OCSP_BASICRESP(pBsResp, nullptr);
    TSRK_RETURN_IF_NOT(len > 0, ERR_NULL_POINTER);
    std::vector<unsigned char> der;
    try {
        // The vector gets 10 bytes beyond the DER length, but only len bytes are hashed.
        der.resize(static_cast<size_t>(len) + 10);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
    unsigned char* p = der.data();
    TSRK_RETURN_IF_NOT(i2d_OCSP_BASICRESP(pBsResp, &p) == len, ERR_NULL_POINTER);
    int err = calculateDigest(der.data(), len, DIGEST_SHA1, digBuf, digLen);
    if (err) TSRK_RECORD(err, "(err == 0)");
    return err;
}
