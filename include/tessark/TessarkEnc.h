#ifndef TESSARK_ENC_H
#define TESSARK_ENC_H

/* Document encryption: the in-memory form of one encrypted document of the
 * "ENCDOC-XML" format, its transport key, cipher and compression, and the
 * meta-info properties that record who wrote it. */

#include <openssl/x509.h>

#include <tessark/TessarkConfig.h>
#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>
#include <tessark/TessarkObj.h>

TESSARK_BEGIN_DECLS

/* Identifiers of the W3C XML Encryption recommendation. */
#define TENC_XMLNS_XMLENC "http://www.w3.org/2001/04/xmlenc#"
#define TENC_ENC_METHOD_AES128 "http://www.w3.org/2001/04/xmlenc#aes128-cbc"
#define TENC_ENC_METHOD_RSA1_5 "http://www.w3.org/2001/04/xmlenc#rsa-1_5"
#define TENC_XMLNS_XMLDSIG "http://www.w3.org/2000/09/xmldsig#"

/* Default Id and Type of a document; the Type (the container format's schema)
 * is also the MIME type that marks an encrypted signed container. */
#define TENC_DEFAULT_ID "ED0"
#define TENC_DEFAULT_TYPE "http://www.tessark.example/Tessark/v1.3.0/tessark.xsd"
#define TENC_MIME_TYPE_TESSARK TENC_DEFAULT_TYPE
/* MIME type of a compressed payload. */
#define TENC_MIME_TYPE_ZIP "http://www.tessark.example/in-noes/iana/assignments/media-types/application/zip"

/* Format name and version recorded in the "DocumentFormat" property. */
#define TENC_FORMAT_NAME "ENCDOC-XML"
#define TENC_FORMAT_VERSION "1.0"

/* Names of the encryption properties the library sets and reads. */
#define ENCPROP_ORIG_SIZE "OriginalSize"
#define ENCPROP_ORIG_MIME "OriginalMimeType"
#define ENCPROP_FILENAME "Filename"
#define ENCPROP_ORIG_CONTENT "orig_file"
#define ENCPROP_LIB_VERSION "LibraryVersion"
#define ENCPROP_FORMAT_VERSION "DocumentFormat"

/* Payload states (nDataStatus). */
#define TENC_DATA_STATUS_UNINITIALIZED 0
#define TENC_DATA_STATUS_UNENCRYPTED_AND_NOT_COMPRESSED 1
#define TENC_DATA_STATUS_UNENCRYPTED_AND_COMPRESSED 2
#define TENC_DATA_STATUS_ENCRYPTED_AND_NOT_COMPRESSED 3
#define TENC_DATA_STATUS_ENCRYPTED_AND_COMPRESSED 4

/* Transport key states (nKeyStatus). */
#define TENC_KEY_STATUS_NOT_INITIALIZED 0
#define TENC_KEY_STATUS_INITIALIZED 1

/* Compression options of tencEncryptedData_encryptData and
 * tencEncryptedData_compressData: always; only when the result is smaller;
 * any other value does not compress. */
#define TENC_COMPRESS_ALWAYS 0
#define TENC_COMPRESS_NEVER 1
#define TENC_COMPRESS_SMALLER 2

/* Sizes: AES-128 transport key, IV and cipher block; the blocks in which
 * tencEncryptFile reads and fills its input. */
#define TENC_TRANSPORT_KEY_LEN 16
#define TENC_IV_LEN 16
#define TENC_FILE_BLOCK 4096

/* Error codes of document encryption. */
#define ERR_INVALID_ENC_METHOD 113
#define ERR_INVALID_XML_NS 114
#define ERR_BAD_ENCPROP_INDEX 115
#define ERR_BAD_ENCKEY_INDEX 116
#define ERR_TRANSPORT_KEY_NOT_READY 117
#define ERR_ENC_DATA_STATUS 118
#define ERR_DECRYPT_DATA 119
#define ERR_COMPRESS 121
#define ERR_DECOMPRESS 122
#define ERR_NO_TRANSPORT_KEY_FOR_CARD 125

/* One encryption property. All strings are owned (NULL when unset). */
typedef struct TEncEncryptionProperty_st {
    char* szId;
    char* szTarget;
    char* szName;
    char* szContent;
} TEncEncryptionProperty;

