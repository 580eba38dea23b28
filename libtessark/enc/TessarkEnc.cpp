// The encrypted document model: documents, their recipients' keys and their
// encryption properties.
#include <tessark/TessarkEnc.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <tessark/TessarkCert.h>
#include <tessark/TessarkConfig.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkLib.h>
#include <tessark/TessarkPKCS11.h>

#include "enc/EncShared.h"
#include "internal/Errors.h"
#include "internal/FileName.h"
#include "model/ObjModel.h"
#include "internal/Owners.h"

using namespace tessark;

namespace {

// Replaces *dest with a copy of value (a value that is *dest itself stays).
int assign(char** dest, const char* value) {
    // The comparison is of pointers, not text: an equal string held elsewhere is still copied.
    if (*dest == value) return ERR_OK;
    return tsrkMemAssignString(dest, value);
}

// Copies a string argument when it is given.
int assignIfSet(char** dest, const char* value) { return value ? assign(dest, value) : ERR_OK; }

// A NULL on either side gives false, so a property or key whose name was never set matches no
// search.
bool sameText(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// Frees an owned string field and clears it.
void freeString(char*& s) {
    // free of NULL does nothing, so an unset field is fine here; clearing the pointer keeps a
    // later call from freeing it twice.
    std::free(s);
    s = nullptr;
}

}  // namespace

// ---------------------------------------------------------------- validation

int tencEncDataValidateEncMethod(const char* szEncMethod) {
    // A NULL method passes and leaves the document without a recorded method; any given method
    // must be exactly the AES-128 identifier.
    TSRK_RETURN_IF_NOT(!szEncMethod || !std::strcmp(szEncMethod, TENC_ENC_METHOD_AES128), ERR_INVALID_ENC_METHOD);
    return ERR_OK;
}

int tencValidateEncXmlNs(const char* szXmlNs) {
    // As with the method, NULL passes and any given namespace must match the XML Encryption
    // namespace exactly.
    TSRK_RETURN_IF_NOT(!szXmlNs || !std::strcmp(szXmlNs, TENC_XMLNS_XMLENC), ERR_INVALID_XML_NS);
    return ERR_OK;
}

int tencEncKeyValidateEncMethod(const char* szEncMethod) {
    // Keys accept only the RSA PKCS#1 v1.5 method, the padding tencEncryptWithCert uses; NULL
    // passes.
    TSRK_RETURN_IF_NOT(!szEncMethod || !std::strcmp(szEncMethod, TENC_ENC_METHOD_RSA1_5), ERR_INVALID_ENC_METHOD);
    return ERR_OK;
}

// ---------------------------------------------------------------- the document

int tencEncryptedData_new(TEncEncryptedData** ppEncData, const char* szXmlNs, const char* szEncMethod,
                          const char* szId, const char* szType, const char* szMimeType) {
    // A NULL document pointer is refused before anything is allocated; the method and namespace
    // checks also run first, so an invalid value leaves *ppEncData untouched.
    TSRK_RETURN_IF_NULL_PARAM(ppEncData);
    TSRK_RETURN_IF_ERR(tencEncDataValidateEncMethod(szEncMethod));
    TSRK_RETURN_IF_ERR(tencValidateEncXmlNs(szXmlNs));
    // calloc zeroes every field, so the document starts with all counts at zero and all pointers
    // NULL, and the free routine can run on it at any point.
    auto* pEncData = static_cast<TEncEncryptedData*>(std::calloc(1, sizeof(TEncEncryptedData)));
    TSRK_RETURN_IF_BAD_ALLOC(pEncData);
    *ppEncData = pEncData;
    // *ppEncData is set before the strings are copied, so when a copy fails the caller still
    // receives the partly filled document and must release it with tencEncryptedData_free.
    int err = assignIfSet(&pEncData->szXmlNs, szXmlNs);
    if (!err) err = assignIfSet(&pEncData->szEncryptionMethod, szEncMethod);
    if (!err) err = assignIfSet(&pEncData->szId, szId);
    if (!err) err = assignIfSet(&pEncData->szType, szType);
    if (!err) err = assignIfSet(&pEncData->szMimeType, szMimeType);
    if (err) return err;
    // Each new document starts with the library version property and then the format version
    // property, added through setProperty; the array is empty here, so they become properties 0
    // and 1.
    tencMetaInfo_SetLibVersion(pEncData);
    tencMetaInfo_SetFormatVersion(pEncData);
    return ERR_OK;
}

int tencEncryptedData_free(TEncEncryptedData* pEncData) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    // The document owns every string field, so each is freed here and cleared.
    freeString(pEncData->szId);
    freeString(pEncData->szType);
    freeString(pEncData->szMimeType);
    freeString(pEncData->szEncryptionMethod);
    freeString(pEncData->szXmlNs);
    tsrkMemBuf_free(&pEncData->mbufEncryptedData);
    freeString(pEncData->encProperties.szId);
    // The loop also tolerates a NULL array with a nonzero count; each slot is cleared before its
    // property is freed, so the array never points at freed memory.
    for (int i = 0; pEncData->encProperties.arrEncryptionProperties && i < pEncData->encProperties.nEncryptionProperties;
         ++i) {
        TEncEncryptionProperty* p = pEncData->encProperties.arrEncryptionProperties[i];
        pEncData->encProperties.arrEncryptionProperties[i] = nullptr;
        if (p) TSRK_RETURN_IF_ERR(tencEncryptionProperty_free(p));
    }
    std::free(pEncData->encProperties.arrEncryptionProperties);
    pEncData->encProperties.arrEncryptionProperties = nullptr;
    pEncData->encProperties.nEncryptionProperties = 0;
    // The transport key in clear does not outlive the document in memory.
    if (pEncData->mbufTransportKey.pMem)
        OPENSSL_cleanse(pEncData->mbufTransportKey.pMem, static_cast<size_t>(pEncData->mbufTransportKey.nLen));
    // The buffer is wiped just above and only then released, so the clear transport key does not
    // remain in freed memory.
    tsrkMemBuf_free(&pEncData->mbufTransportKey);
    // tencEncryptedKey_free also releases each key's certificate, so the document owns the
    // certificates of all its keys.
    for (int i = 0; pEncData->arrEncryptedKeys && i < pEncData->nEncryptedKeys; ++i) {
        TEncEncryptedKey* k = pEncData->arrEncryptedKeys[i];
        pEncData->arrEncryptedKeys[i] = nullptr;
        if (k) TSRK_RETURN_IF_ERR(tencEncryptedKey_free(k));
    }
    std::free(pEncData->arrEncryptedKeys);
    // The whole structure is wiped before release, so no pointer or length from it lingers in
    // freed memory.
    OPENSSL_cleanse(pEncData, sizeof(*pEncData));
    std::free(pEncData);
    return ERR_OK;
}

