// The signed document model: signatures, their data file references,
// digests, signature values, production place and roles.
#include <tessark/TessarkObj.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <tessark/TessarkCert.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>

#include "internal/Sha1.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "internal/TimeText.h"
#include "model/ObjModel.h"

using namespace tessark;

// ---------------------------------------------------------------- signature list

int getCountOfSignatures(const SignedDoc* pSigDoc) {
    // A null document gives -1 with ERR_NULL_POINTER, which callers must tell apart from a real
    // count of zero.
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, -1);
    return pSigDoc->nSignatures;
}

int getNextSignatureId(const SignedDoc* pSigDoc) {
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, -1);
    // The result is one more than the highest number idNumber yields over all ids, or 0 when there
    // are no signatures; for ids whose numbers are 0 and 3 it is 4, so gaps left by deletions are
    // not refilled.
    int next = 0;
    for (int i = 0; i < pSigDoc->nSignatures; ++i) {
        // A null array with a positive count is handled like a null entry and ends the scan with
        // -1.
        const SignatureInfo* pSignature = pSigDoc->pSignatures ? pSigDoc->pSignatures[i] : nullptr;
        TSRK_RETURN_VALUE_IF_NOT(pSignature, ERR_NULL_POINTER, -1);
        TSRK_RETURN_VALUE_IF_NOT(pSignature->szId, ERR_NULL_POINTER, -1);
        // Ids of one character or none stop the scan with ERR_EMPTY_STRING, so every id that is
        // counted has at least two characters.
        TSRK_RETURN_VALUE_IF_NOT(strlen(pSignature->szId) > 1, ERR_EMPTY_STRING, -1);
        int n = idNumber(pSignature->szId);
        if (n + 1 > next) next = n + 1;
    }
    return next;
}

SignatureInfo* getSignature(const SignedDoc* pSigDoc, int nIdx) {
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, nullptr);
    // The index is checked against the count before the array is touched; a missing array is
    // reported as a bad index rather than a null pointer.
    if (nIdx < 0 || nIdx >= pSigDoc->nSignatures || !pSigDoc->pSignatures) {
        TSRK_RECORD(ERR_BAD_SIG_INDEX, "nIdx < pSigDoc->nSignatures");
        return nullptr;
    }
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc->pSignatures[nIdx], ERR_NULL_POINTER, nullptr);
    return pSigDoc->pSignatures[nIdx];
}

SignatureInfo* tsrkGetLastSignature(const SignedDoc* pSigDoc) {
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, nullptr);
    // With no signatures the index is -1 and the first test returns null, recording a null-pointer
    // error rather than an index error.
    int nIdx = pSigDoc->nSignatures - 1;
    if (nIdx < 0 || !pSigDoc->pSignatures || !pSigDoc->pSignatures[nIdx]) {
        TSRK_RECORD(ERR_NULL_POINTER, "(pSigDoc->pSignatures && pSigDoc->pSignatures[nIdx])");
        return nullptr;
    }
    return pSigDoc->pSignatures[nIdx];
}

SignatureInfo* getSignatureWithId(const SignedDoc* pSigDoc, const char* id) {
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(id, ERR_NULL_POINTER, nullptr);
    // Ids are compared exactly with strcmp and the first match wins; a null entry or an entry
    // without id stops the search with an error instead of being skipped.
    for (int i = 0; pSigDoc->pSignatures && i < pSigDoc->nSignatures; ++i) {
        TSRK_RETURN_VALUE_IF_NOT(pSigDoc->pSignatures[i], ERR_NULL_POINTER, nullptr);
        TSRK_RETURN_VALUE_IF_NOT(pSigDoc->pSignatures[i]->szId, ERR_NULL_POINTER, nullptr);
        if (!std::strcmp(pSigDoc->pSignatures[i]->szId, id)) return pSigDoc->pSignatures[i];
    }
    return nullptr;
}

SignatureInfo* tsrkGetSignatureForNotary(const SignedDoc* pSigDoc, const NotaryInfo* pNotInfo) {
    TSRK_RETURN_VALUE_IF_NOT(pSigDoc, ERR_NULL_POINTER, nullptr);
    // Signatures are matched by the identity of their pNotary pointer, not by content; a null
    // pNotInfo never matches, but every slot is still checked for null.
    for (int i = 0; pSigDoc->pSignatures && i < pSigDoc->nSignatures; ++i) {
        SignatureInfo* pSignature = pSigDoc->pSignatures[i];
        TSRK_RETURN_VALUE_IF_NOT(pSignature, ERR_NULL_POINTER, nullptr);
        if (pNotInfo && pSignature->pNotary == pNotInfo) return pSignature;
    }
    return nullptr;
}

// ---------------------------------------------------------------- create and remove

