// The signed document model: certificate references and values, their
// lists and the unsigned properties built from them.
#include <tessark/TessarkObj.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include <tessark/TessarkCert.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>

#include "internal/Errors.h"
#include "internal/Owners.h"
#include "model/ObjModel.h"

using namespace tessark;

// ---------------------------------------------------------------- references

int tsrkCertID_new(CertID** ppCertID, int nType, const char* szId, const char* szIssuerSerial,
                   const char* szIssuerName, const unsigned char* szDigVal, long lDigLen) {
    // Creates a certificate reference of the given type. Each string is copied only when its
    // argument is non-null. A digest holder with the default SHA1 method is created only when
    // bytes and a positive length are given. On the first failure, tsrkCertID_free releases what
    // was built and *ppCertID is left unwritten.
    TSRK_RETURN_IF_NULL_PARAM(ppCertID);
    tsrkDebug(4, "tsrkCertID_new", "id: %s, type: %d, issuer-serial: %s issuer-name: %s, dig-len: %ld", orNull(szId),
              nType, orNull(szIssuerSerial), orNull(szIssuerName), lDigLen);
    CertID* pCertID = static_cast<CertID*>(std::calloc(1, sizeof(CertID)));
    if (!pCertID) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "");
    pCertID->nType = nType;
    int err = ERR_OK;
    if (szId) err = setString(&pCertID->szId, szId, -1);
    if (!err && szIssuerSerial) err = setString(&pCertID->szIssuerSerial, szIssuerSerial, -1);
    if (!err && szIssuerName) err = setString(&pCertID->szIssuerName, szIssuerName, -1);
    // Passing a null method makes tsrkDigestValue_new use DIGEST_METHOD_SHA1.
    if (!err && szDigVal && lDigLen > 0) err = tsrkDigestValue_new(&pCertID->pDigestValue, nullptr, szDigVal, lDigLen);
    if (err) {
        tsrkCertID_free(pCertID);
        return err;
    }
    *ppCertID = pCertID;
    return ERR_OK;
}

// The reference owns its three strings and its optional digest holder, and frees all of them.
int tsrkCertID_free(CertID* pCertID) {
    TSRK_RETURN_IF_NULL_PARAM(pCertID);
    std::free(pCertID->szId);
    std::free(pCertID->szIssuerSerial);
    std::free(pCertID->szIssuerName);
    if (pCertID->pDigestValue) tsrkDigestValue_free(pCertID->pDigestValue);
    std::free(pCertID);
    return ERR_OK;
}

const char* tsrkCertID_GetId(const CertID* pCertID) {
    TSRK_RETURN_VALUE_IF_NOT(pCertID, ERR_NULL_POINTER, nullptr);
    return pCertID->szId;
}

int tsrkCertID_SetId(CertID* pCertID, const char* value) {
    TSRK_RETURN_IF_NULL_PARAM(pCertID);
    TSRK_RETURN_IF_NULL_PARAM(value);
    return setString(&pCertID->szId, value, -1);
}

const char* tsrkCertID_GetIssuerSerial(const CertID* pCertID) {
    TSRK_RETURN_VALUE_IF_NOT(pCertID, ERR_NULL_POINTER, nullptr);
    return pCertID->szIssuerSerial;
}

int tsrkCertID_SetIssuerSerial(CertID* pCertID, const char* value) {
    TSRK_RETURN_IF_NULL_PARAM(pCertID);
    TSRK_RETURN_IF_NULL_PARAM(value);
    return setString(&pCertID->szIssuerSerial, value, -1);
}

const char* tsrkCertID_GetIssuerName(const CertID* pCertID) {
    TSRK_RETURN_VALUE_IF_NOT(pCertID, ERR_NULL_POINTER, nullptr);
    return pCertID->szIssuerName;
}

int tsrkCertID_SetIssuerName(CertID* pCertID, const char* value) {
    TSRK_RETURN_IF_NULL_PARAM(pCertID);
    TSRK_RETURN_IF_NULL_PARAM(value);
    return setString(&pCertID->szIssuerName, value, -1);
}

// When no digest was ever set, pDigestValue is null and the inner call records ERR_NULL_POINTER. A
// null result can therefore mean either a missing reference or a missing digest.
TessarkMemBuf* tsrkCertID_GetDigestValue(CertID* pCertID) {
    TSRK_RETURN_VALUE_IF_NOT(pCertID, ERR_NULL_POINTER, nullptr);
    return tsrkDigestValue_GetDigestValue(pCertID->pDigestValue);
}