/* The EncryptionProperties element: its Id and the owned properties. */
typedef struct TEncEncryptionProperties_st {
    char* szId;
    TEncEncryptionProperty** arrEncryptionProperties;
    int nEncryptionProperties;
} TEncEncryptionProperties;

/* One recipient's transport key, encrypted with the recipient's RSA public
 * key (PKCS#1 v1.5). The certificate is owned (freed with X509_free). */
typedef struct TEncEncryptedKey_st {
    char* szId;
    char* szRecipient;
    char* szEncryptionMethod;
    char* szKeyName;
    char* szCarriedKeyName;
    X509* pCert;
    TessarkMemBuf mbufTransportKey;
} TEncEncryptedKey;

/* One encrypted document. The document owns every key, property, string and
 * buffer in it. */
typedef struct TEncEncryptedData_st {
    char* szId;
    char* szType;
    char* szMimeType;
    char* szEncryptionMethod;
    char* szXmlNs;
    TEncEncryptedKey** arrEncryptedKeys;
    int nEncryptedKeys;
    TessarkMemBuf mbufEncryptedData;
    TEncEncryptionProperties encProperties;
    TessarkMemBuf mbufTransportKey;
    unsigned char initVector[16];
    int nDataStatus;
    int nKeyStatus;
} TEncEncryptedData;

/* ---- Validation: 0 for NULL or the one accepted identifier. */
TESSARK_API int tencEncDataValidateEncMethod(const char* szEncMethod);
TESSARK_API int tencValidateEncXmlNs(const char* szXmlNs);
TESSARK_API int tencEncKeyValidateEncMethod(const char* szEncMethod);

/* ---- The document. */
/* Creates an empty document (status 0, no transport key) with the given
 * strings (NULL leaves a field unset) and the "LibraryVersion" and
 * "DocumentFormat" properties. */
TESSARK_API int tencEncryptedData_new(TEncEncryptedData** ppEncData, const char* szXmlNs, const char* szEncMethod,
                                      const char* szId, const char* szType, const char* szMimeType);
TESSARK_API int tencEncryptedData_free(TEncEncryptedData* pEncData);

TESSARK_API const char* tencEncryptedData_GetId(const TEncEncryptedData* pEncData);
TESSARK_API const char* tencEncryptedData_GetType(const TEncEncryptedData* pEncData);
TESSARK_API const char* tencEncryptedData_GetMimeType(const TEncEncryptedData* pEncData);
TESSARK_API const char* tencEncryptedData_GetXmlNs(const TEncEncryptedData* pEncData);
TESSARK_API const char* tencEncryptedData_GetEncryptionMethod(const TEncEncryptedData* pEncData);
TESSARK_API const char* tencEncryptedData_GetEncryptionPropertiesId(const TEncEncryptedData* pEncData);
TESSARK_API int tencEncryptedData_GetEncryptionPropertiesCount(const TEncEncryptedData* pEncData);
TESSARK_API int tencEncryptedData_GetEncryptedKeyCount(const TEncEncryptedData* pEncData);
TESSARK_API int tencEncryptedData_GetEncryptedDataStatus(const TEncEncryptedData* pEncData);

TESSARK_API TEncEncryptionProperty* tencEncryptedData_GetEncryptionProperty(const TEncEncryptedData* pEncData,
                                                                            int nIdx);
TESSARK_API TEncEncryptionProperty* tencEncryptedData_GetLastEncryptionProperty(const TEncEncryptedData* pEncData);
TESSARK_API TEncEncryptedKey* tencEncryptedData_GetEncryptedKey(const TEncEncryptedData* pEncData, int nIdx);
TESSARK_API TEncEncryptedKey* tencEncryptedData_GetLastEncryptedKey(const TEncEncryptedData* pEncData);
TESSARK_API TEncEncryptionProperty* tencEncryptedData_FindEncryptionPropertyByName(const TEncEncryptedData* pEncData,
                                                                                   const char* name);
TESSARK_API TEncEncryptedKey* tencEncryptedData_FindEncryptedKeyByRecipient(const TEncEncryptedData* pEncData,
                                                                            const char* recipient);
TESSARK_API TEncEncryptedKey* tencEncryptedData_FindEncryptedKeyByCN(const TEncEncryptedData* pEncData,
                                                                     const char* cn);