int SignatureInfo_new(SignatureInfo** newSignatureInfo, SignedDoc* pSigDoc, const char* id) {
    TSRK_RETURN_IF_NULL_PARAM(newSignatureInfo);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    int nextId = 0;
    // The next free number is looked up only when no id is given; an error from getNextSignatureId
    // (-1) falls back to 0, giving "S0".
    if (!id) {
        nextId = getNextSignatureId(pSigDoc);
        if (nextId < 0) nextId = 0;
    }
    // A zero count with a non-null array is refused with ERR_BAD_SIG_COUNT before anything is
    // allocated, so the array and count stay consistent.
    if (pSigDoc->nSignatures == 0) TSRK_RETURN_IF_NOT(!pSigDoc->pSignatures, ERR_BAD_SIG_COUNT);
    SignatureInfo* pSigInfo = static_cast<SignatureInfo*>(std::calloc(1, sizeof(SignatureInfo)));
    TSRK_RETURN_IF_BAD_ALLOC(pSigInfo);
    int err;
    if (id) {
        err = setString(&pSigInfo->szId, id, -1);
    } else {
        char buf[30];
        // With signatures numbered 0 and 1 this writes "S2"; 30 bytes hold the prefix and any int.
        std::snprintf(buf, sizeof buf, "S%d", nextId);
        err = setString(&pSigInfo->szId, buf, -1);
    }
    if (!err) {
        // The buffer starts zeroed, so an empty string is stored even if currentTimeText writes
        // nothing into it.
        char ts[100] = {0};
        currentTimeText(pSigDoc, ts, sizeof ts);
        err = setString(&pSigInfo->szTimeStamp, ts, -1);
    }
    // On a string failure the half-built signature goes through the normal free routine; calloc
    // left every field it has not reached at zero.
    if (err) {
        SignatureInfo_free(pSigInfo);
        return err;
    }
    // The list is grown on local copies of the array and count; the document gets the new values
    // only after appendPtr succeeded, so a failure leaves its list as it was.
    SignatureInfo** pSignatures = pSigDoc->pSignatures;
    int n = pSigDoc->nSignatures;
    if (!appendPtr(pSignatures, n, pSigInfo)) {
        SignatureInfo_free(pSigInfo);
        // Nulling the local pointer makes the allocation macro fire, so the error is recorded and
        // returned like any other failed allocation.
        pSignatures = nullptr;
        TSRK_RETURN_IF_BAD_ALLOC(pSignatures);
    }
    pSigDoc->pSignatures = pSignatures;
    pSigDoc->nSignatures = n;
    *newSignatureInfo = pSigInfo;
    return ERR_OK;
}

int SignatureInfo_delete(SignedDoc* pSigDoc, const char* id) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    int idx = -1;
    // A null id skips the loop and ends in the same ERR_BAD_SIG_INDEX as an unknown id; only the
    // first signature with a matching id is removed.
    for (int i = 0; id && pSigDoc->pSignatures && i < pSigDoc->nSignatures; ++i) {
        if (pSigDoc->pSignatures[i] && pSigDoc->pSignatures[i]->szId && !std::strcmp(pSigDoc->pSignatures[i]->szId, id)) {
            idx = i;
            break;
        }
    }
    if (idx < 0) TSRK_RETURN_ERROR(ERR_BAD_SIG_INDEX, "");
    SignatureInfo* pSigInfo = pSigDoc->pSignatures[idx];
    // The entry leaves the list before it is freed, so the list never holds a freed pointer; later
    // signatures move down one index.
    removePtr(pSigDoc->pSignatures, pSigDoc->nSignatures, idx);
    SignatureInfo_free(pSigInfo);
    return ERR_OK;
}

void SignatureInfo_free(SignatureInfo* pSigInfo) {
    // A null pointer fails TSRK_CHECK and nothing is freed.
    if (!TSRK_CHECK(pSigInfo, ERR_NULL_POINTER)) return;
    std::free(pSigInfo->szId);
    std::free(pSigInfo->szTimeStamp);
    // The signature owns its digests, value, data file references, production place strings, role
    // lists, original content buffer, notary and certificate lists, and all of them go with it.
    if (pSigInfo->pSigPropDigest) tsrkDigestValue_free(pSigInfo->pSigPropDigest);
    if (pSigInfo->pSigPropRealDigest) tsrkDigestValue_free(pSigInfo->pSigPropRealDigest);
    if (pSigInfo->pSigInfoRealDigest) tsrkDigestValue_free(pSigInfo->pSigInfoRealDigest);
    if (pSigInfo->pSigValue) tsrkSignatureValue_free(pSigInfo->pSigValue);
    for (int i = 0; pSigInfo->pDocs && i < pSigInfo->nDocs; ++i)
        if (pSigInfo->pDocs[i]) DocInfo_free(pSigInfo->pDocs[i]);
    std::free(pSigInfo->pDocs);
    std::free(pSigInfo->sigProdPlace.szCity);
    std::free(pSigInfo->sigProdPlace.szStateOrProvince);
    std::free(pSigInfo->sigProdPlace.szPostalCode);
    std::free(pSigInfo->sigProdPlace.szCountryName);
    freeStrings(pSigInfo->signerRole.pClaimedRoles, pSigInfo->signerRole.nClaimedRoles);
    freeStrings(pSigInfo->signerRole.pCertifiedRoles, pSigInfo->signerRole.nCertifiedRoles);
    tsrkMemBuf_free(&pSigInfo->mbufOrigContent);
    if (pSigInfo->pNotary) NotaryInfo_free(pSigInfo->pNotary);
    if (pSigInfo->pCertIDs) tsrkCertIDList_free(pSigInfo->pCertIDs);
    if (pSigInfo->pCertValues) tsrkCertValueList_free(pSigInfo->pCertValues);
    std::free(pSigInfo);
}

// ---------------------------------------------------------------- production place and roles

namespace {

// Replaces *field by a copy of value with the XML escapes turned back.
int setUnescaped(char** field, const char* value) {
    char* p = escape2xmlsym(value);
    if (!p) return ERR_BAD_ALLOC;  // recorded by escape2xmlsym
    // The old value is freed only after the new copy exists, so a failed conversion leaves the
    // field unchanged.
    std::free(*field);
    *field = p;
    return ERR_OK;
}

}  // namespace