int tsrkCertID_SetDigestValue(CertID* pCertID, const unsigned char* value, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pCertID);
    TSRK_RETURN_IF_NULL_PARAM(value);
    // A reference created without a digest gets an empty holder with the default method first, so
    // a value can always be set.
    if (!pCertID->pDigestValue) TSRK_RETURN_IF_ERR(tsrkDigestValue_new(&pCertID->pDigestValue, nullptr, nullptr, 0));
    return tsrkDigestValue_SetDigestValue(pCertID->pDigestValue, value, len);
}

namespace {

// Appends the pieces in order and stops at the first failure.
int appendAll(TessarkMemBuf* pBuf, std::initializer_list<const char*> pieces) {
    // Null pieces are written as empty strings, so a missing optional field produces empty element
    // text rather than an error.
    for (const char* p : pieces) TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, p ? p : "", -1));
    return ERR_OK;
}

}  // namespace

// Writes one Cert element, with a layout chosen by isVersion13. Version 1.3 omits the Id attribute
// and puts X509IssuerName and X509SerialNumber children in IssuerSerial. Otherwise the Id
// attribute is kept and IssuerSerial holds only the serial text. For example, id "C1" and serial
// "123" in 1.2 give <Cert Id="C1"><CertDigest>…</CertDigest>, a line break, <IssuerSerial>, a line
// break, 123</IssuerSerial>, a line break, and </Cert>.
int tsrkCertID_toXML(const SignedDoc* pSigDoc, const CertID* pCertID, TessarkMemBuf* pBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(pCertID);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    bool v13 = isVersion13(pSigDoc);
    TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, "<Cert", -1));
    // The Id attribute appears only outside version 1.3, and only when the reference has an id.
    if (!v13 && pCertID->szId) TSRK_RETURN_IF_ERR(appendAll(pBuf, {" Id=\"", pCertID->szId, "\""}));
    TSRK_RETURN_IF_ERR(appendAll(pBuf, {">", "<CertDigest>"}));
    if (pCertID->pDigestValue) TSRK_RETURN_IF_ERR(tsrkDigestValue_toXML(pSigDoc, pCertID->pDigestValue, pBuf));
    TSRK_RETURN_IF_ERR(appendAll(pBuf, {"</CertDigest>", "\n", "<IssuerSerial>", "\n"}));
    // Only this branch writes the issuer name; a null name or serial becomes empty element text
    // through appendAll.
    if (v13) {
        TSRK_RETURN_IF_ERR(appendAll(pBuf, {"<X509IssuerName xmlns=\"", NAMESPACE_XML_DSIG, "\">",
                                            pCertID->szIssuerName, "</X509IssuerName>", "\n"}));
        TSRK_RETURN_IF_ERR(appendAll(pBuf, {"<X509SerialNumber xmlns=\"", NAMESPACE_XML_DSIG, "\">",
                                            pCertID->szIssuerSerial, "</X509SerialNumber>", "\n"}));
    } else {
        TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, pCertID->szIssuerSerial ? pCertID->szIssuerSerial : "", -1));
    }
    return appendAll(pBuf, {"</IssuerSerial>", "\n", "</Cert>"});
}

// ---------------------------------------------------------------- reference lists

int tsrkCertIDList_new(CertIDList** ppCertIDList) {
    // The list starts zero-filled: count 0 and no array.
    TSRK_RETURN_IF_NULL_PARAM(ppCertIDList);
    tsrkDebug(3, "tsrkCertIDList_new", "Create new certid list");
    *ppCertIDList = static_cast<CertIDList*>(std::calloc(1, sizeof(CertIDList)));
    TSRK_RETURN_IF_BAD_ALLOC(*ppCertIDList);
    return ERR_OK;
}

// The list owns its references and frees each non-null one before the array itself.
int tsrkCertIDList_free(CertIDList* pCertIDList) {
    TSRK_RETURN_IF_NULL_PARAM(pCertIDList);
    for (int i = 0; pCertIDList->pCertIDs && i < pCertIDList->nCertIDs; ++i)
        if (pCertIDList->pCertIDs[i]) tsrkCertID_free(pCertIDList->pCertIDs[i]);
    std::free(pCertIDList->pCertIDs);
    std::free(pCertIDList);
    return ERR_OK;
}