// Each generated getter records ERR_NULL_POINTER and returns `fail` (NULL or -1) for a NULL
// document; otherwise it returns the field as stored, so strings stay owned by the document and
// are not copied.
#define TENC_GETTER(fn, expr, fail)                                      \
    fn(const TEncEncryptedData* pEncData) {                              \
        TSRK_RETURN_VALUE_IF_NOT(pEncData, ERR_NULL_POINTER, fail);      \
        return expr;                                                     \
    }

const char* TENC_GETTER(tencEncryptedData_GetId, pEncData->szId, nullptr)
const char* TENC_GETTER(tencEncryptedData_GetType, pEncData->szType, nullptr)
const char* TENC_GETTER(tencEncryptedData_GetMimeType, pEncData->szMimeType, nullptr)
const char* TENC_GETTER(tencEncryptedData_GetXmlNs, pEncData->szXmlNs, nullptr)
const char* TENC_GETTER(tencEncryptedData_GetEncryptionMethod, pEncData->szEncryptionMethod, nullptr)
const char* TENC_GETTER(tencEncryptedData_GetEncryptionPropertiesId, pEncData->encProperties.szId, nullptr)
int TENC_GETTER(tencEncryptedData_GetEncryptionPropertiesCount, pEncData->encProperties.nEncryptionProperties, -1)
int TENC_GETTER(tencEncryptedData_GetEncryptedKeyCount, pEncData->nEncryptedKeys, -1)
int TENC_GETTER(tencEncryptedData_GetEncryptedDataStatus, pEncData->nDataStatus, -1)
#undef TENC_GETTER

