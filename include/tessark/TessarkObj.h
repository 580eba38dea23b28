#ifndef TESSARK_OBJ_H
#define TESSARK_OBJ_H

/* The signed document model: a container (SignedDoc) with its data files
 * (DataFile) and signatures (SignatureInfo); each signature with its data
 * file references (DocInfo), digests (DigestValue), signature value
 * (SignatureValue), certificate references and values (CertID, CertValue)
 * and its OCSP confirmation (NotaryInfo).
 *
 * Ownership: the caller owns what SignedDoc_new returns and releases it with
 * SignedDoc_free, which frees the whole tree. A container owns its data
 * files and signatures; a signature owns its references, digests, value,
 * certificate lists (and the X509 certificates in them) and confirmation.
 * Records reached through a container are never freed by the caller. All
 * string fields are private heap copies. */

#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>
#include <time.h>

TESSARK_BEGIN_DECLS

/* Data file content types. */
#define CONTENT_EMBEDDED "EMBEDDED"
#define CONTENT_EMBEDDED_BASE64 "EMBEDDED_BASE64"
#define CONTENT_DETATCHED "DETATCHED"
#define CONTENT_HASHCODE "HASHCODE"

/* Certificate types of references and values. */
#define CERT_TYPE_UNKNOWN 0
#define CERT_TYPE_SIGNER 1
#define CERT_TYPE_RESPONDER 2
#define CERT_TYPE_TSA 3

/* The XML-DSig SHA-1 digest method, the default of every DigestValue. */
#define DIGEST_METHOD_SHA1 "http://www.w3.org/2000/09/xmldsig#sha1"
/* The XML-DSig namespace. */
#define NAMESPACE_XML_DSIG "http://www.w3.org/2000/09/xmldsig#"

/* Confirmation type. */
#define NOTARY_TYPE_OCSP "OCSP-1.0"
/* Responder identifier kinds of a confirmation. */
#define RESPID_NAME_TYPE 1
#define RESPID_KEY_TYPE 2

/* A digest with its method. */
typedef struct DigestValue_st {
    char* szDigestMethod;
    TessarkMemBuf mbufDigestValue;
} DigestValue;

/* One payload document of a container. */
typedef struct DataFile_st {
    char* szId;
    char* szFileName;
    char* szMimeType;
    char* szContentType;
    long nSize;
    char* szDigestType;
    TessarkMemBuf mbufDigest;
    TessarkMemBuf mbufWrongDigest;
    TessarkMemBuf mbufDetachedDigest;
    int nAttributes;
    char* szCharset;
    char** pAttNames;
    char** pAttValues;
    TessarkMemBuf mbufContent;
} DataFile;

/* A signature's reference to one data file. The digests are binary copies
 * of the given length. */
typedef struct DocInfo_st {
    char* szDocId;
    char* szDigestType;
    char* szDigest;
    int nDigestLen;
    char* szMimeDigest;
    int nMimeDigestLen;
} DocInfo;

/* The value of a signature. */
typedef struct SignatureValue_st {
    char* szId;
    char* szType;
    TessarkMemBuf mbufSignatureValue;
} SignatureValue;

typedef struct SignatureProductionPlace_st {
    char* szCity;
    char* szStateOrProvince;
    char* szPostalCode;
    char* szCountryName;
} SignatureProductionPlace;

typedef struct SignerRole_st {
    int nClaimedRoles;
    char** pClaimedRoles;
    int nCertifiedRoles;
    char** pCertifiedRoles;
} SignerRole;

/* A certificate reference: digest, issuer name and serial number. */
typedef struct CertID_st {
    int nType;
    char* szId;
    char* szIssuerSerial;
    char* szIssuerName;
    DigestValue* pDigestValue;
} CertID;

typedef struct CertIDList_st {
    int nCertIDs;
    CertID** pCertIDs;
} CertIDList;