int setSignatureProductionPlace(SignatureInfo* pSigInfo, const char* city, const char* state, const char* zip,
                                const char* country) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    // Each null argument leaves its field untouched; fields are set in order and a failure returns
    // at once, so earlier fields keep their new values.
    if (city) TSRK_RETURN_IF_ERR(setUnescaped(&pSigInfo->sigProdPlace.szCity, city));
    if (state) TSRK_RETURN_IF_ERR(setUnescaped(&pSigInfo->sigProdPlace.szStateOrProvince, state));
    if (zip) TSRK_RETURN_IF_ERR(setUnescaped(&pSigInfo->sigProdPlace.szPostalCode, zip));
    if (country) TSRK_RETURN_IF_ERR(setUnescaped(&pSigInfo->sigProdPlace.szCountryName, country));
    return ERR_OK;
}

int addSignerRole(SignatureInfo* pSigInfo, int nCertified, const char* role, int rLen, int enc) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(role);
    // A positive count with a null array is refused before any role text is allocated.
    if (nCertified) {
        if (pSigInfo->signerRole.nCertifiedRoles > 0)
            TSRK_RETURN_IF_NOT((pSigInfo->signerRole.pCertifiedRoles), ERR_NULL_POINTER);
    } else {
        if (pSigInfo->signerRole.nClaimedRoles > 0)
            TSRK_RETURN_IF_NOT((pSigInfo->signerRole.pClaimedRoles), ERR_NULL_POINTER);
    }
    // Never read past the end of the role text, whatever rLen says.
    size_t n = (rLen < 0) ? std::strlen(role) : strnlen(role, static_cast<size_t>(rLen));
    // The stored text is made in one of three ways: encoded when enc is set, passed through
    // escape2xmlsym for claimed roles, or copied byte for byte for certified ones.
    char* b = nullptr;
    if (enc) {
        // The output room is twice the input plus ten bytes, with one more zeroed byte for the
        // terminator; a 5-byte role gets 20 bytes of room in a 21-byte buffer.
        int cap = static_cast<int>(n) * 2 + 10;
        b = static_cast<char*>(std::calloc(1, static_cast<size_t>(cap) + 1));
        TSRK_RETURN_IF_BAD_ALLOC(b);
        int outLen = cap;
        encode(reinterpret_cast<const unsigned char*>(role), static_cast<int>(n), reinterpret_cast<unsigned char*>(b),
               &outLen);
        // One line: drop the line breaks of the encoder.
        char* w = b;
        // Compacts in place with a read and a write pointer; the write pointer never passes the
        // read pointer, so no byte is overwritten before it is read.
        for (char* r = b; *r; ++r)
            if (*r != '\n' && *r != '\r') *w++ = *r;
        *w = 0;
    } else if (!nCertified) {
        // This branch works on the whole NUL-terminated role and does not use n, so rLen has no
        // effect on a claimed role without encoding.
        b = escape2xmlsym(role);
        if (!b) return ERR_BAD_ALLOC;
    } else {
        // Exactly n bytes are copied and terminated; with rLen 3 and role "admin" the stored role
        // is "adm".
        b = static_cast<char*>(std::malloc(n + 1));
        TSRK_RETURN_IF_BAD_ALLOC(b);
        std::memcpy(b, role, n);
        b[n] = 0;
    }
    // The references bind to the chosen list and its count, so appendPtr grows that list in place.
    char**& arr = nCertified ? pSigInfo->signerRole.pCertifiedRoles : pSigInfo->signerRole.pClaimedRoles;
    int& cnt = nCertified ? pSigInfo->signerRole.nCertifiedRoles : pSigInfo->signerRole.nClaimedRoles;
    if (!appendPtr(arr, cnt, b)) {
        // The text is freed because the list did not take it; the null local then makes the
        // allocation macro record and return ERR_BAD_ALLOC.
        std::free(b);
        char** p = nullptr;
        TSRK_RETURN_IF_BAD_ALLOC(p);
    }
    return ERR_OK;
}

int getCountOfSignerRoles(const SignatureInfo* pSigInfo, int nCertified) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, -1);
    // Any nonzero nCertified selects the certified roles, here and in getSignerRole.
    return nCertified ? pSigInfo->signerRole.nCertifiedRoles : pSigInfo->signerRole.nClaimedRoles;
}

const char* getSignerRole(const SignatureInfo* pSigInfo, int nCertified, int nIdx) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    if (nCertified) {
        // The index is tested against the count first, so a bad index gives ERR_BAD_ROLE_INDEX
        // even when the array is missing.
        if (nIdx < 0 || nIdx >= pSigInfo->signerRole.nCertifiedRoles) {
            TSRK_RECORD(ERR_BAD_ROLE_INDEX, "nIdx < pSigInfo->signerRole.nCertifiedRoles");
            return nullptr;
        }
        if (!pSigInfo->signerRole.pCertifiedRoles || !pSigInfo->signerRole.pCertifiedRoles[nIdx]) {
            TSRK_RECORD(ERR_NULL_POINTER, "(pSigInfo->signerRole.pCertifiedRoles[nIdx])");
            return nullptr;
        }
        return pSigInfo->signerRole.pCertifiedRoles[nIdx];
    }
    if (nIdx < 0 || nIdx >= pSigInfo->signerRole.nClaimedRoles) {
        TSRK_RECORD(ERR_BAD_ROLE_INDEX, "nIdx < pSigInfo->signerRole.nClaimedRoles");
        return nullptr;
    }
    if (!pSigInfo->signerRole.pClaimedRoles || !pSigInfo->signerRole.pClaimedRoles[nIdx]) {
        TSRK_RECORD(ERR_NULL_POINTER, "(pSigInfo->signerRole.pClaimedRoles[nIdx])");
        return nullptr;
    }
    return pSigInfo->signerRole.pClaimedRoles[nIdx];
}