TEncEncryptionProperty* tencEncryptedData_GetEncryptionProperty(const TEncEncryptedData* pEncData, int nIdx) {
    TSRK_RETURN_VALUE_IF_NOT(pEncData, ERR_NULL_POINTER, nullptr);
    const TEncEncryptionProperties& props = pEncData->encProperties;
    // The index is checked against the count before the slot is read, so an out-of-range index
    // reports ERR_BAD_ENCPROP_INDEX rather than a NULL pointer.
    TSRK_RETURN_VALUE_IF_NOT(nIdx >= 0 && nIdx < props.nEncryptionProperties, ERR_BAD_ENCPROP_INDEX, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(props.arrEncryptionProperties && props.arrEncryptionProperties[nIdx], ERR_NULL_POINTER,
                             nullptr);
    return props.arrEncryptionProperties[nIdx];
}

TEncEncryptionProperty* tencEncryptedData_GetLastEncryptionProperty(const TEncEncryptedData* pEncData) {
    TSRK_RETURN_VALUE_IF_NOT(pEncData, ERR_NULL_POINTER, nullptr);
    // With no properties the index is -1, which fails the range check, so the result is NULL with
    // ERR_BAD_ENCPROP_INDEX.
    return tencEncryptedData_GetEncryptionProperty(pEncData, pEncData->encProperties.nEncryptionProperties - 1);
}

TEncEncryptedKey* tencEncryptedData_GetEncryptedKey(const TEncEncryptedData* pEncData, int nIdx) {
    TSRK_RETURN_VALUE_IF_NOT(pEncData, ERR_NULL_POINTER, nullptr);
    // An out-of-range index, including -1 from an empty key list, reports ERR_BAD_ENCKEY_INDEX; an
    // empty slot reports ERR_NULL_POINTER.
    TSRK_RETURN_VALUE_IF_NOT(nIdx >= 0 && nIdx < pEncData->nEncryptedKeys, ERR_BAD_ENCKEY_INDEX, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(pEncData->arrEncryptedKeys && pEncData->arrEncryptedKeys[nIdx], ERR_NULL_POINTER,
                             nullptr);
    return pEncData->arrEncryptedKeys[nIdx];
}

TEncEncryptedKey* tencEncryptedData_GetLastEncryptedKey(const TEncEncryptedData* pEncData) {
    TSRK_RETURN_VALUE_IF_NOT(pEncData, ERR_NULL_POINTER, nullptr);
    return tencEncryptedData_GetEncryptedKey(pEncData, pEncData->nEncryptedKeys - 1);
}

// A linear search that returns the first property with exactly this name (case matters); later
// properties with the same name are never reached.
TEncEncryptionProperty* tencEncryptedData_FindEncryptionPropertyByName(const TEncEncryptedData* pEncData,
                                                                       const char* name) {
    TSRK_RETURN_VALUE_IF_NOT(pEncData, ERR_NULL_POINTER, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(name, ERR_NULL_POINTER, nullptr);
    const TEncEncryptionProperties& props = pEncData->encProperties;
    for (int i = 0; props.arrEncryptionProperties && i < props.nEncryptionProperties; ++i) {
        TEncEncryptionProperty* p = props.arrEncryptionProperties[i];
        if (p && sameText(p->szName, name)) return p;
    }
    return nullptr;
}

// The recipient is compared as exact text; keys without a recipient never match.
TEncEncryptedKey* tencEncryptedData_FindEncryptedKeyByRecipient(const TEncEncryptedData* pEncData,
                                                                const char* recipient) {
    TSRK_RETURN_VALUE_IF_NOT(pEncData, ERR_NULL_POINTER, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(recipient, ERR_NULL_POINTER, nullptr);
    for (int i = 0; pEncData->arrEncryptedKeys && i < pEncData->nEncryptedKeys; ++i) {
        TEncEncryptedKey* k = pEncData->arrEncryptedKeys[i];
        if (k && sameText(k->szRecipient, recipient)) return k;
    }
    return nullptr;
}

TEncEncryptedKey* tencEncryptedData_FindEncryptedKeyByCN(const TEncEncryptedData* pEncData, const char* cn) {
    TSRK_RETURN_VALUE_IF_NOT(pEncData, ERR_NULL_POINTER, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(cn, ERR_NULL_POINTER, nullptr);
    for (int i = 0; pEncData->arrEncryptedKeys && i < pEncData->nEncryptedKeys; ++i) {
        TEncEncryptedKey* k = pEncData->arrEncryptedKeys[i];
        // Keys without a certificate cannot have a common name and are passed over.
        if (!k || !k->pCert) continue;
        TessarkMemBuf name = {nullptr, 0};
        // A failed CN lookup or a missing name counts as no match, so the search goes on to the
        // next key and never stops with an error.
        const bool match = tsrkCertGetSubjectCN(k->pCert, &name) == ERR_OK && name.pMem &&
                           std::strcmp(static_cast<const char*>(name.pMem), cn) == 0;
        // The name buffer is freed on every pass, whether or not it matched.
        tsrkMemBuf_free(&name);
        if (match) return k;
    }
    return nullptr;
}

int tencEncryptedData_findEncryptedKeyByPKCS11(TEncEncryptedData* pEncData, TEncEncryptedKey** ppEncKey) {
    static const char* const func = "tencEncryptedData_findEncryptedKeyByPKCS11";
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NULL_PARAM(ppEncKey);
    *ppEncKey = nullptr;
    X509* raw = nullptr;
    // cardSlot is also the slot used for decryption, so the certificate found here belongs to the
    // card whose key will unwrap.
    TSRK_RETURN_IF_ERR(findUsersCertificate(enc::cardSlot(), &raw));
    // The smart pointer takes ownership, so the card certificate is released on every return
    // below.
    const X509Ptr cardCert(raw);
    // The lookup can succeed and still yield no certificate; that case reports ERR_PKCS_CERT_LOC.
    TSRK_RETURN_IF_NOT(cardCert, ERR_PKCS_CERT_LOC);
    // A key is the card's when its certificate is the card's certificate:
    // the same issuer and serial number. A serial number alone is unique
    // only within one issuer.
    for (int i = 0; pEncData->arrEncryptedKeys && i < pEncData->nEncryptedKeys; ++i) {
        TEncEncryptedKey* k = pEncData->arrEncryptedKeys[i];
        if (!k || !k->pCert) continue;
        // X509_issuer_and_serial_cmp returns 0 only when both issuer and serial match; the first
        // such key wins.
        if (X509_issuer_and_serial_cmp(k->pCert, cardCert.get()) == 0) {
            tsrkDebug(3, func, "The card's transport key is key %d", i);
            *ppEncKey = k;
            return ERR_OK;
        }
    }
    // Reached when no key with a certificate matches; keys without a certificate are never counted
    // as the card's.
    TSRK_RETURN_ERROR(ERR_NO_TRANSPORT_KEY_FOR_CARD, "");
}

// The result points into the document, not at a copy: it stays valid until the document is freed,
// and writes through it change the document.
int tencEncryptedData_GetEncryptedData(TEncEncryptedData* pEncData, TessarkMemBuf** ppBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NULL_PARAM(ppBuf);
    *ppBuf = &pEncData->mbufEncryptedData;
    return ERR_OK;
}

// Unlike the constructors, where NULL means "leave unset", these setters refuse a NULL value; the
// four generated here do not validate content.
#define TENC_SETTER(fn, field)                                   \
    int fn(TEncEncryptedData* pEncData, const char* value) {     \
        TSRK_RETURN_IF_NULL_PARAM(pEncData);                     \
        TSRK_RETURN_IF_NULL_PARAM(value);                        \
        return assign(&pEncData->field, value);                  \
    }

TENC_SETTER(tencEncryptedData_SetId, szId)
TENC_SETTER(tencEncryptedData_SetType, szType)
TENC_SETTER(tencEncryptedData_SetMimeType, szMimeType)
TENC_SETTER(tencEncryptedData_SetEncryptionPropertiesId, encProperties.szId)
#undef TENC_SETTER

int tencEncryptedData_SetXmlNs(TEncEncryptedData* pEncData, const char* value) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NULL_PARAM(value);
    // Validation comes before the copy, so an unsupported namespace leaves the old value in place.
    TSRK_RETURN_IF_ERR(tencValidateEncXmlNs(value));
    return assign(&pEncData->szXmlNs, value);
}

int tencEncryptedData_SetEncryptionMethod(TEncEncryptedData* pEncData, const char* value) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NULL_PARAM(value);
    // As for the namespace, a rejected method leaves the field unchanged; here NULL is refused
    // even though the validator would accept it.
    TSRK_RETURN_IF_ERR(tencEncDataValidateEncMethod(value));
    return assign(&pEncData->szEncryptionMethod, value);
}

int tencEncryptedData_SetId_default(TEncEncryptedData* pEncData) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    return assign(&pEncData->szId, TENC_DEFAULT_ID);
}

int tencEncryptedData_SetType_default(TEncEncryptedData* pEncData) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    return assign(&pEncData->szType, TENC_DEFAULT_TYPE);
}

// Data can be appended only while the document still holds plain data; once the status moves to
// any other state, appends fail with ERR_ENC_DATA_STATUS.
int tencEncryptedData_AppendData(TEncEncryptedData* pEncData, const void* data, long len) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NULL_PARAM(data);
    TSRK_RETURN_IF_NOT(pEncData->nDataStatus == TENC_DATA_STATUS_UNINITIALIZED ||
                           pEncData->nDataStatus == TENC_DATA_STATUS_UNENCRYPTED_AND_NOT_COMPRESSED,
                       ERR_ENC_DATA_STATUS);
    // The length is passed straight to the buffer routine without a check of its own here.
    TSRK_RETURN_IF_ERR(tsrkMemAppendData(&pEncData->mbufEncryptedData, data, len));
    // The status changes only after a successful append, so a failed first append leaves the
    // document uninitialized.
    pEncData->nDataStatus = TENC_DATA_STATUS_UNENCRYPTED_AND_NOT_COMPRESSED;
    return ERR_OK;
}