/* A certificate value; owns its certificate. */
typedef struct CertValue_st {
    int nType;
    char* szId;
    X509* pCert;
} CertValue;

typedef struct CertValueList_st {
    int nCertValues;
    CertValue** pCertValues;
} CertValueList;

/* The OCSP confirmation of one signature. */
typedef struct NotaryInfo_st {
    char* szId;
    char* szNotType;
    char* timeProduced;
    int nRespIdType;
    TessarkMemBuf mbufRespId;
    char* szDigestType;
    char* szSigType;
    TessarkMemBuf mbufOcspDigest;
    TessarkMemBuf mbufOcspResponse;
} NotaryInfo;

/* One signature of a container. */
typedef struct SignatureInfo_st {
    char* szId;
    int nDocs;
    DocInfo** pDocs;
    char* szTimeStamp;
    DigestValue* pSigPropDigest;
    DigestValue* pSigPropRealDigest;
    DigestValue* pSigInfoRealDigest;
    SignatureValue* pSigValue;
    X509* pX509Cert; /* unused by the model; never freed by it */
    SignatureProductionPlace sigProdPlace;
    SignerRole signerRole;
    TessarkMemBuf mbufOrigContent;
    NotaryInfo* pNotary;
    CertIDList* pCertIDs;
    CertValueList* pCertValues;
} SignatureInfo;

/* A signed container. */
typedef struct SignedDoc_st {
    char* szFormat;
    char* szFormatVer;
    int nDataFiles;
    DataFile** pDataFiles;
    int nSignatures;
    SignatureInfo** pSignatures;
} SignedDoc;

/* Owned string fields: replaces *dest by a copy of value (valLen -1: the
 * zero-terminated text; otherwise exactly valLen bytes). */
TESSARK_API int setString(char** dest, const char* value, int valLen);

/* ---- Containers ---- */
TESSARK_API int SignedDoc_new(SignedDoc** pSignedDoc, const char* format, const char* version);
TESSARK_API void SignedDoc_free(SignedDoc* pSigDoc);
TESSARK_API int getCountOfDataFiles(const SignedDoc* pSigDoc);
TESSARK_API int getNextDataFileId(const SignedDoc* pSigDoc);
TESSARK_API DataFile* getDataFile(const SignedDoc* pSigDoc, int nIdx);
TESSARK_API DataFile* tsrkGetLastDataFile(const SignedDoc* pSigDoc);
TESSARK_API DataFile* getDataFileWithId(const SignedDoc* pSigDoc, const char* id);

/* ---- Data files ---- */
/* Appends a data file to the container, which owns it. */
TESSARK_API int DataFile_new(DataFile** newDataFile, SignedDoc* pSigDoc, const char* id, const char* filename, const char* contentType, const char* mime, long size, const unsigned char* digest, int digLen, const char* digType, const char* szCharset);
TESSARK_API int DataFile_delete(SignedDoc* pSigDoc, const char* id);
/* Frees a data file that is in no container. */
TESSARK_API void DataFile_free(DataFile* pDataFile);
TESSARK_API TessarkMemBuf* tsrkDataFile_GetDigestValue(DataFile* pDataFile);
TESSARK_API int tsrkDataFile_SetDigestValue(DataFile* pDataFile, const unsigned char* value, long len);
TESSARK_API TessarkMemBuf* tsrkDataFile_GetDetachedDigestValue(DataFile* pDataFile);
TESSARK_API int tsrkDataFile_SetDetachedDigestValue(DataFile* pDataFile, const unsigned char* value, long len);
TESSARK_API int getCountOfDataFileAttributes(const DataFile* pDataFile);
TESSARK_API int addDataFileAttribute(DataFile* pDataFile, const char* name, const char* value);
/* Hands out the data file's own strings; the caller does not free them. */
TESSARK_API int getDataFileAttribute(const DataFile* pDataFile, int idx, char** name, char** value);