// ---------------------------------------------------------------- digests and value

namespace {

int setDigest(DigestValue** ppDigest, const unsigned char* value, long len) {
    // The digest holder is created empty on first use and reused afterwards, so later calls
    // overwrite the stored value instead of adding a holder.
    if (!*ppDigest) TSRK_RETURN_IF_ERR(tsrkDigestValue_new(ppDigest, nullptr, nullptr, 0));
    return tsrkDigestValue_SetDigestValue(*ppDigest, value, len);
}

}  // namespace

int tsrkSigInfo_SetSigPropDigest(SignatureInfo* pSigInfo, const unsigned char* value, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(value);
    return setDigest(&pSigInfo->pSigPropDigest, value, len);
}

int tsrkSigInfo_SetSigPropRealDigest(SignatureInfo* pSigInfo, const unsigned char* value, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(value);
    return setDigest(&pSigInfo->pSigPropRealDigest, value, len);
}

int tsrkSigInfo_SetSigInfoRealDigest(SignatureInfo* pSigInfo, const unsigned char* value, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(value);
    return setDigest(&pSigInfo->pSigInfoRealDigest, value, len);
}

TessarkMemBuf* tsrkSigInfo_GetSigPropDigest(SignatureInfo* pSigInfo) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    // A digest that was never set leaves the field null, and that null is passed on to
    // tsrkDigestValue_GetDigestValue.
    return tsrkDigestValue_GetDigestValue(pSigInfo->pSigPropDigest);
}

TessarkMemBuf* tsrkSigInfo_GetSigPropRealDigest(SignatureInfo* pSigInfo) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    return tsrkDigestValue_GetDigestValue(pSigInfo->pSigPropRealDigest);
}

TessarkMemBuf* tsrkSigInfo_GetSigInfoRealDigest(SignatureInfo* pSigInfo) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    return tsrkDigestValue_GetDigestValue(pSigInfo->pSigInfoRealDigest);
}

SignatureValue* tsrkSigInfo_GetSignatureValue(SignatureInfo* pSigInfo) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    // Null until tsrkSigInfo_SetSignatureValue has created the value; the signature keeps
    // ownership of what is returned.
    return pSigInfo->pSigValue;
}

TessarkMemBuf* tsrkSigInfo_GetSignatureValue_Value(SignatureInfo* pSigInfo) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    // Without a value pSigValue is null, and tsrkSignatureValue_GetSignatureValue then records
    // ERR_NULL_POINTER and returns null.
    return tsrkSignatureValue_GetSignatureValue(pSigInfo->pSigValue);
}

int tsrkSigInfo_SetSignatureValue(SignatureInfo* pSigInfo, const unsigned char* value, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(value);
    // The value object is created empty on first use and kept afterwards.
    if (!pSigInfo->pSigValue)
        TSRK_RETURN_IF_ERR(tsrkSignatureValue_new(&pSigInfo->pSigValue, nullptr, nullptr, nullptr, 0));
    // Each call names the value after the signature: id "S0" gives "S0-SIG", and a signature
    // without id gives "-SIG".
    std::string id = std::string(pSigInfo->szId ? pSigInfo->szId : "") + "-SIG";
    TSRK_RETURN_IF_ERR(tsrkSignatureValue_SetId(pSigInfo->pSigValue, id.c_str()));
    return tsrkSignatureValue_SetSignatureValue(pSigInfo->pSigValue, value, len);
}

// ---------------------------------------------------------------- certificates

const char* tsrkSigInfo_GetSignersCert_IssuerSerial(SignatureInfo* pSigInfo) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    // The signer's reference comes from the certificate ID list; with no list or no signer entry
    // the result is null and ERR_NULL_POINTER is recorded.
    CertID* pCertID = tsrkSigInfo_GetCertIDOfType(pSigInfo, CERT_TYPE_SIGNER);
    TSRK_RETURN_VALUE_IF_NOT(pCertID, ERR_NULL_POINTER, nullptr);
    return pCertID->szIssuerSerial;
}

const char* tsrkSigInfo_GetSignersCert_IssuerName(SignatureInfo* pSigInfo) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    CertID* pCertID = tsrkSigInfo_GetCertIDOfType(pSigInfo, CERT_TYPE_SIGNER);
    TSRK_RETURN_VALUE_IF_NOT(pCertID, ERR_NULL_POINTER, nullptr);
    return pCertID->szIssuerName;
}

TessarkMemBuf* tsrkSigInfo_GetSignersCert_DigestValue(SignatureInfo* pSigInfo) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    CertID* pCertID = tsrkSigInfo_GetCertIDOfType(pSigInfo, CERT_TYPE_SIGNER);
    TSRK_RETURN_VALUE_IF_NOT(pCertID, ERR_NULL_POINTER, nullptr);
    return tsrkCertID_GetDigestValue(pCertID);
}