int tencEncryptedData_DeleteEncryptionProperty(TEncEncryptedData* pEncData, int nIdx) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TEncEncryptionProperties& props = pEncData->encProperties;
    TSRK_RETURN_IF_NOT(nIdx >= 0 && nIdx < props.nEncryptionProperties, ERR_BAD_ENCPROP_INDEX);
    // Here an empty slot reports ERR_NULL_PARAM, while the getters report ERR_NULL_POINTER for the
    // same case.
    TSRK_RETURN_IF_NOT(props.arrEncryptionProperties && props.arrEncryptionProperties[nIdx], ERR_NULL_PARAM);
    TEncEncryptionProperty* p = props.arrEncryptionProperties[nIdx];
    // The property is taken out of the array before it is freed, so the document never holds a
    // pointer to freed memory.
    removePtr(props.arrEncryptionProperties, props.nEncryptionProperties, nIdx);
    return tencEncryptionProperty_free(p);
}

int tencEncryptedData_DeleteEncryptedKey(TEncEncryptedData* pEncData, int nIdx) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NOT(nIdx >= 0 && nIdx < pEncData->nEncryptedKeys, ERR_BAD_ENCKEY_INDEX);
    TSRK_RETURN_IF_NOT(pEncData->arrEncryptedKeys && pEncData->arrEncryptedKeys[nIdx], ERR_NULL_PARAM);
    TEncEncryptedKey* k = pEncData->arrEncryptedKeys[nIdx];
    // As for properties, the key leaves the array first; freeing it also frees its certificate.
    removePtr(pEncData->arrEncryptedKeys, pEncData->nEncryptedKeys, nIdx);
    return tencEncryptedKey_free(k);
}