/* ---- Content cache ---- */
TESSARK_API void tsrkAppendDataFileData(DataFile* pDf, long maxLen, const void* data, long len);
/* *ppBuf is a heap copy of the decoded content; the caller frees it. */
TESSARK_API int tsrkGetDataFileCachedData(SignedDoc* pSigDoc, const char* szDocId, void** ppBuf, long* pLen);
/* *ppBuf is a heap copy of the file name; the caller frees it. */
TESSARK_API int tsrkGetDataFileFilename(SignedDoc* pSigDoc, const char* szDocId, char** ppBuf, int* pLen);

/* ---- Digest values ---- */
TESSARK_API int tsrkDigestValue_new(DigestValue** ppDigestValue, const char* szDigestMethod, const unsigned char* szDigVal, long lDigLen);
TESSARK_API int tsrkDigestValue_free(DigestValue* pDigestValue);
TESSARK_API const char* tsrkDigestValue_GetDigestMethod(const DigestValue* pDigestValue);
TESSARK_API int tsrkDigestValue_SetDigestMethod(DigestValue* pDigestValue, const char* value);
TESSARK_API TessarkMemBuf* tsrkDigestValue_GetDigestValue(DigestValue* pDigestValue);
TESSARK_API int tsrkDigestValue_SetDigestValue(DigestValue* pDigestValue, const unsigned char* value, long len);
TESSARK_API int tsrkCompareDigestValues(const DigestValue* pDigest1, const DigestValue* pDigest2);
TESSARK_API int tsrkDigestValue_toXML(const SignedDoc* pSigDoc, const DigestValue* pDigestValue, TessarkMemBuf* pBuf);

/* ---- Signatures of a container ---- */
TESSARK_API int getCountOfSignatures(const SignedDoc* pSigDoc);
TESSARK_API int getNextSignatureId(const SignedDoc* pSigDoc);
TESSARK_API SignatureInfo* getSignature(const SignedDoc* pSigDoc, int nIdx);
TESSARK_API SignatureInfo* tsrkGetLastSignature(const SignedDoc* pSigDoc);
TESSARK_API SignatureInfo* getSignatureWithId(const SignedDoc* pSigDoc, const char* id);
TESSARK_API SignatureInfo* tsrkGetSignatureForNotary(const SignedDoc* pSigDoc, const NotaryInfo* pNotInfo);
/* Appends a signature to the container, which owns it. */
TESSARK_API int SignatureInfo_new(SignatureInfo** newSignatureInfo, SignedDoc* pSigDoc, const char* id);
TESSARK_API int SignatureInfo_delete(SignedDoc* pSigDoc, const char* id);
/* Frees a signature that is in no container, with everything it owns. */
TESSARK_API void SignatureInfo_free(SignatureInfo* pSigInfo);

/* ---- Production place and roles ---- */
TESSARK_API int setSignatureProductionPlace(SignatureInfo* pSigInfo, const char* city, const char* state, const char* zip, const char* country);
TESSARK_API int addSignerRole(SignatureInfo* pSigInfo, int nCertified, const char* role, int rLen, int enc);
TESSARK_API int getCountOfSignerRoles(const SignatureInfo* pSigInfo, int nCertified);
TESSARK_API const char* getSignerRole(const SignatureInfo* pSigInfo, int nCertified, int nIdx);

/* ---- Digests and value of a signature ---- */
TESSARK_API int tsrkSigInfo_SetSigPropDigest(SignatureInfo* pSigInfo, const unsigned char* value, long len);
TESSARK_API int tsrkSigInfo_SetSigPropRealDigest(SignatureInfo* pSigInfo, const unsigned char* value, long len);
TESSARK_API int tsrkSigInfo_SetSigInfoRealDigest(SignatureInfo* pSigInfo, const unsigned char* value, long len);
TESSARK_API TessarkMemBuf* tsrkSigInfo_GetSigPropDigest(SignatureInfo* pSigInfo);
TESSARK_API TessarkMemBuf* tsrkSigInfo_GetSigPropRealDigest(SignatureInfo* pSigInfo);
TESSARK_API TessarkMemBuf* tsrkSigInfo_GetSigInfoRealDigest(SignatureInfo* pSigInfo);
TESSARK_API SignatureValue* tsrkSigInfo_GetSignatureValue(SignatureInfo* pSigInfo);
TESSARK_API TessarkMemBuf* tsrkSigInfo_GetSignatureValue_Value(SignatureInfo* pSigInfo);
TESSARK_API int tsrkSigInfo_SetSignatureValue(SignatureInfo* pSigInfo, const unsigned char* value, long len);