int tsrkSigInfo_SetSignersCert_IssuerSerial(SignatureInfo* pSigInfo, const char* value) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(value);
    // The signer's CertID, and the list itself, are created on demand, so any of these setters can
    // be called first.
    CertID* pCertID = tsrkSigInfo_GetOrCreateCertIDOfType(pSigInfo, CERT_TYPE_SIGNER);
    TSRK_RETURN_IF_NOT(pCertID, ERR_NULL_POINTER);
    return tsrkCertID_SetIssuerSerial(pCertID, value);
}

int tsrkSigInfo_SetSignersCert_IssuerName(SignatureInfo* pSigInfo, const char* value) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(value);
    CertID* pCertID = tsrkSigInfo_GetOrCreateCertIDOfType(pSigInfo, CERT_TYPE_SIGNER);
    TSRK_RETURN_IF_NOT(pCertID, ERR_NULL_POINTER);
    return tsrkCertID_SetIssuerName(pCertID, value);
}

int tsrkSigInfo_SetSignersCert_DigestValue(SignatureInfo* pSigInfo, const unsigned char* value, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(value);
    CertID* pCertID = tsrkSigInfo_GetOrCreateCertIDOfType(pSigInfo, CERT_TYPE_SIGNER);
    TSRK_RETURN_IF_NOT(pCertID, ERR_NULL_POINTER);
    return tsrkCertID_SetDigestValue(pCertID, value, len);
}

CertID* tsrkSigInfo_GetCertIDOfType(SignatureInfo* pSigInfo, int nType) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    // A missing list is not treated as an error: null is returned without recording anything.
    if (!pSigInfo->pCertIDs) return nullptr;
    return tsrkCertIDList_GetCertIDOfType(pSigInfo->pCertIDs, nType);
}

CertID* tsrkSigInfo_GetOrCreateCertIDOfType(SignatureInfo* pSigInfo, int nType) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    // The result of creating the list is not checked directly; the pointer test after it catches a
    // failed creation.
    if (!pSigInfo->pCertIDs) tsrkCertIDList_new(&pSigInfo->pCertIDs);
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo->pCertIDs, ERR_NULL_POINTER, nullptr);
    return tsrkCertIDList_GetOrCreateCertIDOfType(pSigInfo->pCertIDs, nType);
}

CertValue* tsrkSigInfo_GetCertValueOfType(SignatureInfo* pSigInfo, int nType) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    if (!pSigInfo->pCertValues) return nullptr;
    return tsrkCertValueList_GetCertValueOfType(pSigInfo->pCertValues, nType);
}

CertValue* tsrkSigInfo_GetOrCreateCertValueOfType(SignatureInfo* pSigInfo, int nType) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    if (!pSigInfo->pCertValues) tsrkCertValueList_new(&pSigInfo->pCertValues);
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo->pCertValues, ERR_NULL_POINTER, nullptr);
    return tsrkCertValueList_GetOrCreateCertValueOfType(pSigInfo->pCertValues, nType);
}

CertValue* tsrkSigInfo_GetLastCertValue(SignatureInfo* pSigInfo) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    // The last entry is returned whatever its type; an empty or missing list gives null without an
    // error.
    if (!pSigInfo->pCertValues || pSigInfo->pCertValues->nCertValues <= 0 || !pSigInfo->pCertValues->pCertValues)
        return nullptr;
    return pSigInfo->pCertValues->pCertValues[pSigInfo->pCertValues->nCertValues - 1];
}

X509* tsrkSigInfo_GetSignersCert(SignatureInfo* pSigInfo) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    CertValue* pCertValue = tsrkSigInfo_GetCertValueOfType(pSigInfo, CERT_TYPE_SIGNER);
    // Null when there is no signer value or it holds no certificate.
    return pCertValue ? pCertValue->pCert : nullptr;
}

X509* tsrkSigInfo_GetOCSPRespondersCert(SignatureInfo* pSigInfo) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    CertValue* pCertValue = tsrkSigInfo_GetCertValueOfType(pSigInfo, CERT_TYPE_RESPONDER);
    return pCertValue ? pCertValue->pCert : nullptr;
}

namespace {

// Finds or creates the value of `nType` and gives it pCert. Nothing is
// taken when an error is returned.
int setCertOfType(SignatureInfo* pSigInfo, X509* pCert, int nType, const char* suffix) {
    // createdList and created remember what this call added, so a failure can be undone without
    // touching entries that existed before.
    bool createdList = false;
    if (!pSigInfo->pCertValues) {
        TSRK_RETURN_IF_ERR(tsrkCertValueList_new(&pSigInfo->pCertValues));
        createdList = true;
    }
    CertValue* pCertValue = tsrkCertValueList_GetCertValueOfType(pSigInfo->pCertValues, nType);
    bool created = false;
    if (!pCertValue) {
        // Only a missing value is created; an existing value of the type is reused and gets its id
        // and certificate set again.
        pCertValue = tsrkCertValueList_GetOrCreateCertValueOfType(pSigInfo->pCertValues, nType);
        created = pCertValue != nullptr;
    }
    std::string id = std::string(pSigInfo->szId ? pSigInfo->szId : "") + suffix;
    // The id joins the signature id and the suffix: "S0" with "-SIGNER_CERT" gives
    // "S0-SIGNER_CERT".
    int err = pCertValue ? tsrkCertValue_SetId(pCertValue, id.c_str()) : ERR_NULL_POINTER;
    if (!pCertValue) TSRK_RECORD(ERR_NULL_POINTER, "(pCertValue)");
    if (!err) err = tsrkCertValue_SetCert(pCertValue, pCert);
    // The undo deletes the last entry of the list, so it relies on a newly created value having
    // been appended at the end.
    if (err) {
        // Undo what this call created; the caller keeps pCert.
        if (created)
            tsrkCertValueList_DeleteCertValue(pSigInfo->pCertValues, pSigInfo->pCertValues->nCertValues - 1);
        // A list made by this call is freed on failure, and the signature is back to having none.
        if (createdList) {
            tsrkCertValueList_free(pSigInfo->pCertValues);
            pSigInfo->pCertValues = nullptr;
        }
    }
    return err;
}

}  // namespace