/* The key of the card's certificate (the certificate of the card in the slot
 * "TESSARK_AUTH_KEY_SLOT", default 0): the first key whose certificate has
 * the same issuer and serial number, in *ppEncKey (owned by the document).
 * The card's errors are returned unchanged; 125 when no key is the card's. */
TESSARK_API int tencEncryptedData_findEncryptedKeyByPKCS11(TEncEncryptedData* pEncData, TEncEncryptedKey** ppEncKey);
/* *ppBuf points to the document's own payload buffer (no copy). */
TESSARK_API int tencEncryptedData_GetEncryptedData(TEncEncryptedData* pEncData, TessarkMemBuf** ppBuf);

TESSARK_API int tencEncryptedData_SetId(TEncEncryptedData* pEncData, const char* value);
TESSARK_API int tencEncryptedData_SetType(TEncEncryptedData* pEncData, const char* value);
TESSARK_API int tencEncryptedData_SetMimeType(TEncEncryptedData* pEncData, const char* value);
TESSARK_API int tencEncryptedData_SetXmlNs(TEncEncryptedData* pEncData, const char* value);
TESSARK_API int tencEncryptedData_SetEncryptionMethod(TEncEncryptedData* pEncData, const char* value);
TESSARK_API int tencEncryptedData_SetEncryptionPropertiesId(TEncEncryptedData* pEncData, const char* value);
TESSARK_API int tencEncryptedData_SetId_default(TEncEncryptedData* pEncData);
TESSARK_API int tencEncryptedData_SetType_default(TEncEncryptedData* pEncData);

/* Appends len bytes to the payload; the status must be 0 or 1 and becomes 1. */
TESSARK_API int tencEncryptedData_AppendData(TEncEncryptedData* pEncData, const void* data, long len);
TESSARK_API int tencEncryptedData_DeleteEncryptionProperty(TEncEncryptedData* pEncData, int nIdx);
TESSARK_API int tencEncryptedData_DeleteEncryptedKey(TEncEncryptedData* pEncData, int nIdx);

/* ---- Encryption properties. */
TESSARK_API int tencEncryptionProperty_new(TEncEncryptedData* pEncData, TEncEncryptionProperty** ppEncProperty,
                                           const char* szId, const char* szTarget, const char* szName,
                                           const char* szContent);
TESSARK_API int tencEncryptionProperty_free(TEncEncryptionProperty* pEncProperty);
TESSARK_API const char* tencEncryptionProperty_GetId(const TEncEncryptionProperty* pEncProperty);
TESSARK_API const char* tencEncryptionProperty_GetTarget(const TEncEncryptionProperty* pEncProperty);
TESSARK_API const char* tencEncryptionProperty_GetName(const TEncEncryptionProperty* pEncProperty);
TESSARK_API const char* tencEncryptionProperty_GetContent(const TEncEncryptionProperty* pEncProperty);
TESSARK_API int tencEncryptionProperty_SetId(TEncEncryptionProperty* pEncProperty, const char* value);
TESSARK_API int tencEncryptionProperty_SetTarget(TEncEncryptionProperty* pEncProperty, const char* value);
TESSARK_API int tencEncryptionProperty_SetName(TEncEncryptionProperty* pEncProperty, const char* value);
TESSARK_API int tencEncryptionProperty_SetContent(TEncEncryptionProperty* pEncProperty, const char* value);

/* ---- Encrypted keys. */
/* Adds a recipient's key. With a certificate (whose ownership passes to the
 * key) the document's transport key is created if it has none yet and is
 * encrypted with the certificate's RSA public key. */
TESSARK_API int tencEncryptedKey_new(TEncEncryptedData* pEncData, TEncEncryptedKey** ppEncKey, X509* pCert,
                                     const char* szEncMethod, const char* szId, const char* szRecipient,
                                     const char* szKeyName, const char* szCarriedKeyName);
/* Encrypts dLen bytes with the certificate's RSA public key (PKCS#1 v1.5)
 * into result, whose capacity *resLen gives on entry (at least the key's
 * modulus size); *resLen receives the output length. */
TESSARK_API int tencEncryptWithCert(X509* pCert, const unsigned char* data, int dLen, unsigned char* result,
                                    int* resLen);