/* ---- Certificates of a signature ---- */
TESSARK_API const char* tsrkSigInfo_GetSignersCert_IssuerSerial(SignatureInfo* pSigInfo);
TESSARK_API const char* tsrkSigInfo_GetSignersCert_IssuerName(SignatureInfo* pSigInfo);
TESSARK_API TessarkMemBuf* tsrkSigInfo_GetSignersCert_DigestValue(SignatureInfo* pSigInfo);
TESSARK_API int tsrkSigInfo_SetSignersCert_IssuerSerial(SignatureInfo* pSigInfo, const char* value);
TESSARK_API int tsrkSigInfo_SetSignersCert_IssuerName(SignatureInfo* pSigInfo, const char* value);
TESSARK_API int tsrkSigInfo_SetSignersCert_DigestValue(SignatureInfo* pSigInfo, const unsigned char* value, long len);
TESSARK_API CertID* tsrkSigInfo_GetCertIDOfType(SignatureInfo* pSigInfo, int nType);
TESSARK_API CertID* tsrkSigInfo_GetOrCreateCertIDOfType(SignatureInfo* pSigInfo, int nType);
TESSARK_API CertValue* tsrkSigInfo_GetCertValueOfType(SignatureInfo* pSigInfo, int nType);
TESSARK_API CertValue* tsrkSigInfo_GetOrCreateCertValueOfType(SignatureInfo* pSigInfo, int nType);
TESSARK_API CertValue* tsrkSigInfo_GetLastCertValue(SignatureInfo* pSigInfo);
TESSARK_API X509* tsrkSigInfo_GetSignersCert(SignatureInfo* pSigInfo);
TESSARK_API X509* tsrkSigInfo_GetOCSPRespondersCert(SignatureInfo* pSigInfo);
/* On success the signature owns pCert (a different certificate held before
 * is freed); on failure pCert stays the caller's. The same object as the one
 * held is not taken a second time: the signature keeps the reference it has,
 * and a reference the caller holds of its own (the same bytes decoded again
 * give the same object) stays the caller's to free. Whether the call took
 * pCert is told by the certificate held before the call and after it: taken
 * when it was not held before and is held after. The same holds for every
 * certificate setter below and in TessarkEnc.h. */
TESSARK_API int tsrkSigInfo_SetSignersCert(SignatureInfo* pSigInfo, X509* pCert);
TESSARK_API int tsrkSigInfo_SetOCSPRespondersCert(SignatureInfo* pSigInfo, X509* pCert);
/* Records pCert as value and reference of type 1 (signer) or 2 (responder).
 * On success the signature owns pCert (unless it held that very object
 * already, as for tsrkSigInfo_SetSignersCert); on failure it stays the
 * caller's. */
TESSARK_API int tsrkSigInfo_addCert(SignatureInfo* pSigInfo, X509* pCert, int nCertIdType);