int tsrkSigInfo_SetSignersCert(SignatureInfo* pSigInfo, X509* pCert) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(pCert);
    // Each type has one value, so a second call reuses the existing signer value instead of adding
    // another.
    return setCertOfType(pSigInfo, pCert, CERT_TYPE_SIGNER, "-SIGNER_CERT");
}

int tsrkSigInfo_SetOCSPRespondersCert(SignatureInfo* pSigInfo, X509* pCert) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(pCert);
    return setCertOfType(pSigInfo, pCert, CERT_TYPE_RESPONDER, "-RESPONDER_CERT");
}

int tsrkSigInfo_addCert(SignatureInfo* pSigInfo, X509* pCert, int nCertIdType) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(pCert);
    // The ID carries the certificate's SHA-1 of kSha1Len bytes, its serial as text of at most 199
    // characters, and the issuer's distinguished name.
    unsigned char buf1[kSha1Len];
    TSRK_RETURN_IF_NOT(sha1Cert(pCert, buf1), ERR_X509_DIGEST);
    char szSerial[200] = {0};
    TSRK_RETURN_IF_ERR(ReadCertSerialNumber(szSerial, sizeof szSerial, pCert));
    MemBuf issuer;
    int err = tsrkCertGetIssuerDN(pCert, issuer.get());
    if (err) TSRK_RETURN_ERROR(err, "(err == 0)");
    // Only the signer and responder types have a suffix; any other type stops with ERR_BAD_ALLOC
    // before an ID is built.
    const char* suffix = nCertIdType == CERT_TYPE_SIGNER     ? "-CERTINFO"
                         : nCertIdType == CERT_TYPE_RESPONDER ? "-OCSP_CERTINFO"
                                                              : nullptr;
    if (!suffix) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "(pCertID)");
    std::string id = std::string(pSigInfo->szId ? pSigInfo->szId : "") + suffix;
    CertID* pCertID = nullptr;
    // For signature "S1" a signer ID is named "S1-CERTINFO" and a responder ID "S1-OCSP_CERTINFO".
    err = tsrkCertID_new(&pCertID, nCertIdType, id.c_str(), szSerial, static_cast<const char*>(issuer->pMem), buf1,
                         static_cast<long>(kSha1Len));
    if (err) return err;
    bool createdList = false;
    if (!pSigInfo->pCertIDs) {
        err = tsrkCertIDList_new(&pSigInfo->pCertIDs);
        if (err) {
            tsrkCertID_free(pCertID);
            TSRK_RETURN_ERROR(err, "(err == 0)");
        }
        createdList = true;
    }
    // Until the list takes the CertID, every failure path frees it here.
    err = tsrkCertIDList_addCertID(pSigInfo->pCertIDs, pCertID);
    if (err) {
        tsrkCertID_free(pCertID);
    } else {
        // The certificate is taken last, so that a failure leaves it with
        // the caller and the signature as it was.
        err = nCertIdType == CERT_TYPE_SIGNER ? tsrkSigInfo_SetSignersCert(pSigInfo, pCert)
                                               : tsrkSigInfo_SetOCSPRespondersCert(pSigInfo, pCert);
        // If storing the certificate fails, the ID just added is removed from the end of the list,
        // so the signature gets neither.
        if (err) tsrkCertIDList_DeleteCertID(pSigInfo->pCertIDs, pSigInfo->pCertIDs->nCertIDs - 1);
    }
    // A list created by this call is freed on failure, leaving pCertIDs null as before.
    if (err && createdList) {
        tsrkCertIDList_free(pSigInfo->pCertIDs);
        pSigInfo->pCertIDs = nullptr;
    }
    if (!err) tsrkDebug(3, "tsrkSigInfo_addCert", "Added signers cert-id: %s type: %d", id.c_str(), nCertIdType);
    return err;
}

// ---------------------------------------------------------------- DocInfo