TESSARK_API int tencEncryptedKey_free(TEncEncryptedKey* pEncKey);
TESSARK_API const char* tencEncryptedKey_GetId(const TEncEncryptedKey* pEncKey);
TESSARK_API const char* tencEncryptedKey_GetRecipient(const TEncEncryptedKey* pEncKey);
TESSARK_API const char* tencEncryptedKey_GetEncryptionMethod(const TEncEncryptedKey* pEncKey);
TESSARK_API const char* tencEncryptedKey_GetKeyName(const TEncEncryptedKey* pEncKey);
TESSARK_API const char* tencEncryptedKey_GetCarriedKeyName(const TEncEncryptedKey* pEncKey);
TESSARK_API X509* tencEncryptedKey_GetCertificate(const TEncEncryptedKey* pEncKey);
TESSARK_API int tencEncryptedKey_SetId(TEncEncryptedKey* pEncKey, const char* value);
TESSARK_API int tencEncryptedKey_SetRecipient(TEncEncryptedKey* pEncKey, const char* value);
TESSARK_API int tencEncryptedKey_SetEncryptionMethod(TEncEncryptedKey* pEncKey, const char* value);
TESSARK_API int tencEncryptedKey_SetKeyName(TEncEncryptedKey* pEncKey, const char* value);
TESSARK_API int tencEncryptedKey_SetCarriedKeyName(TEncEncryptedKey* pEncKey, const char* value);
/* The key owns pCert on success (a different certificate held before is
 * freed); the same object as the one held is not taken a second time, as
 * for tsrkSigInfo_SetSignersCert. */
TESSARK_API int tencEncryptedKey_SetCertificate(TEncEncryptedKey* pEncKey, X509* pCert);

/* ---- Transport key, cipher and compression. */
/* A new random 16-byte transport key and IV. */
TESSARK_API int tencEncryptedData_initTransportKey(TEncEncryptedData* pEncData);
/* AES-128-CBC over buffers: operation 1 encrypts (output: the 16 IV bytes,
 * then the cipher text of the input, its fill and one PKCS#7 block), 0
 * decrypts (the IV is read from the first 16 input bytes into iv, and the
 * PKCS#7 block and the fill are removed by their form). pKey must hold
 * exactly 16 bytes. pOutData's old memory is freed and replaced. */
TESSARK_API int encryptDecrypt(TessarkMemBuf* pInData, TessarkMemBuf* pOutData, const TessarkMemBuf* pKey,
                               int operation, unsigned char* iv);
/* Compresses (as nCompressOption says) and encrypts the payload. The
 * document then records the payload's length in "OriginalSize". */
TESSARK_API int tencEncryptedData_encryptData(TEncEncryptedData* pEncData, int nCompressOption);
/* Decrypts the payload with the transport key present, cuts it to the
 * length "OriginalSize" records, and decompresses it if it was compressed. */
TESSARK_API int tencEncryptedData_decryptData(TEncEncryptedData* pEncData);
/* Decrypts the transport key pEncKey with the card in the slot
 * "TESSARK_AUTH_KEY_SLOT" (default 0) and the PIN, then the payload as
 * tencEncryptedData_decryptData does. The card's errors are returned
 * unchanged; a transport key that is not 16 bytes long gives 119. */
TESSARK_API int tencEncryptedData_decrypt(TEncEncryptedData* pEncData, TEncEncryptedKey* pEncKey, const char* pin);
/* Decrypts the payload with the given clear transport key (16 bytes). */
TESSARK_API int tencEncryptedData_decrypt_withKey(TEncEncryptedData* pEncData, const unsigned char* tKey,
                                                  int keyLen);
TESSARK_API int tencEncryptedData_compressData(TEncEncryptedData* pEncData, int nCompressOption);
TESSARK_API int tencEncryptedData_decompressData(TEncEncryptedData* pEncData);
/* Encrypts a file into an encrypted document file in constant memory. The
 * document must be new (status 0) with its recipients' keys added; it gets
 * the properties "OriginalMimeType" (when szMimeType is given),
 * "OriginalSize" and "Filename" (the input's name without directories).
 * The output is written to a temporary file beside it and renamed into place
 * only when complete; it may not be the input. */
TESSARK_API int tencEncryptFile(TEncEncryptedData* pEncData, const char* szInputFileName,
                                const char* szOutputFileName, const char* szMimeType);

/* ---- Meta-info properties. */
/* Sets the content of the first "LibraryVersion" ("NAME|VERSION") or
 * "DocumentFormat" ("ENCDOC-XML|1.0") property, adding it when missing. */