// ---------------------------------------------------------------- encryption properties

int tencEncryptionProperty_new(TEncEncryptedData* pEncData, TEncEncryptionProperty** ppEncProperty,
                               const char* szId, const char* szTarget, const char* szName, const char* szContent) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NULL_PARAM(ppEncProperty);
    *ppEncProperty = nullptr;
    // calloc leaves every string NULL, so fields whose argument is NULL stay unset and the free
    // routine can run on the property at any point.
    auto* p = static_cast<TEncEncryptionProperty*>(std::calloc(1, sizeof(TEncEncryptionProperty)));
    TSRK_RETURN_IF_BAD_ALLOC(p);
    TEncEncryptionProperties& props = pEncData->encProperties;
    // When the array cannot grow, the new property is freed and the document is unchanged.
    if (!appendPtr(props.arrEncryptionProperties, props.nEncryptionProperties, p)) {
        std::free(p);
        TSRK_SET_ERROR(ERR_BAD_ALLOC);
        return ERR_BAD_ALLOC;
    }
    *ppEncProperty = p;
    // The property is already in the document, so when a copy fails it stays there partly filled
    // and is released together with the document.
    int err = assignIfSet(&p->szId, szId);
    if (!err) err = assignIfSet(&p->szTarget, szTarget);
    if (!err) err = assignIfSet(&p->szName, szName);
    if (!err) err = assignIfSet(&p->szContent, szContent);
    return err;
}

// The property is freed even though it may still be listed; callers remove it from the array
// first, as DeleteEncryptionProperty does.
int tencEncryptionProperty_free(TEncEncryptionProperty* pEncProperty) {
    TSRK_RETURN_IF_NULL_PARAM(pEncProperty);
    freeString(pEncProperty->szId);
    freeString(pEncProperty->szTarget);
    freeString(pEncProperty->szName);
    freeString(pEncProperty->szContent);
    std::free(pEncProperty);
    return ERR_OK;
}

// Each getter returns the stored pointer without copying it; each setter refuses NULL and replaces
// the old string with a copy.
#define TENC_PROP_ACCESS(name, field)                                                  \
    const char* tencEncryptionProperty_Get##name(const TEncEncryptionProperty* p) {    \
        TSRK_RETURN_VALUE_IF_NOT(p, ERR_NULL_POINTER, nullptr);                        \
        return p->field;                                                               \
    }                                                                                  \
    int tencEncryptionProperty_Set##name(TEncEncryptionProperty* p, const char* value) { \
        TSRK_RETURN_IF_NULL_PARAM(p);                                                  \
        TSRK_RETURN_IF_NULL_PARAM(value);                                              \
        return assign(&p->field, value);                                               \
    }

TENC_PROP_ACCESS(Id, szId)
TENC_PROP_ACCESS(Target, szTarget)
TENC_PROP_ACCESS(Name, szName)
TENC_PROP_ACCESS(Content, szContent)
#undef TENC_PROP_ACCESS

// ---------------------------------------------------------------- encrypted keys

int tencEncryptWithCert(X509* pCert, const unsigned char* data, int dLen, unsigned char* result, int* resLen) {
    TSRK_RETURN_IF_NULL_PARAM(pCert);
    TSRK_RETURN_IF_NULL_PARAM(data);
    TSRK_RETURN_IF_NULL_PARAM(result);
    TSRK_RETURN_IF_NULL_PARAM(resLen);
    // On entry *resLen is the capacity of `result`; on success it becomes the length of the RSA
    // output.
    TSRK_RETURN_IF_NOT(dLen >= 0 && *resLen >= 0, ERR_INVALID_PARAMETER);
    EVP_PKEY* raw = nullptr;
    TSRK_RETURN_IF_ERR(GetPublicKey(&raw, pCert));
    EvpPkeyPtr key(raw);
    // Only RSA keys can carry the PKCS#1 v1.5 wrapped key; any other key type reports
    // ERR_PUBKEY_READ.
    TSRK_RETURN_IF_NOT(EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA, ERR_PUBKEY_READ);
    const int cap = *resLen;
    // The whole buffer is zeroed and the length reset first, so on any later failure the caller
    // sees zero bytes.
    std::memset(result, 0, static_cast<size_t>(cap));
    *resLen = 0;
    // The output is as long as the recipient key's modulus.
    TSRK_RETURN_IF_NOT(EVP_PKEY_get_size(key.get()) > 0 && cap >= EVP_PKEY_get_size(key.get()), ERR_BUF_LEN);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    TSRK_RETURN_IF_BAD_ALLOC(ctx);
    size_t outLen = static_cast<size_t>(cap);
    // PKCS#1 v1.5 padding matches the key method the validator allows; with it the input must be
    // at least 11 bytes shorter than the modulus.
    const bool ok = EVP_PKEY_encrypt_init(ctx.get()) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_encrypt(ctx.get(), result, &outLen, data, static_cast<size_t>(dLen)) > 0;
    // Any failed step, or an output length outside 1..cap, reports ERR_TRANSPORT_KEY_NOT_READY.
    TSRK_RETURN_IF_NOT(ok && outLen > 0 && outLen <= static_cast<size_t>(cap), ERR_TRANSPORT_KEY_NOT_READY);
    *resLen = static_cast<int>(outLen);
    return ERR_OK;
}

