#ifndef TESSARK_VERIFY_H
#define TESSARK_VERIFY_H

/* Verification of a container's signatures (signature values, data file
 * digests, signed properties, signer certificates) and of their OCSP
 * confirmations (nonce binding, responder signature and certificate,
 * confirmation digest).
 *
 * Every check answers 0 only when the thing checked is sound: a failing or
 * unexpected result of any OpenSSL call is a failure. A container in which
 * two data files, or two signatures, share an Id never verifies: the
 * signature checks fail with 21 (data files) or 23 (signatures). */

#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>
#include <tessark/TessarkObj.h>

TESSARK_BEGIN_DECLS

/* Where the caller keeps the file of a detached data file. */
typedef struct FilePath_st {
    char* szFileName;
    char* szPath;
} FilePath;

/* ---- Whole containers ---- */
TESSARK_API int verifySigDoc(SignedDoc* pSigDoc, const char* signerCA, const char** caFiles, const char* caPath, const char* notCert, const char* szDataFile, int bUseCA, FilePath* pPaths, int nPaths);
TESSARK_API int verifySigDocCERT(SignedDoc* pSigDoc, X509* signerCA, X509** caCerts, const char* caPath, X509* notCert, const char* szDataFile, int bUseCA, FilePath* pPaths, int nPaths);

/* ---- One signature ---- */
TESSARK_API int verifySignatureInfo(const SignedDoc* pSigDoc, SignatureInfo* pSigInfo, const char* signerCA, const char* szDataFile, int bUseCA, FilePath* pPaths, int nPaths);
TESSARK_API int verifySignatureInfoCERT(const SignedDoc* pSigDoc, SignatureInfo* pSigInfo, X509* signerCACert, const char* szDataFile, int bUseCA, FilePath* pPaths, int nPaths);

/* ---- Single checks ---- */
TESSARK_API int verifySigDocDigest(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo, const DocInfo* pDocInfo, const char* szFileName, const char* szDataFile);
TESSARK_API int verifySigDocMimeDigest(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo, const DocInfo* pDocInfo, const char* szFileName);
TESSARK_API int verifySigDocSigPropDigest(const SignatureInfo* pSigInfo);
TESSARK_API int verifySigCert(SignatureInfo* pSigInfo);
/* An RSA PKCS#1 v1.5 signature over a SHA-1 digest: the recovered block must
 * be exactly the 20-byte digest or exactly the 35-byte DigestInfo
 * (g_sigPrefix followed by the digest); anything else fails with 20. */
TESSARK_API int verifyNatIDSignature(const unsigned char* digest, int digestLen, int nDigestType, const unsigned char* pSigBuf, int nSigLen, X509* cert);
/* RSA-SHA1 over data; a signature that does not verify gives 20. */
TESSARK_API int verifySignature(const char* szData, unsigned long dataLen, int nDigestType, unsigned char* pSigBuf, unsigned int nSigLen, X509* cert);
TESSARK_API int verifyFileSignature(const char* szFileName, int nDigestType, unsigned char* pSigBuf, unsigned int nSigLen, const char* certfile);
/* 0 when both arrays have the same length and bytes, else 20. */
TESSARK_API int compareByteArrays(const unsigned char* dig1, int len1, const unsigned char* dig2, int len2);

/* ---- Detached files and tag reading ---- */
/* *pPaths: a new array (free it with FilePaths_free) with one entry per
 * "DETATCHED" data file, szPath NULL for the caller to fill in. */
TESSARK_API int findDetatchedDataFiles(const SignedDoc* pSigDoc, FilePath** pPaths, int* nPaths);
TESSARK_API void FilePaths_free(FilePath* pPaths, int nPaths);
/* *data: a new text (free it with free()). 0 found, 1 not found. */
TESSARK_API int readTagContents(char** data, const char* fileName, const char* tagName, int nAttrs, const char** attNames, const char** attValues, int withTags);
TESSARK_API int checkAttrs(const char* data, int nAttrs, const char** attNames, const char** attValues);
/* mainBuf is a zero-terminated window of up to two 2048-byte blocks. */
TESSARK_API char* findString(char* mainBuf, const char* search);

/* ---- Confirmations ----
 * A confirmation must fit its signature in time: its producedAt not before
 * the signing time (else 35) and not after the verifier's clock, its
 * thisUpdate not after producedAt, its nextUpdate (when present) not before
 * producedAt (else 31); the responder's certificate valid at producedAt
 * (else 24). Each comparison tolerates this much clock skew, in seconds: the
 * value of the configuration key TSRK_OCSP_TIME_SKEW_KEY or, without it,
 * TSRK_OCSP_TIME_SKEW_DEFAULT (15 minutes).
 * A confirmation checked without the responder's certificate, or held by a
 * signature that does not carry the responder's certificate, fails with 126;
 * a signature without a value fails with 144. */
#define TSRK_OCSP_TIME_SKEW_KEY "TESSARK_OCSP_TIME_SKEW"
#define TSRK_OCSP_TIME_SKEW_DEFAULT 900
TESSARK_API int verifyNotaryInfo(const SignedDoc* pSigDoc, SignatureInfo* pSigInfo, NotaryInfo* pNotInfo, const char** caFiles, const char* CApath, const char* notCertFile);
/* caCerts: NULL-terminated, its last entry the CA that issued notCert. */
TESSARK_API int verifyNotaryInfoCERT(const SignedDoc* pSigDoc, SignatureInfo* pSigInfo, NotaryInfo* pNotInfo, X509** caCerts, const char* CApath, X509* notCert);
/* *newX509_STORE: a new store (free it with X509_STORE_free). */
TESSARK_API int setup_verifyCERT(X509_STORE** newX509_STORE, const char* CApath, X509** certs);
TESSARK_API int verifyNotCert(SignatureInfo* pSigInfo, NotaryInfo* pNotInfo);
TESSARK_API int verifyNotaryDigest(const SignedDoc* pSigDoc, NotaryInfo* pNotInfo);
/* *pBasResp: a new basic response (free it with OCSP_BASICRESP_free)
 * rebuilt from the confirmation's fields, as version "1.0" digests it. */
TESSARK_API int notary2ocspBasResp(const SignedDoc* pSigDoc, NotaryInfo* pNotInfo, X509* notCert, OCSP_BASICRESP** pBasResp);
TESSARK_API X509_ALGOR* setCIDAlgorithm(const EVP_MD* type);
TESSARK_API X509_ALGOR* setSignAlgorithm(const EVP_MD* type);

TESSARK_END_DECLS

#endif /* TESSARK_VERIFY_H */