/* ---- Data file references of a signature ---- */
TESSARK_API int addDocInfo(DocInfo** newDocInfo, SignatureInfo* pSigInfo, const char* docId, const char* digType, const unsigned char* digest, int digLen, const unsigned char* mimeDig, int mimeDigLen);
TESSARK_API void DocInfo_free(DocInfo* pDocInfo);
TESSARK_API int getCountOfDocInfos(const SignatureInfo* pSigInfo);
TESSARK_API DocInfo* getDocInfo(const SignatureInfo* pSigInfo, int idx);
TESSARK_API DocInfo* tsrkGetLastDocInfo(const SignatureInfo* pSigInfo);
TESSARK_API DocInfo* getDocInfoWithId(const SignatureInfo* pSigInfo, const char* id);
TESSARK_API int setDocInfoDigest(DocInfo* pDocInfo, const unsigned char* digest, int digLen, const char* digType);
TESSARK_API int setDocInfoMimeDigest(DocInfo* pDocInfo, const unsigned char* mimeDig, int mimeDigLen);

/* ---- Signature values ---- */
TESSARK_API int tsrkSignatureValue_new(SignatureValue** ppSignatureValue, const char* szId, const char* szType, const unsigned char* szSigVal, long lSigLen);
TESSARK_API int tsrkSignatureValue_free(SignatureValue* pSignatureValue);
TESSARK_API const char* tsrkSignatureValue_GetId(const SignatureValue* pSignatureValue);
TESSARK_API int tsrkSignatureValue_SetId(SignatureValue* pSignatureValue, const char* value);
TESSARK_API const char* tsrkSignatureValue_GetType(const SignatureValue* pSignatureValue);
TESSARK_API int tsrkSignatureValue_SetType(SignatureValue* pSignatureValue, const char* value);
TESSARK_API TessarkMemBuf* tsrkSignatureValue_GetSignatureValue(SignatureValue* pSignatureValue);
TESSARK_API int tsrkSignatureValue_SetSignatureValue(SignatureValue* pSignatureValue, const unsigned char* value, long len);
TESSARK_API int tsrkSignatureValue_toXML(const SignatureValue* pSignatureValue, TessarkMemBuf* pBuf);

/* ---- Certificate references ---- */
TESSARK_API int tsrkCertID_new(CertID** ppCertID, int nType, const char* szId, const char* szIssuerSerial, const char* szIssuerName, const unsigned char* szDigVal, long lDigLen);
TESSARK_API int tsrkCertID_free(CertID* pCertID);
TESSARK_API const char* tsrkCertID_GetId(const CertID* pCertID);
TESSARK_API int tsrkCertID_SetId(CertID* pCertID, const char* value);
TESSARK_API const char* tsrkCertID_GetIssuerSerial(const CertID* pCertID);
TESSARK_API int tsrkCertID_SetIssuerSerial(CertID* pCertID, const char* value);
TESSARK_API const char* tsrkCertID_GetIssuerName(const CertID* pCertID);
TESSARK_API int tsrkCertID_SetIssuerName(CertID* pCertID, const char* value);
TESSARK_API TessarkMemBuf* tsrkCertID_GetDigestValue(CertID* pCertID);
TESSARK_API int tsrkCertID_SetDigestValue(CertID* pCertID, const unsigned char* value, long len);
TESSARK_API int tsrkCertID_toXML(const SignedDoc* pSigDoc, const CertID* pCertID, TessarkMemBuf* pBuf);

TESSARK_API int tsrkCertIDList_new(CertIDList** ppCertIDList);
TESSARK_API int tsrkCertIDList_free(CertIDList* pCertIDList);
/* The list takes pCertID on success. */
TESSARK_API int tsrkCertIDList_addCertID(CertIDList* pCertIDList, CertID* pCertID);
TESSARK_API int tsrkCertIDList_GetCertIDsCount(const CertIDList* pCertIDList);
TESSARK_API CertID* tsrkCertIDList_GetCertID(const CertIDList* pCertIDList, int nIdx);
TESSARK_API CertID* tsrkCertIDList_GetLastCertID(const CertIDList* pCertIDList);
TESSARK_API int tsrkCertIDList_DeleteCertID(CertIDList* pCertIDList, int nIdx);
TESSARK_API CertID* tsrkCertIDList_GetCertIDOfType(const CertIDList* pCertIDList, int nType);
TESSARK_API CertID* tsrkCertIDList_GetCertIDOfSerial(const CertIDList* pCertIDList, const char* szSerial);
TESSARK_API CertID* tsrkCertIDList_GetOrCreateCertIDOfType(CertIDList* pCertIDList, int nType);

