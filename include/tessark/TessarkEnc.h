#ifndef TESSARK_ENC_H
#define TESSARK_ENC_H

/* Document encryption: the in-memory form of one encrypted document of the
 * "ENCDOC-XML" format, its transport key, cipher and compression, and the
 * meta-info properties that record who wrote it. */

#include <openssl/x509.h>

#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>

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

TESSARK_END_DECLS

#endif /* TESSARK_ENC_H */