// On success the list owns pCertID and frees it in tsrkCertIDList_free. On failure ownership stays
// with the caller, which is why GetOrCreate frees it.
int tsrkCertIDList_addCertID(CertIDList* pCertIDList, CertID* pCertID) {
    TSRK_RETURN_IF_NULL_PARAM(pCertIDList);
    TSRK_RETURN_IF_NULL_PARAM(pCertID);
    if (!appendPtr(pCertIDList->pCertIDs, pCertIDList->nCertIDs, pCertID)) {
        // A local null pointer makes the bad-alloc macro report the failed growth.
        CertID** pCertIDs = nullptr;
        TSRK_RETURN_IF_BAD_ALLOC(pCertIDs);
    }
    tsrkDebug(3, "tsrkCertIDList_addCertID", "added certid: %s type: %d", orNull(pCertID->szId), pCertID->nType);
    return ERR_OK;
}

// Returns -1 for a null list, which keeps it distinct from an empty list.
int tsrkCertIDList_GetCertIDsCount(const CertIDList* pCertIDList) {
    if (!pCertIDList) {
        TSRK_RECORD(ERR_NULL_POINTER, "pCertIDList");
        return -1;
    }
    return pCertIDList->nCertIDs;
}

// An index outside 0..nCertIDs-1 records error 139. The returned reference is still owned by the
// list.
CertID* tsrkCertIDList_GetCertID(const CertIDList* pCertIDList, int nIdx) {
    TSRK_RETURN_VALUE_IF_NOT(pCertIDList, ERR_NULL_POINTER, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(nIdx >= 0 && nIdx < pCertIDList->nCertIDs, 139, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(pCertIDList->pCertIDs[nIdx], ERR_NULL_POINTER, nullptr);
    return pCertIDList->pCertIDs[nIdx];
}

// Returns the most recently added reference. An empty list records error 139 and returns null.
CertID* tsrkCertIDList_GetLastCertID(const CertIDList* pCertIDList) {
    TSRK_RETURN_VALUE_IF_NOT(pCertIDList, ERR_NULL_POINTER, nullptr);
    if (pCertIDList->nCertIDs <= 0) {
        TSRK_RECORD(139, "pCertIDList->nCertIDs > 0");
        return nullptr;
    }
    TSRK_RETURN_VALUE_IF_NOT(pCertIDList->pCertIDs[pCertIDList->nCertIDs-1], ERR_NULL_POINTER, nullptr);
    return pCertIDList->pCertIDs[pCertIDList->nCertIDs - 1];
}

// Frees the reference at nIdx and shifts later entries down. Deleting index 1 from [A,B,C] frees B
// and leaves [A,C,null] with a count of 2.
int tsrkCertIDList_DeleteCertID(CertIDList* pCertIDList, int nIdx) {
    TSRK_RETURN_IF_NULL_PARAM(pCertIDList);
    TSRK_RETURN_IF_NOT(nIdx >= 0 && nIdx < pCertIDList->nCertIDs, 139);
    TSRK_RETURN_IF_NULL_PARAM(pCertIDList->pCertIDs[nIdx]);
    tsrkCertID_free(pCertIDList->pCertIDs[nIdx]);
    // The array keeps its size; the last slot is cleared.
    for (int i = nIdx; i + 1 < pCertIDList->nCertIDs; ++i) pCertIDList->pCertIDs[i] = pCertIDList->pCertIDs[i + 1];
    // The vacated slot is cleared, so the free loops never see the moved pointer twice.
    pCertIDList->pCertIDs[pCertIDList->nCertIDs - 1] = nullptr;
    pCertIDList->nCertIDs--;
    return ERR_OK;
}

// Returns the first reference of nType, skipping null slots, or null if there is none.
CertID* tsrkCertIDList_GetCertIDOfType(const CertIDList* pCertIDList, int nType) {
    TSRK_RETURN_VALUE_IF_NOT(pCertIDList, ERR_NULL_POINTER, nullptr);
    tsrkDebug(4, "tsrkCertIDList_GetCertIDOfType", "find type: %d", nType);
    for (int i = 0; pCertIDList->pCertIDs && i < pCertIDList->nCertIDs; ++i) {
        CertID* p = pCertIDList->pCertIDs[i];
        if (!p) continue;
        tsrkDebug(4, "tsrkCertIDList_GetCertIDOfType", "idx: %d type: %d", i, p->nType);
        if (p->nType == nType) return p;
    }
    return nullptr;
}

// The serial must match exactly as a string. Entries without a serial are skipped.
CertID* tsrkCertIDList_GetCertIDOfSerial(const CertIDList* pCertIDList, const char* szSerial) {
    TSRK_RETURN_VALUE_IF_NOT(pCertIDList, ERR_NULL_POINTER, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(szSerial, ERR_NULL_POINTER, nullptr);
    tsrkDebug(4, "tsrkCertIDList_GetCertIDOfSerial", "find serial: %s", szSerial);
    for (int i = 0; pCertIDList->pCertIDs && i < pCertIDList->nCertIDs; ++i) {
        CertID* p = pCertIDList->pCertIDs[i];
        if (p && p->szIssuerSerial && !std::strcmp(p->szIssuerSerial, szSerial)) return p;
    }
    return nullptr;
}

// Returns the existing reference of nType, or appends a new empty one. The list always keeps
// ownership. Null is returned only when creation or the append fails.
CertID* tsrkCertIDList_GetOrCreateCertIDOfType(CertIDList* pCertIDList, int nType) {
    TSRK_RETURN_VALUE_IF_NOT(pCertIDList, ERR_NULL_POINTER, nullptr);
    CertID* pCertID = tsrkCertIDList_GetCertIDOfType(pCertIDList, nType);
    if (pCertID) return pCertID;
    // A new reference has no id, issuer or digest; callers fill them through the setters.
    if (tsrkCertID_new(&pCertID, nType, nullptr, nullptr, nullptr, nullptr, 0) != ERR_OK) return nullptr;
    if (tsrkCertIDList_addCertID(pCertIDList, pCertID) != ERR_OK) {
        tsrkCertID_free(pCertID);
        return nullptr;
    }
    return pCertID;
}

// ---------------------------------------------------------------- values

int tsrkCertValue_new(CertValue** ppCertValue, int nType, const char* szId, X509* pCert) {
    // Wraps an X509 certificate, which may be null. On success the CertValue owns pCert, and
    // tsrkCertValue_free calls X509_free on it.
    TSRK_RETURN_IF_NULL_PARAM(ppCertValue);
    tsrkDebug(4, "tsrkCertValue_new", "id: %s, type: %d, cert: %s", orNull(szId), nType, pCert ? "OK" : "NULL");
    CertValue* pCertValue = static_cast<CertValue*>(std::calloc(1, sizeof(CertValue)));
    if (!pCertValue) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "");
    pCertValue->nType = nType;
    if (szId) {
        int err = setString(&pCertValue->szId, szId, -1);
        if (err) {
            tsrkCertValue_free(pCertValue);  // holds no certificate yet
            return err;
        }
    }
    // Ownership of pCert passes only at this point, after the last failure. On the earlier error
    // return the caller still owns it.
    pCertValue->pCert = pCert;
    *ppCertValue = pCertValue;
    return ERR_OK;
}

// Frees the id, then the certificate if one is held, then the struct.
int tsrkCertValue_free(CertValue* pCertValue) {
    TSRK_RETURN_IF_NULL_PARAM(pCertValue);
    std::free(pCertValue->szId);
    if (pCertValue->pCert) X509_free(pCertValue->pCert);
    std::free(pCertValue);
    return ERR_OK;
}

const char* tsrkCertValue_GetId(const CertValue* pCertValue) {
    TSRK_RETURN_VALUE_IF_NOT(pCertValue, ERR_NULL_POINTER, nullptr);
    return pCertValue->szId;
}

int tsrkCertValue_SetId(CertValue* pCertValue, const char* value) {
    TSRK_RETURN_IF_NULL_PARAM(pCertValue);
    TSRK_RETURN_IF_NULL_PARAM(value);
    return setString(&pCertValue->szId, value, -1);
}

// Returns a borrowed pointer; the CertValue still owns the certificate.
X509* tsrkCertValue_GetCert(const CertValue* pCertValue) {
    TSRK_RETURN_VALUE_IF_NOT(pCertValue, ERR_NULL_POINTER, nullptr);
    return pCertValue->pCert;
}

// Stores pCert and takes ownership of it. The old certificate is freed only when it is a different
// pointer. Passing the currently held certificate again keeps it alive rather than freeing the
// pointer about to be stored.
int tsrkCertValue_SetCert(CertValue* pCertValue, X509* pCert) {
    TSRK_RETURN_IF_NULL_PARAM(pCertValue);
    TSRK_RETURN_IF_NULL_PARAM(pCert);
    if (pCertValue->pCert && pCertValue->pCert != pCert)
        X509_free(pCertValue->pCert);
    else
        tsrkDebug(3, "tsrkCertValue_SetCert", "Not freeing old cert");
    pCertValue->pCert = pCert;
    tsrkDebug(3, "tsrkCertValue_SetCert", "id: %s type: %d cert: %s", orNull(pCertValue->szId), pCertValue->nType, "OK");
    return ERR_OK;
}

// Writes an EncapsulatedX509Certificate element with an optional Id attribute and, when a
// certificate is held, the text returned by getCertPEM. Without a certificate the element is
// written with no content.
int tsrkCertValue_toXML(const CertValue* pCertValue, TessarkMemBuf* pBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(pCertValue);
    TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, "<EncapsulatedX509Certificate", -1));
    if (pCertValue->szId) TSRK_RETURN_IF_ERR(appendAll(pBuf, {" Id=\"", pCertValue->szId, "\""}));
    TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, ">\n", -1));
    if (pCertValue->pCert) {
        char* pem = nullptr;
        int err = getCertPEM(pCertValue->pCert, 0, &pem);
        // hold takes the PEM buffer before anything can fail, so it is released on every return
        // path below.
        MallocPtr hold(pem);
        if (!err) err = tsrkMemAppendData(pBuf, pem, -1);
        TSRK_RETURN_IF_ERR(err);
    }
    return tsrkMemAppendData(pBuf, "</EncapsulatedX509Certificate>", -1);
}