TESSARK_API int tencMetaInfo_SetLibVersion(TEncEncryptedData* pEncData);
TESSARK_API int tencMetaInfo_SetFormatVersion(TEncEncryptedData* pEncData);
/* Removes the first "DocumentFormat" and then the first "LibraryVersion"
 * property, each if present. */
TESSARK_API int tencMetaInfo_deleteVersionInfo(TEncEncryptedData* pEncData);

/* The two halves of the "LibraryVersion" ("NAME|VERSION") or "DocumentFormat"
 * ("FORMAT|VERSION") content: the text before its first "|" goes to the
 * first buffer, the text after it to szVersion. Both buffers are emptied
 * first; a missing property, or one without content, leaves them empty and
 * gives 0.
 *
 * tencMetaInfo_GetLibVersion and tencMetaInfo_GetFormatVersion write into
 * buffers of TENC_META_FIELD_LEN bytes each; the _withLen forms take the
 * capacity of each buffer (terminating zero included). A half that does not
 * fit is never cut: both buffers stay empty and 5 is returned. */
#define TENC_META_FIELD_LEN 256
TESSARK_API int tencMetaInfo_GetLibVersion(const TEncEncryptedData* pEncData, char* szLibrary, char* szVersion);
TESSARK_API int tencMetaInfo_GetFormatVersion(const TEncEncryptedData* pEncData, char* szFormat, char* szVersion);
TESSARK_API int tencMetaInfo_GetLibVersion_withLen(const TEncEncryptedData* pEncData, char* szLibrary,
                                                   int nLibraryLen, char* szVersion, int nVersionLen);
TESSARK_API int tencMetaInfo_GetFormatVersion_withLen(const TEncEncryptedData* pEncData, char* szFormat,
                                                      int nFormatLen, char* szVersion, int nVersionLen);

/* ---- Original contents: one "orig_file" property per document put into
 * the payload, its content "NAME|SIZE|MIME|DATAFILE-ID".
 *
 * A "|" inside a field is written as "%7C" (and a "%" that would otherwise
 * read as such an escape, that is one followed by "7C", "7c" or "25", as
 * "%25"), so that every content splits back into its four fields; fields
 * without "|" are written unchanged. Reading undoes exactly these escapes. */

/* Number of "orig_file" properties; -1 (38 recorded) for a NULL document. */
TESSARK_API int tencOrigContent_count(const TEncEncryptedData* pEncData);
/* Adds an "orig_file" property with the Id szOrigContentId (may be NULL) and
 * no Target. */
TESSARK_API int tencOrigContent_add(TEncEncryptedData* pEncData, const char* szOrigContentId, const char* szName,
                                    const char* szSize, const char* szMime, const char* szDfId);
/* The four fields of the "orig_file" property number origContIdx (counting
 * those properties from 0 in list order). All four buffers are emptied
 * first; an index that does not exist leaves them empty and gives 0. A
 * content of fewer fields leaves the missing ones empty; fields after the
 * fourth are not returned.
 *
 * tencOrigContent_findByIndex writes into buffers of TENC_ORIG_FIELD_LEN
 * bytes each; tencOrigContent_findByIndex_withLen takes the capacity of each
 * buffer (terminating zero included). A field that does not fit is never
 * cut: all four buffers stay empty and 5 is returned. */
#define TENC_ORIG_FIELD_LEN 1024
TESSARK_API int tencOrigContent_findByIndex(const TEncEncryptedData* pEncData, int origContIdx, char* szName,
                                            char* szSize, char* szMime, char* szDfId);
TESSARK_API int tencOrigContent_findByIndex_withLen(const TEncEncryptedData* pEncData, int origContIdx,
                                                    char* szName, int nNameLen, char* szSize, int nSizeLen,
                                                    char* szMime, int nMimeLen, char* szDfId, int nDfIdLen);
/* 1 when the payload is a signed container: the document's MIME type, or
 * the content of an "OriginalMimeType" property, is TENC_MIME_TYPE_TESSARK;
 * else 0. A NULL document records 97 and gives 0. */
TESSARK_API int tencOrigContent_isTessarkInside(const TEncEncryptedData* pEncData);
/* Marks the payload as the signed container pSigDoc (the document's MIME
 * type becomes TENC_MIME_TYPE_TESSARK) and adds, for each of its data files
 * in order, an "orig_file" property without Id: file name, size in decimal,
 * MIME type and data file Id (an unset field is empty). Stops at the first
 * error. */