int addDocInfo(DocInfo** newDocInfo, SignatureInfo* pSigInfo, const char* docId, const char* digType,
               const unsigned char* digest, int digLen, const unsigned char* mimeDig, int mimeDigLen) {
    TSRK_RETURN_IF_NULL_PARAM(newDocInfo);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    // A zero count with an existing array is refused with ERR_BAD_DOCINFO_COUNT, the same rule as
    // for signatures.
    if (pSigInfo->nDocs == 0) TSRK_RETURN_IF_NOT(!pSigInfo->pDocs, ERR_BAD_DOCINFO_COUNT);
    DocInfo* pDocInfo = static_cast<DocInfo*>(std::calloc(1, sizeof(DocInfo)));
    if (!pDocInfo) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "");
    int err = ERR_OK;
    if (docId) err = setString(&pDocInfo->szDocId, docId, -1);
    if (!err && digType) err = setString(&pDocInfo->szDigestType, digType, -1);
    if (!err && digest && digLen > 0) {
        // setString gets the explicit length digLen instead of -1 because a digest is raw bytes;
        // nDigestLen is set only once the copy succeeded.
        err = setString(&pDocInfo->szDigest, reinterpret_cast<const char*>(digest), digLen);
        if (!err) pDocInfo->nDigestLen = digLen;
    }
    // A MIME digest whose first byte is zero is skipped as if none were given, even with a
    // positive mimeDigLen.
    if (!err && mimeDig && mimeDigLen > 0 && mimeDig[0]) {
        err = setString(&pDocInfo->szMimeDigest, reinterpret_cast<const char*>(mimeDig), mimeDigLen);
        if (!err) pDocInfo->nMimeDigestLen = mimeDigLen;
    }
    DocInfo** pDocInfos = pSigInfo->pDocs;
    int n = pSigInfo->nDocs;
    // The list is grown on local copies and committed only after success; an earlier error skips
    // the append altogether.
    if (!err && !appendPtr(pDocInfos, n, pDocInfo)) {
        pDocInfos = nullptr;
        TSRK_RECORD(ERR_BAD_ALLOC, "((pDocInfos))");
        err = ERR_BAD_ALLOC;
    }
    if (err) {
        // Every failure frees the new DocInfo with whatever strings it got, leaving the
        // signature's list unchanged.
        DocInfo_free(pDocInfo);
        return err;
    }
    pSigInfo->pDocs = pDocInfos;
    pSigInfo->nDocs = n;
    *newDocInfo = pDocInfo;
    return ERR_OK;
}

void DocInfo_free(DocInfo* pDocInfo) {
    // A null pointer fails TSRK_CHECK and is ignored; SignatureInfo_free calls this for each
    // non-null entry.
    if (!TSRK_CHECK(pDocInfo, ERR_NULL_POINTER)) return;
    std::free(pDocInfo->szDocId);
    std::free(pDocInfo->szDigestType);
    std::free(pDocInfo->szDigest);
    std::free(pDocInfo->szMimeDigest);
    std::free(pDocInfo);
}

int getCountOfDocInfos(const SignatureInfo* pSigInfo) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, -1);
    return pSigInfo->nDocs;
}

DocInfo* getDocInfo(const SignatureInfo* pSigInfo, int idx) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    // The requested index and the count are logged before the range check, so rejected indexes
    // show up too.
    tsrkDebug(3, "getDocInfo", "Idx: %d, Docs: %d", idx, pSigInfo->nDocs);
    if (idx < 0 || idx >= pSigInfo->nDocs) {
        TSRK_RECORD(ERR_BAD_DOCINFO_INDEX, "idx < pSigInfo->nDocs");
        return nullptr;
    }
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo->pDocs, ERR_NULL_POINTER, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo->pDocs[idx], ERR_NULL_POINTER, nullptr);
    return pSigInfo->pDocs[idx];
}

DocInfo* tsrkGetLastDocInfo(const SignatureInfo* pSigInfo) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    // An empty list, a missing array or a null last slot all give null with ERR_NULL_POINTER.
    if (pSigInfo->nDocs <= 0 || !pSigInfo->pDocs || !pSigInfo->pDocs[pSigInfo->nDocs - 1]) {
        TSRK_RECORD(ERR_NULL_POINTER, "(pSigInfo->pDocs)");
        return nullptr;
    }
    return pSigInfo->pDocs[pSigInfo->nDocs - 1];
}

DocInfo* getDocInfoWithId(const SignatureInfo* pSigInfo, const char* id) {
    TSRK_RETURN_VALUE_IF_NOT(pSigInfo, ERR_NULL_POINTER, nullptr);
    for (int i = 0; pSigInfo->pDocs && i < pSigInfo->nDocs; ++i) {
        TSRK_RETURN_VALUE_IF_NOT(pSigInfo->pDocs[i], ERR_NULL_POINTER, nullptr);
        // A null id returns the first DocInfo, or null when the list is empty.
        if (!id) return pSigInfo->pDocs[i];
        // An entry without an id ends the search with an error, even if a later entry would match.
        TSRK_RETURN_VALUE_IF_NOT(pSigInfo->pDocs[i]->szDocId, ERR_NULL_POINTER, nullptr);
        if (!std::strcmp(pSigInfo->pDocs[i]->szDocId, id)) return pSigInfo->pDocs[i];
    }
    return nullptr;
}

int setDocInfoDigest(DocInfo* pDocInfo, const unsigned char* digest, int digLen, const char* digType) {
    TSRK_RETURN_IF_NOT(pDocInfo, ERR_NULL_POINTER);
    // The type is replaced before the digest, so a failed digest copy leaves the new type next to
    // the old digest.
    if (digType) TSRK_RETURN_IF_ERR(setString(&pDocInfo->szDigestType, digType, -1));
    if (digest && digLen > 0) {
        TSRK_RETURN_IF_ERR(setString(&pDocInfo->szDigest, reinterpret_cast<const char*>(digest), digLen));
        pDocInfo->nDigestLen = digLen;
    }
    return ERR_OK;
}

int setDocInfoMimeDigest(DocInfo* pDocInfo, const unsigned char* mimeDig, int mimeDigLen) {
    TSRK_RETURN_IF_NOT(pDocInfo, ERR_NULL_POINTER);
    // A null digest or a length of zero or less leaves the old one in place and still returns
    // ERR_OK.
    if (mimeDig && mimeDigLen > 0) {
        TSRK_RETURN_IF_ERR(setString(&pDocInfo->szMimeDigest, reinterpret_cast<const char*>(mimeDig), mimeDigLen));
        pDocInfo->nMimeDigestLen = mimeDigLen;
    }
    return ERR_OK;
}