int tencEncryptedKey_new(TEncEncryptedData* pEncData, TEncEncryptedKey** ppEncKey, X509* pCert,
                         const char* szEncMethod, const char* szId, const char* szRecipient, const char* szKeyName,
                         const char* szCarriedKeyName) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NULL_PARAM(ppEncKey);
    // The method is checked before anything is allocated, so a rejected method adds no key.
    TSRK_RETURN_IF_ERR(tencEncKeyValidateEncMethod(szEncMethod));
    *ppEncKey = nullptr;
    auto* k = static_cast<TEncEncryptedKey*>(std::calloc(1, sizeof(TEncEncryptedKey)));
    TSRK_RETURN_IF_BAD_ALLOC(k);
    // When the key array cannot grow, the new key is freed and the document is unchanged.
    if (!appendPtr(pEncData->arrEncryptedKeys, pEncData->nEncryptedKeys, k)) {
        std::free(k);
        TSRK_SET_ERROR(ERR_BAD_ALLOC);
        return ERR_BAD_ALLOC;
    }
    *ppEncKey = k;
    // The key takes ownership of pCert and frees it in tencEncryptedKey_free, so the caller must
    // not free the certificate afterwards.
    k->pCert = pCert;
    int err = assignIfSet(&k->szEncryptionMethod, szEncMethod);
    if (!err) err = assignIfSet(&k->szId, szId);
    if (!err) err = assignIfSet(&k->szRecipient, szRecipient);
    if (!err) err = assignIfSet(&k->szKeyName, szKeyName);
    if (!err) err = assignIfSet(&k->szCarriedKeyName, szCarriedKeyName);
    // Without a certificate no wrapped key is made; the key carries only its names, and a copy
    // failure also returns here with the key left in the document.
    if (err || !pCert) return err;
    // The transport key is made lazily by the first key that has a certificate; later keys reuse
    // it, so every recipient wraps the same key.
    if (pEncData->nKeyStatus == TENC_KEY_STATUS_NOT_INITIALIZED)
        TSRK_RETURN_IF_ERR(tencEncryptedData_initTransportKey(pEncData));
    // Wrapping needs a transport key of exactly TENC_TRANSPORT_KEY_LEN bytes; anything else
    // reports ERR_TRANSPORT_KEY_NOT_READY.
    TSRK_RETURN_IF_NOT(pEncData->mbufTransportKey.pMem && pEncData->mbufTransportKey.nLen == TENC_TRANSPORT_KEY_LEN,
                       ERR_TRANSPORT_KEY_NOT_READY);
    // Room for the largest recipient key; the result is the modulus size.
    unsigned char wrapped[1024];
    // 1024 bytes hold the output for a modulus of up to 8192 bits.
    int wrappedLen = sizeof(wrapped);
    TSRK_RETURN_IF_ERR(tencEncryptWithCert(pCert, static_cast<const unsigned char*>(pEncData->mbufTransportKey.pMem),
                                           static_cast<int>(pEncData->mbufTransportKey.nLen), wrapped, &wrappedLen));
    tsrkDebug(3, "tencEncryptedKey_new", "Encrypted transport key: %d bytes", wrappedLen);
    // Only the wrapped form is stored in the key; the clear transport key stays in the document.
    return tsrkMemAssignData(&k->mbufTransportKey, wrapped, wrappedLen);
}

int tencEncryptedKey_free(TEncEncryptedKey* pEncKey) {
    TSRK_RETURN_IF_NULL_PARAM(pEncKey);
    freeString(pEncKey->szId);
    freeString(pEncKey->szRecipient);
    freeString(pEncKey->szEncryptionMethod);
    freeString(pEncKey->szKeyName);
    freeString(pEncKey->szCarriedKeyName);
    // X509_free of NULL does nothing, so keys without a certificate free cleanly.
    X509_free(pEncKey->pCert);
    pEncKey->pCert = nullptr;
    tsrkMemBuf_free(&pEncKey->mbufTransportKey);
    std::free(pEncKey);
    return ERR_OK;
}