// ---------------------------------------------------------------- value lists

int tsrkCertValueList_new(CertValueList** ppCertValueList) {
    // The list starts zero-filled: count 0 and no array.
    TSRK_RETURN_IF_NULL_PARAM(ppCertValueList);
    tsrkDebug(3, "tsrkCertValueList_new", "Create new cerValue list");
    *ppCertValueList = static_cast<CertValueList*>(std::calloc(1, sizeof(CertValueList)));
    TSRK_RETURN_IF_BAD_ALLOC(*ppCertValueList);
    return ERR_OK;
}

// The list owns its values, and through them their certificates.
int tsrkCertValueList_free(CertValueList* pCertValueList) {
    TSRK_RETURN_IF_NULL_PARAM(pCertValueList);
    for (int i = 0; pCertValueList->pCertValues && i < pCertValueList->nCertValues; ++i)
        if (pCertValueList->pCertValues[i]) tsrkCertValue_free(pCertValueList->pCertValues[i]);
    std::free(pCertValueList->pCertValues);
    std::free(pCertValueList);
    return ERR_OK;
}

// On success the list owns pCertValue. On failure the caller still owns it, as GetOrCreate shows
// by freeing it.
int tsrkCertValueList_addCertValue(CertValueList* pCertValueList, CertValue* pCertValue) {
    TSRK_RETURN_IF_NULL_PARAM(pCertValueList);
    TSRK_RETURN_IF_NULL_PARAM(pCertValue);
    if (!appendPtr(pCertValueList->pCertValues, pCertValueList->nCertValues, pCertValue)) {
        CertValue** pCertValues = nullptr;
        TSRK_RETURN_IF_BAD_ALLOC(pCertValues);
    }
    tsrkDebug(4, "tsrkCertValueList_addCertValue", "added cert: %s type: %d", orNull(pCertValue->szId),
              pCertValue->nType);
    return ERR_OK;
}