// ---------------------------------------------------------------- signature values

int tsrkSignatureValue_new(SignatureValue** ppSignatureValue, const char* szId, const char* szType,
                           const unsigned char* szSigVal, long lSigLen) {
    TSRK_RETURN_IF_NULL_PARAM(ppSignatureValue);
    tsrkDebug(4, "tsrkSignatureValue_new", "id: %s, type: %s, dig-len: %ld", orNull(szId), orNull(szType), lSigLen);
    SignatureValue* pSignatureValue = static_cast<SignatureValue*>(std::calloc(1, sizeof(SignatureValue)));
    if (!pSignatureValue) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "");
    int err = ERR_OK;
    if (szId) err = setString(&pSignatureValue->szId, szId, -1);
    if (!err && szType) err = setString(&pSignatureValue->szType, szType, -1);
    // Signature bytes are copied only when both a pointer and a positive length are given;
    // otherwise the buffer stays zero from calloc.
    if (!err && szSigVal && lSigLen > 0) err = tsrkMemAssignData(&pSignatureValue->mbufSignatureValue, szSigVal, lSigLen);
    if (err) {
        // A partly filled value is freed through tsrkSignatureValue_free, which frees the id, type
        // and buffer whether they were set or not.
        tsrkSignatureValue_free(pSignatureValue);
        return err;
    }
    *ppSignatureValue = pSignatureValue;
    return ERR_OK;
}

int tsrkSignatureValue_free(SignatureValue* pSignatureValue) {
    // Unlike DocInfo_free and SignatureInfo_free, a null pointer here comes back to the caller as
    // an error code.
    TSRK_RETURN_IF_NULL_PARAM(pSignatureValue);
    std::free(pSignatureValue->szId);
    std::free(pSignatureValue->szType);
    tsrkMemBuf_free(&pSignatureValue->mbufSignatureValue);
    std::free(pSignatureValue);
    return ERR_OK;
}

const char* tsrkSignatureValue_GetId(const SignatureValue* pSignatureValue) {
    TSRK_RETURN_VALUE_IF_NOT(pSignatureValue, ERR_NULL_POINTER, nullptr);
    return pSignatureValue->szId;
}

int tsrkSignatureValue_SetId(SignatureValue* pSignatureValue, const char* value) {
    TSRK_RETURN_IF_NULL_PARAM(pSignatureValue);
    TSRK_RETURN_IF_NULL_PARAM(value);
    return setString(&pSignatureValue->szId, value, -1);
}

const char* tsrkSignatureValue_GetType(const SignatureValue* pSignatureValue) {
    TSRK_RETURN_VALUE_IF_NOT(pSignatureValue, ERR_NULL_POINTER, nullptr);
    return pSignatureValue->szType;
}

int tsrkSignatureValue_SetType(SignatureValue* pSignatureValue, const char* value) {
    TSRK_RETURN_IF_NULL_PARAM(pSignatureValue);
    TSRK_RETURN_IF_NULL_PARAM(value);
    return setString(&pSignatureValue->szType, value, -1);
}

TessarkMemBuf* tsrkSignatureValue_GetSignatureValue(SignatureValue* pSignatureValue) {
    TSRK_RETURN_VALUE_IF_NOT(pSignatureValue, ERR_NULL_POINTER, nullptr);
    // The buffer is part of the value, so the pointer stays valid only while the value lives and
    // must not be freed on its own.
    return &pSignatureValue->mbufSignatureValue;
}

int tsrkSignatureValue_SetSignatureValue(SignatureValue* pSignatureValue, const unsigned char* value, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pSignatureValue);
    TSRK_RETURN_IF_NULL_PARAM(value);
    // The bytes go through tsrkMemAssignData into the value's own buffer; value must not be null,
    // and len is passed on unchecked.
    return tsrkMemAssignData(&pSignatureValue->mbufSignatureValue, value, len);
}

int tsrkSignatureValue_toXML(const SignatureValue* pSignatureValue, TessarkMemBuf* pBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    // Each append runs only while err is zero, so the first failure skips the rest and is
    // returned, possibly leaving a partial element in pBuf.
    int err = tsrkMemAppendData(pBuf, "<SignatureValue", -1);
    // With id "S0-SIG" the opening tag reads <SignatureValue Id="S0-SIG">, the id written as
    // stored; a null value or id gives a bare <SignatureValue>.
    if (!err && pSignatureValue && pSignatureValue->szId) {
        err = tsrkMemAppendData(pBuf, " Id=\"", -1);
        if (!err) err = tsrkMemAppendData(pBuf, pSignatureValue->szId, -1);
        if (!err) err = tsrkMemAppendData(pBuf, "\"", -1);
    }
    if (!err) err = tsrkMemAppendData(pBuf, ">\n", -1);
    // The raw signature bytes are written as base64; with an empty buffer the element holds only
    // the line break after the opening tag.
    if (!err && pSignatureValue && pSignatureValue->mbufSignatureValue.pMem &&
        pSignatureValue->mbufSignatureValue.nLen > 0) {
        // b64 holds the encoded text only inside this block, after it has been appended to pBuf.
        MemBuf b64;
        err = tsrkEncodeBase64(&pSignatureValue->mbufSignatureValue, b64.get());
        if (!err) err = tsrkMemAppendData(pBuf, b64->pMem, b64->nLen);
    }
    if (!err) err = tsrkMemAppendData(pBuf, "</SignatureValue>\n", -1);
    return err;
}