/* ---- Certificate values ---- */
/* On success the value owns pCert. tsrkCertValue_SetCert takes pCert as
 * tsrkSigInfo_SetSignersCert does. */
TESSARK_API int tsrkCertValue_new(CertValue** ppCertValue, int nType, const char* szId, X509* pCert);
TESSARK_API int tsrkCertValue_free(CertValue* pCertValue);
TESSARK_API const char* tsrkCertValue_GetId(const CertValue* pCertValue);
TESSARK_API int tsrkCertValue_SetId(CertValue* pCertValue, const char* value);
TESSARK_API X509* tsrkCertValue_GetCert(const CertValue* pCertValue);
TESSARK_API int tsrkCertValue_SetCert(CertValue* pCertValue, X509* pCert);
TESSARK_API int tsrkCertValue_toXML(const CertValue* pCertValue, TessarkMemBuf* pBuf);

TESSARK_API int tsrkCertValueList_new(CertValueList** ppCertValueList);
TESSARK_API int tsrkCertValueList_free(CertValueList* pCertValueList);
/* The list takes pCertValue on success. */
TESSARK_API int tsrkCertValueList_addCertValue(CertValueList* pCertValueList, CertValue* pCertValue);
TESSARK_API int tsrkCertValueList_GetCertValuesCount(const CertValueList* pCertValueList);
TESSARK_API CertValue* tsrkCertValueList_GetCertValue(const CertValueList* pCertValueList, int nIdx);
TESSARK_API int tsrkCertValueList_DeleteCertValue(CertValueList* pCertValueList, int nIdx);
TESSARK_API CertValue* tsrkCertValueList_GetCertValueOfType(const CertValueList* pCertValueList, int nType);
TESSARK_API CertValue* tsrkCertValueList_GetOrCreateCertValueOfType(CertValueList* pCertValueList, int nType);

/* ---- Unsigned properties ---- */
TESSARK_API int tsrkCompleteCertificateRefs_toXML(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo, TessarkMemBuf* pBuf);
TESSARK_API int tsrkCompleteRevocationRefs_toXML(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo, TessarkMemBuf* pBuf);

/* ---- Confirmations ---- */
TESSARK_API int getCountOfNotaryInfos(const SignedDoc* pSigDoc);
TESSARK_API int getNextNotaryId(const SignedDoc* pSigDoc);
/* nIdx counts from 1: 1 gives the first confirmation in signature order. */
TESSARK_API NotaryInfo* getNotaryInfo(const SignedDoc* pSigDoc, int nIdx);
TESSARK_API NotaryInfo* tsrkGetLastNotaryInfo(const SignedDoc* pSigDoc);
TESSARK_API NotaryInfo* getNotaryWithId(const SignedDoc* pSigDoc, const char* id);
TESSARK_API NotaryInfo* getNotaryWithSigId(const SignedDoc* pSigDoc, const char* sigId);
TESSARK_API NotaryInfo* getOrCreateNotaryWithSigId(SignedDoc* pSigDoc, const char* sigId);
/* Creates the confirmation of pSigInfo, which owns it; a confirmation the
 * signature held before is freed. */
TESSARK_API int NotaryInfo_new(NotaryInfo** newNotaryInfo, SignedDoc* pSigDoc, SignatureInfo* pSigInfo);
/* Builds the confirmation of pSigInfo from a DER OCSP response file and the
 * responder's PEM certificate file. On failure the signature is left
 * without a confirmation. */