// Returns -1 for a null list, which keeps it distinct from an empty list.
int tsrkCertValueList_GetCertValuesCount(const CertValueList* pCertValueList) {
    if (!pCertValueList) {
        TSRK_RECORD(ERR_NULL_POINTER, "pCertValueList");
        return -1;
    }
    return pCertValueList->nCertValues;
}

// An index outside the list records error 140. The returned value remains owned by the list.
CertValue* tsrkCertValueList_GetCertValue(const CertValueList* pCertValueList, int nIdx) {
    TSRK_RETURN_VALUE_IF_NOT(pCertValueList, ERR_NULL_POINTER, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(nIdx >= 0 && nIdx < pCertValueList->nCertValues, 140, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(pCertValueList->pCertValues[nIdx], ERR_NULL_POINTER, nullptr);
    return pCertValueList->pCertValues[nIdx];
}

// Frees the value and its certificate, shifts later entries down one slot, clears the last slot
// and decrements the count.
int tsrkCertValueList_DeleteCertValue(CertValueList* pCertValueList, int nIdx) {
    TSRK_RETURN_IF_NULL_PARAM(pCertValueList);
    TSRK_RETURN_IF_NOT(nIdx >= 0 && nIdx < pCertValueList->nCertValues, 140);
    TSRK_RETURN_IF_NULL_PARAM(pCertValueList->pCertValues[nIdx]);
    tsrkCertValue_free(pCertValueList->pCertValues[nIdx]);
    for (int i = nIdx; i + 1 < pCertValueList->nCertValues; ++i)
        pCertValueList->pCertValues[i] = pCertValueList->pCertValues[i + 1];
    pCertValueList->pCertValues[pCertValueList->nCertValues - 1] = nullptr;
    pCertValueList->nCertValues--;
    return ERR_OK;
}

// Returns the first value of nType, skipping null slots.
CertValue* tsrkCertValueList_GetCertValueOfType(const CertValueList* pCertValueList, int nType) {
    TSRK_RETURN_VALUE_IF_NOT(pCertValueList, ERR_NULL_POINTER, nullptr);
    tsrkDebug(4, "tsrkCertValueList_GetCertValueOfType", "find type: %d", nType);
    for (int i = 0; pCertValueList->pCertValues && i < pCertValueList->nCertValues; ++i) {
        CertValue* p = pCertValueList->pCertValues[i];
        if (!p) continue;
        tsrkDebug(4, "tsrkCertValueList_GetCertValueOfType", "idx: %d type: %d", i, p->nType);
        if (p->nType == nType) return p;
    }
    return nullptr;
}

// A newly created value holds no certificate until tsrkCertValue_SetCert is called on it.
CertValue* tsrkCertValueList_GetOrCreateCertValueOfType(CertValueList* pCertValueList, int nType) {
    TSRK_RETURN_VALUE_IF_NOT(pCertValueList, ERR_NULL_POINTER, nullptr);
    CertValue* pCertValue = tsrkCertValueList_GetCertValueOfType(pCertValueList, nType);
    if (pCertValue) return pCertValue;
    if (tsrkCertValue_new(&pCertValue, nType, nullptr, nullptr) != ERR_OK) return nullptr;
    if (tsrkCertValueList_addCertValue(pCertValueList, pCertValue) != ERR_OK) {
        tsrkCertValue_free(pCertValue);
        return nullptr;
    }
    return pCertValue;
}

// ---------------------------------------------------------------- unsigned properties

int tsrkCompleteCertificateRefs_toXML(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo, TessarkMemBuf* pBuf) {
    // Writes CompleteCertificateRefs from the signature's reference list, skipping references of
    // type CERT_TYPE_SIGNER. Version 1.3 wraps the entries in CertRefs. The signature must have a
    // reference list.
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NOT((pSigInfo->pCertIDs), ERR_NULL_POINTER);
    bool v13 = isVersion13(pSigDoc);
    TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, "<CompleteCertificateRefs>", -1));
    if (v13) TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, "<CertRefs>", -1));
    const CertIDList* pList = pSigInfo->pCertIDs;
    for (int i = 0; pList->pCertIDs && i < pList->nCertIDs; ++i) {
        const CertID* pCertID = pList->pCertIDs[i];
        // For a list with one CERT_TYPE_SIGNER entry and two others, two Cert elements are
        // written.
        if (pCertID && pCertID->nType != CERT_TYPE_SIGNER) tsrkCertID_toXML(pSigDoc, pCertID, pBuf);
    }
    if (v13) TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, "</CertRefs>", -1));
    return tsrkMemAppendData(pBuf, "</CompleteCertificateRefs>", -1);
}