// The getters hand back stored pointers, including the certificate, which stays owned by the key.
#define TENC_KEY_GETTER(name, type, field)                            \
    type tencEncryptedKey_Get##name(const TEncEncryptedKey* pEncKey) { \
        TSRK_RETURN_VALUE_IF_NOT(pEncKey, ERR_NULL_POINTER, nullptr); \
        return pEncKey->field;                                        \
    }
TENC_KEY_GETTER(Id, const char*, szId)
TENC_KEY_GETTER(Recipient, const char*, szRecipient)
TENC_KEY_GETTER(EncryptionMethod, const char*, szEncryptionMethod)
TENC_KEY_GETTER(KeyName, const char*, szKeyName)
TENC_KEY_GETTER(CarriedKeyName, const char*, szCarriedKeyName)
TENC_KEY_GETTER(Certificate, X509*, pCert)
#undef TENC_KEY_GETTER

#define TENC_KEY_SETTER(name, field)                                         \
    int tencEncryptedKey_Set##name(TEncEncryptedKey* pEncKey, const char* value) { \
        TSRK_RETURN_IF_NULL_PARAM(pEncKey);                                  \
        TSRK_RETURN_IF_NULL_PARAM(value);                                    \
        return assign(&pEncKey->field, value);                               \
    }
TENC_KEY_SETTER(Id, szId)
TENC_KEY_SETTER(Recipient, szRecipient)
TENC_KEY_SETTER(KeyName, szKeyName)
TENC_KEY_SETTER(CarriedKeyName, szCarriedKeyName)
#undef TENC_KEY_SETTER

int tencEncryptedKey_SetEncryptionMethod(TEncEncryptedKey* pEncKey, const char* value) {
    TSRK_RETURN_IF_NULL_PARAM(pEncKey);
    TSRK_RETURN_IF_NULL_PARAM(value);
    TSRK_RETURN_IF_ERR(tencEncKeyValidateEncMethod(value));
    return assign(&pEncKey->szEncryptionMethod, value);
}

// Only the certificate is replaced: the wrapped transport key made for the old certificate stays
// as it was.
int tencEncryptedKey_SetCertificate(TEncEncryptedKey* pEncKey, X509* pCert) {
    TSRK_RETURN_IF_NULL_PARAM(pEncKey);
    TSRK_RETURN_IF_NULL_PARAM(pCert);
    // Freeing is skipped when the same pointer is set again, which would otherwise free the
    // certificate the key is about to keep.
    if (pEncKey->pCert != pCert) X509_free(pEncKey->pCert);
    pEncKey->pCert = pCert;
    return ERR_OK;
}

// ---------------------------------------------------------------- meta-info properties

int tencMetaInfo_SetLibVersion(TEncEncryptedData* pEncData) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    // The content has the form "<library name>|<library version>".
    const std::string content = std::string(getLibName()) + "|" + getLibVersion();
    return enc::setProperty(pEncData, ENCPROP_LIB_VERSION, content.c_str());
}

int tencMetaInfo_SetFormatVersion(TEncEncryptedData* pEncData) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    // The three literals are joined at compile time into "<format name>|<format version>".
    return enc::setProperty(pEncData, ENCPROP_FORMAT_VERSION, TENC_FORMAT_NAME "|" TENC_FORMAT_VERSION);
}

int tencMetaInfo_deleteVersionInfo(TEncEncryptedData* pEncData) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    int err = ERR_OK;
    // Only the first property of each name is deleted, so a second property with the same name
    // would remain.
    for (const char* name : {ENCPROP_FORMAT_VERSION, ENCPROP_LIB_VERSION}) {
        const TEncEncryptionProperties& props = pEncData->encProperties;
        for (int i = 0; props.arrEncryptionProperties && i < props.nEncryptionProperties; ++i) {
            const TEncEncryptionProperty* p = props.arrEncryptionProperties[i];
            if (p && sameText(p->szName, name)) {
                // The break is needed because deletion changes the array and its count under the
                // loop; the result is ERR_OK when neither property exists.
                err = tencEncryptedData_DeleteEncryptionProperty(pEncData, i);
                break;
            }
        }
    }
    return err;
}

// ---------------------------------------------------------------- shared helpers