TESSARK_API int NotaryInfo_new_file(NotaryInfo** newNotaryInfo, SignedDoc* pSigDoc, SignatureInfo* pSigInfo, const char* ocspRespFile, const char* notaryCertFile);
TESSARK_API int NotaryInfo_delete(SignatureInfo* pSigInfo);
/* Frees a confirmation that no signature holds. */
TESSARK_API void NotaryInfo_free(NotaryInfo* pNotary);

TESSARK_API TessarkMemBuf* tsrkNotInfo_GetResponderId(NotaryInfo* pNotary);
TESSARK_API const char* tsrkNotInfo_GetResponderId_Value(const NotaryInfo* pNotary);
TESSARK_API int tsrkNotInfo_SetResponderId(NotaryInfo* pNotary, const void* data, long len);
TESSARK_API TessarkMemBuf* tsrkNotInfo_GetOCSPResponse(NotaryInfo* pNotary);
TESSARK_API int tsrkNotInfo_SetOCSPResponse(NotaryInfo* pNotary, const void* data, long len);
TESSARK_API TessarkMemBuf* tsrkNotInfo_GetOcspDigest(NotaryInfo* pNotary);
TESSARK_API int tsrkNotInfo_SetOcspDigest(NotaryInfo* pNotary, const void* data, long len);

/* A new response object decoded from the stored DER; the caller frees it
 * with OCSP_RESPONSE_free. */
TESSARK_API OCSP_RESPONSE* tsrkNotInfo_GetOCSPResponse_Value(const NotaryInfo* pNotary);
/* Stores the DER of pResp; pResp stays the caller's. */
TESSARK_API int tsrkNotInfo_SetOCSPResponse_Value(NotaryInfo* pNotary, OCSP_RESPONSE* pResp);
/* *ppResp and *ppBasResp are the caller's to free; *ppSingle points into
 * *ppBasResp. */
TESSARK_API int tsrkNotInfo_GetBasicResp(const NotaryInfo* pNotary, OCSP_RESPONSE** ppResp, OCSP_BASICRESP** ppBasResp, OCSP_SINGLERESP** ppSingle);
TESSARK_API int tsrkGetOcspRespIdTypeAndValue(OCSP_RESPONSE* pResp, int* pType, TessarkMemBuf* pMbufRespId);
TESSARK_API const char* tsrkNotInfo_GetResponderId_Type(const NotaryInfo* pNotary);
TESSARK_API int tsrkNotInfo_GetThisUpdate(const NotaryInfo* pNotary, TessarkMemBuf* pMBuf);
TESSARK_API int tsrkNotInfo_GetNextUpdate(const NotaryInfo* pNotary, TessarkMemBuf* pMBuf);
TESSARK_API int tsrkNotInfo_GetThisUpdate_timet(const NotaryInfo* pNotary, time_t* pTime);
TESSARK_API int tsrkNotInfo_GetProducedAt_timet(const NotaryInfo* pNotary, time_t* pTime);
TESSARK_API int tsrkNotInfo_GetIssuerNameHash(const NotaryInfo* pNotary, TessarkMemBuf* pMBuf);
TESSARK_API int tsrkNotInfo_GetIssuerKeyHash(const NotaryInfo* pNotary, TessarkMemBuf* pMBuf);
TESSARK_API int tsrkNotInfo_GetOcspRealDigest(const NotaryInfo* pNotary, TessarkMemBuf* pMBuf);
TESSARK_API int tsrkNotInfo_GetOcspSignatureValue(const NotaryInfo* pNotary, TessarkMemBuf* pMBuf);

/* Attaches the responder's certificate to the signature that holds pNotary
 * and records a reference of type 2 to it. Ownership of cert: when the
 * signature held no responder certificate and the call succeeds, the
 * signature owns cert from then on. When the signature already holds a
 * responder certificate (also when it is cert itself), cert is used only for
 * the reference and stays the caller's, as it does on any failure. A caller
 * tells the cases apart by tsrkSigInfo_GetOCSPRespondersCert(pSigInfo): NULL
 * before the call and cert after it. */