int tsrkCompleteRevocationRefs_toXML(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo, TessarkMemBuf* pBuf) {
    // Writes one OCSPRef for the signature's notary. It contains an OCSPIdentifier with URI "#"
    // plus the notary id, the responder id, the production time, and a SHA1 digest of the notary
    // info. Several opening elements are already in pBuf before any responder-id error is
    // returned.
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NOT((pSigInfo->pNotary), ERR_NULL_POINTER);
    const NotaryInfo* pNotary = pSigInfo->pNotary;
    TSRK_RETURN_IF_ERR(appendAll(pBuf, {"<CompleteRevocationRefs>", "\n", "<OCSPRefs>", "\n", "<OCSPRef>", "\n"}));
    TSRK_RETURN_IF_ERR(appendAll(pBuf, {"<OCSPIdentifier URI=\"#", pNotary->szId, "\">", "<ResponderID>"}));
    // nRespIdType selects the form. Name-type ids are written as text and key-type ids as encoded
    // bytes. Any other type returns ERR_OCSP_WRONG_RESPID.
    if (pNotary->nRespIdType == RESPID_NAME_TYPE) {
        // A name-type responder id is read as a zero-terminated string stored in mbufRespId.
        const char* p1 = static_cast<const char*>(pNotary->mbufRespId.pMem);
        TSRK_RETURN_IF_NOT((p1), ERR_NULL_POINTER);
        TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, p1, -1));
    } else if (pNotary->nRespIdType == RESPID_KEY_TYPE) {
        const TessarkMemBuf* pMBuf = pNotary->mbufRespId.pMem ? &pNotary->mbufRespId : nullptr;
        TSRK_RETURN_IF_NOT((pMBuf), ERR_NULL_POINTER);
        // The output buffer is twice the key length plus 10, so a 20-byte key gives l2 50 and a
        // 51-byte zeroed buffer. l2 is passed to encode as the capacity. A failed calloc is
        // reported as ERR_NULL_POINTER.
        int l2 = static_cast<int>(pMBuf->nLen) * 2 + 10;
        char* p2 = static_cast<char*>(std::calloc(1, static_cast<size_t>(l2) + 1));
        TSRK_RETURN_IF_NOT((p2), ERR_NULL_POINTER);
        MallocPtr hold(p2);
        encode(static_cast<const unsigned char*>(pMBuf->pMem), static_cast<int>(pMBuf->nLen),
               reinterpret_cast<unsigned char*>(p2), &l2);
        char* w = p2;  // one line, without line breaks
        // CR and LF are removed by compacting the text in place, so "AB\nCD" becomes "ABCD". The
        // zero-filled buffer guarantees the scan finds an end.
        for (char* r = p2; *r; ++r)
            if (*r != '\n' && *r != '\r') *w++ = *r;
        *w = 0;
        TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, p2, -1));
    } else {
        TSRK_RETURN_ERROR(ERR_OCSP_WRONG_RESPID, "");
    }
    TSRK_RETURN_IF_ERR(appendAll(pBuf, {"</ResponderID>", "\n", "<ProducedAt>", pNotary->timeProduced,
                                        "</ProducedAt>", "\n", "</OCSPIdentifier>", "\n"}));
    TSRK_RETURN_IF_ERR(appendAll(pBuf, {"<DigestAlgAndValue>", "\n", "<DigestMethod Algorithm=\"", DIGEST_METHOD_SHA1,
                                        "\">", "</DigestMethod>", "\n"}));
    // digLen enters as the capacity of 40 and should come back as the number of digest bytes
    // written.
    unsigned char dig[40] = {0};
    int digLen = sizeof dig;
    // A failed digest is not reported here: the element carries whatever
    // the buffer holds.
    if (calculateNotaryInfoDigest(pSigDoc, pNotary, dig, &digLen) != ERR_OK || digLen <= 0 ||
        digLen > static_cast<int>(sizeof dig))
        digLen = 20;
    // One byte is kept back from the capacity passed to encode, and the zero-fill keeps the result
    // terminated for appendAll.
    char b64[100] = {0};
    int b64Len = sizeof b64 - 1;
    encode(dig, digLen, reinterpret_cast<unsigned char*>(b64), &b64Len);
    // The closing tags finish OCSPRef, OCSPRefs and CompleteRevocationRefs in one call, which
    // stops at the first append that fails.
    return appendAll(pBuf, {"<DigestValue>", b64, "</DigestValue>", "\n", "</DigestAlgAndValue>", "</OCSPRef>", "\n",
                            "</OCSPRefs>", "\n", "</CompleteRevocationRefs>", "\n"});
}