TESSARK_API int tencOrigContent_registerTessark(TEncEncryptedData* pEncData, const SignedDoc* pSigDoc);

/* ---- Recipients kept in the configuration.
 *
 * A recipient with the identifier ID is stored as the private items
 * "RECV_ID_RECIPIENT", "RECV_ID_KEY_NAME", "RECV_ID_CARRIED_KEY_NAME" and
 * "RECV_ID_CERT" (the Base64 of the certificate's DER on one line).
 *
 * Identifiers: 1 to TENC_RECV_ID_MAX bytes, without control characters or
 * "=", and not ending in "_CARRIED" (whose "_KEY_NAME" item would be the
 * "_CARRIED_KEY_NAME" item of another identifier). Every function that forms
 * an item's key refuses another identifier with 5 and is never cut, so that
 * two recipients can never share an item. An identifier is found under its
 * whole name, "_" included. */
#define TENC_RECV_ID_MAX 64
/* Capacity of a recipient item's key, terminating zero included. */
#define TENC_RECV_KEY_LEN 100

/* One recipient. All strings are owned (NULL when unset); the certificate
 * is owned (freed with X509_free). */
typedef struct TEncRecvInfo_st {
    char* szId;
    char* szRecipient;
    char* szKeyName;
    char* szCarriedKeyName;
    X509* pCert;
} TEncRecvInfo;

/* A list of owned recipients. The list record itself is the caller's. */
typedef struct TEncRecvInfoList_st {
    int nItems;
    TEncRecvInfo** pItems;
} TEncRecvInfoList;

/* A new record with copies of the strings (NULL leaves one unset) that
 * takes the certificate: on success the record owns pCert, on failure
 * (*ppRecvInfo is then NULL) the caller still does. */
TESSARK_API int tencRecvInfo_new(TEncRecvInfo** ppRecvInfo, const char* szId, const char* szRecipient,
                                 const char* szKeyName, const char* szCarriedKeyName, X509* pCert);
TESSARK_API int tencRecvInfo_free(TEncRecvInfo* pRecvInfo);
/* Stores the recipient as private items of the configuration store
 * (createOrReplacePrivateConfigItem); a NULL name removes its item. Line
 * breaks are removed from the record's own strings first. The certificate
 * is encoded before anything is changed, so a certificate that cannot be
 * encoded leaves the store as it was. The file is not written here
 * (writePrivateConfigFile). */
TESSARK_API int tencRecvInfo_store(TEncRecvInfo* pRecvInfo);
/* Removes the recipient's four private items. */
TESSARK_API int tencRecvInfo_delete(const TEncRecvInfo* pRecvInfo);
/* The recipient szId from pConfStore, or from the global store when
 * pConfStore is NULL (private items before global ones in both cases).
 * *ppRecvInfo is NULL, with 0, when there is no "RECV_ID_CERT" item; a
 * certificate text that does not decode gives the decoding error. */
TESSARK_API int tencRecvInfo_findById(ConfigurationStore* pConfStore, TEncRecvInfo** ppRecvInfo, const char* szId);
/* Appends every recipient of the configuration, once each, in the order of
 * their first "RECV_ID_CERT" items. The list's fields are reset first
 * (without freeing). A recipient that cannot be read is passed over and the
 * others are still listed; the result is then the first such error (5 for
 * an identifier that cannot be one). */
TESSARK_API int tencRecvInfo_findAll(TEncRecvInfoList* pRecvInfoList);
/* Appends a record; the list takes it. */
TESSARK_API int tencRecvInfoList_add(TEncRecvInfoList* pRecvInfoList, TEncRecvInfo* pRecvInfo);
/* Frees every record and the array and leaves the list empty. */
TESSARK_API int tencRecvInfoList_free(TEncRecvInfoList* pRecvInfoList);
/* Removes and frees every record with the identifier szId, keeping the
 * others in order. */
TESSARK_API int tencRecvInfoList_delete(TEncRecvInfoList* pRecvInfoList, const char* szId);
/* Removes every line feed and carriage return from data in place; returns
 * data. */
TESSARK_API char* removeNewlines(char* data);

TESSARK_END_DECLS

#endif /* TESSARK_ENC_H */