TESSARK_API int addNotaryInfoCert(SignedDoc* pSigDoc, NotaryInfo* pNotary, X509* cert);
TESSARK_API int removeNotaryInfoCert(SignatureInfo* pSigInfo);
/* SHA-1 digest of a confirmation; *digLen: capacity in, length out. */
TESSARK_API int calculateNotaryInfoDigest(const SignedDoc* pSigDoc, const NotaryInfo* pNotInfo, unsigned char* digBuf, int* digLen);

/* ---- Signing: digests, signature values and signer certificates ---- */

/* Fills size and digest of a data file from its file (digType 0: SHA-1). */
TESSARK_API int calculateDataFileSizeAndDigest(SignedDoc* pSigDoc, const char* id, const char* filename, int digType);
/* One reference per data file of the container, with its current digest. */
TESSARK_API int addAllDocInfos(SignedDoc* pSigDoc, SignatureInfo* pSigInfo);
/* SHA-1 of the canonical SignedProperties (with escaped values), stored as
 * the signature's pSigPropDigest. */
TESSARK_API int calculateSignedPropertiesDigest(SignedDoc* pSigDoc, SignatureInfo* pSigInfo);
/* SHA-1 of the canonical SignedInfo; *digLen: capacity in, 20 out. */
TESSARK_API int calculateSignedInfoDigest(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, unsigned char* digBuf, int* digLen);
TESSARK_API int calculateOcspBasicResponseDigest(OCSP_BASICRESP* pBsResp, unsigned char* digBuf, int* digLen);
/* Stores an RSA signature value of 128 to 512 bytes; when the signature
 * holds a signer certificate the value must be exactly its modulus size
 * (else 23). */
TESSARK_API int setSignatureValue(SignatureInfo* pSigInfo, const unsigned char* szSignature, int sigLen);
/* The same from a text file of at most 1024 hexadecimal digits (other
 * characters are skipped). */
TESSARK_API int setSignatureValueFromFile(SignatureInfo* pSigInfo, const char* szSigFile);
TESSARK_API void swapBytes(unsigned char* src, int len);
/* Makes cert the signer certificate and points the signer's certificate
 * reference at it. The signature owns cert once tsrkSigInfo_GetSignersCert
 * returns it (always on success), unless it held that very object before
 * the call (see tsrkSigInfo_SetSignersCert). */
TESSARK_API int setSignatureCert(SignatureInfo* pSigInfo, X509* cert);
TESSARK_API int setSignatureCertFile(SignatureInfo* pSigInfo, const char* certFile);
TESSARK_API X509* getSignCertData(const SignatureInfo* pSignInfo);
/* Signs a signature whose references and properties are set, with a PEM
 * private key file (RSA, 1024 to 4096 bits) and the signer's PEM
 * certificate file. nSigType 0 (RSA) only. */
TESSARK_API int calculateSigInfoSignature(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, int nSigType, const char* keyfile, const char* passwd, const char* certfile);
/* Two-phase signing: creates and prepares a signature (the container owns
 * it). pCert becomes its signer certificate once set; after a failure the
 * caller still owns pCert unless tsrkSigInfo_GetSignersCert(*ppSigInfo)
 * returns it ... */
TESSARK_API int tsrkPrepareSignature(SignedDoc* pSigDoc, SignatureInfo** ppSigInfo, const char* manifest, const char* city, const char* state, const char* zip, const char* country, X509* pCert, const char* id);
/* ... then hands out the hash to sign (20 bytes, or the 35-byte DigestInfo
 * with bWithAsn1Prefix) as raw bytes (enc 0), Base64 (1) or upper-case hex
 * (2); *pBufLen: capacity in, length out. */
TESSARK_API int tsrkGetSignedHash(SignatureInfo* pSigInfo, char* pBuf, int* pBufLen, int enc, int bWithAsn1Prefix);

TESSARK_END_DECLS

#endif /* TESSARK_OBJ_H */