namespace tessark {
namespace enc {

// setProperty keeps the rule that decryption sees a single value per name by updating the first
// match rather than adding a second property.
int setProperty(TEncEncryptedData* pEncData, const char* name, const char* content) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NULL_PARAM(name);
    TSRK_RETURN_IF_NULL_PARAM(content);
    const TEncEncryptionProperties& props = pEncData->encProperties;
    for (int i = 0; props.arrEncryptionProperties && i < props.nEncryptionProperties; ++i) {
        TEncEncryptionProperty* p = props.arrEncryptionProperties[i];
        if (p && sameText(p->szName, name)) return assign(&p->szContent, content);
    }
    TEncEncryptionProperty* p = nullptr;
    // A new property has no Id and no Target and goes at the end of the array.
    return tencEncryptionProperty_new(pEncData, &p, nullptr, nullptr, name, content);
}

long originalSize(const TEncEncryptedData* pEncData) {
    if (!pEncData) return -1;
    const TEncEncryptionProperties& props = pEncData->encProperties;
    const TEncEncryptionProperty* found = nullptr;
    // The loop stops at the first property with the name; later ones are ignored.
    for (int i = 0; props.arrEncryptionProperties && i < props.nEncryptionProperties && !found; ++i) {
        const TEncEncryptionProperty* p = props.arrEncryptionProperties[i];
        if (p && sameText(p->szName, ENCPROP_ORIG_SIZE)) found = p;
    }
    if (!found || !found->szContent) return -1;
    // Blanks around the number (a document laid out by another tool) are
    // passed over; anything else makes the value unusable.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const char* c = found->szContent;
    while (blank(*c)) ++c;
    const char* end = c + std::strlen(c);
    while (end > c && blank(end[-1])) --end;
    // An empty or all-blank value gives -1.
    if (c == end) return -1;
    long n = 0;
    for (; c < end; ++c) {
        // Any sign, decimal point or inner blank makes the value unusable, so "+5" and "1 024"
        // both give -1.
        if (*c < '0' || *c > '9') return -1;
        // With a 64-bit long, n = 922337203685477580 followed by the digit 8 gives (LONG_MAX - 8)
        // / 10 = 922337203685477579 < n, so -1; the digit 7 passes and gives exactly LONG_MAX.
        if (n > (LONG_MAX - (*c - '0')) / 10) return -1;
        n = n * 10 + (*c - '0');
    }
    return n;
}

// An output that was never committed leaves no temporary file behind.
AtomicOutput::~AtomicOutput() { discard(); }

void AtomicOutput::discard() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    // After a successful commit temp_ is empty, so nothing is unlinked.
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
}

int AtomicOutput::open(const char* target, const char* input) {
    // Calling open again first drops any earlier uncommitted file.
    discard();
    TSRK_RETURN_IF_NULL_PARAM(target);
    std::string name;
    TSRK_RETURN_IF_ERR(convertFileName(target, name));
    TSRK_RETURN_IF_NOT(!name.empty(), ERR_FILE_WRITE);
    struct stat out {};
    // The input check runs only when the target already exists, since a missing target cannot be
    // the input.
    if (input && ::stat(name.c_str(), &out) == 0) {
        struct stat in {};
        // Never write over the input, whatever name it goes by.
        TSRK_RETURN_IF_NOT(!(::stat(input, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino),
                           ERR_FILE_WRITE);
    }
    // Memory errors from the string work are turned into ERR_BAD_ALLOC by the handler that follows
    // the block.
    try {
        target_ = name;
        // The temporary file sits beside the target, as in "out.xml.tmpXXXXXX", so the later
        // rename stays on one file system.
        std::string tmpl = target_ + ".tmpXXXXXX";
        // mkstemp replaces the X characters, creates the file exclusively and opens it with mode
        // 0600.
        int fd = mkstemp(&tmpl[0]);
        TSRK_RETURN_IF_NOT(fd >= 0, ERR_FILE_WRITE);
        temp_ = tmpl;
        // The file gets the permissions a newly created file would get.
        mode_t mask = umask(0);
        umask(mask);
        // With a umask of 022 the file gets 0644 instead of the 0600 that mkstemp gives.
        fchmod(fd, 0666 & ~mask);
        file_ = fdopen(fd, "wb");
        // The descriptor is closed here because no FILE owns it yet; discard then unlinks the
        // temporary file.
        if (!file_) {
            close(fd);
            TSRK_SET_ERROR(ERR_FILE_WRITE);
            discard();
            return ERR_FILE_WRITE;
        }
        // A 1 MiB buffer keeps the output in large writes.
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int AtomicOutput::commit() {
    // commit fails when there is no open file, including a second commit after a successful one.
    TSRK_RETURN_IF_NOT(file_, ERR_FILE_WRITE);
    // fsync makes the data reach the disk before the rename makes it visible under the target's
    // name.
    const bool written = std::fflush(file_) == 0 && !std::ferror(file_) && fsync(fileno(file_)) == 0;
    // The file is closed even when writing failed, so the stream never leaks.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    // After any write or close failure the temporary file is removed and the target stays
    // untouched.
    if (!TSRK_CHECK(written && closed, ERR_FILE_WRITE)) {
        discard();
        return ERR_FILE_WRITE;
    }
    // rename replaces an existing target in one step on POSIX systems, so readers see either the
    // old file or the new one.
    if (!TSRK_CHECK(std::rename(temp_.c_str(), target_.c_str()) == 0, ERR_FILE_WRITE)) {
        discard();
        return ERR_FILE_WRITE;
    }
    // Clearing the name leaves nothing for the destructor's discard to remove.
    temp_.clear();
    return ERR_OK;
}

// The configured slot, or slot 0 when "TESSARK_AUTH_KEY_SLOT" is not configured.
int cardSlot() { return ConfigItem_lookup_int("TESSARK_AUTH_KEY_SLOT", 0); }

}  // namespace enc
}  // namespace tessark
