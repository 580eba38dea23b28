#ifndef TESSARK_CERT_H
#define TESSARK_CERT_H

#include <time.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>
#include <tessark/TessarkObj.h>

TESSARK_BEGIN_DECLS

/* File formats of certificates and keys. */
#define FILE_FORMAT_DER 0
#define FILE_FORMAT_PEM 1

/* RSA key sizes, in bits, that the certificate and key utilities accept.
 * Keys of any other type or size are refused with a clear error. */
#define TSRK_RSA_MIN_BITS 1024
#define TSRK_RSA_MAX_BITS 4096

/* One certificate policy. All three texts are owned (NULL when absent). */
typedef struct PolicyIdentifier_st {
    char* szOID;
    char* szCPS;
    char* szUserNotice;
} PolicyIdentifier;

/* Reading and writing certificates and keys. Output pointers are set only
 * on success; the caller frees certificates with X509_free and keys with
 * EVP_PKEY_free. */
TESSARK_API int ReadCertificate(X509** x509, const char* szCertfile);
TESSARK_API int ReadCertificateByPKCS12(X509** x509, const char* pkcs12file, const char* passwd, EVP_PKEY** pkey);
TESSARK_API X509* decodeCert(const char* pemData);
/* *ppX509 is a reference of the caller's, to free with X509_free. The same
 * bytes decoded again on the same thread may give the same object (another
 * reference to it): see the certificate setters of TessarkObj.h for what a
 * record does when it is handed the object it holds. */
TESSARK_API int tsrkDecodeX509Data(X509** ppX509, const unsigned char* certData, int certLen);
/* certData: the Base64 of the DER (the PEM body, without header lines). The
 * result is handed out as by tsrkDecodeX509Data. */
TESSARK_API int tsrkDecodeX509PEMData(X509** ppX509, const char* certData, int certLen);
/* Writes the DER of the certificate into encodedCert. *encodedCertLen is the
 * capacity of encodedCert on entry and the DER length on return; when the
 * DER does not fit, error 5 is returned and *encodedCertLen holds the length
 * needed. */
TESSARK_API int encodeCert(const X509* x509, char* encodedCert, int* encodedCertLen);
/* *buf receives a new zero-terminated text (free it with free()): the PEM
 * body in lines of 64, between the BEGIN and END lines when bHeaders is set;
 * no final line feed. */
TESSARK_API int getCertPEM(X509* cert, int bHeaders, char** buf);
/* Writes the PEM body of the certificate (no header lines). */
TESSARK_API int writeCertToXMLFile(BIO* bout, X509* cert);
TESSARK_API int saveCert(X509* cert, const char* szFileName, int nFormat);
TESSARK_API int ReadPublicKey(EVP_PKEY** PublicKey, const char* szCertfile);
TESSARK_API int GetPublicKey(EVP_PKEY** pubKey, const X509* x509);
TESSARK_API int ReadPrivateKey(EVP_PKEY** privKey, const char* keyfile, const char* passwd, int format);
/* As ReadPrivateKey; the key returned is always an RSA key. */
TESSARK_API int ReadRSAPrivateKey(EVP_PKEY** privKey, const char* keyfile, const char* passwd, int format);
/* Key files are created readable by their owner only. */
TESSARK_API int WritePrivateKey(EVP_PKEY* privKey, const char* keyfile, const char* passwd, int format);
TESSARK_API int tsrkWriteKeyAndCertPem(EVP_PKEY* privKey, X509* pCert, const char* keyfile, const char* passwd);
TESSARK_API int pemkey_callback(char* buf, int size, int rwflag, void* userdata);

/* Serial numbers. */
TESSARK_API int ReadCertSerialNumber(char* szSerial, int nMaxLen, X509* x509);
TESSARK_API int GetCertSerialNumber(char* szSerial, int nMaxLen, const char* szCertfile);

/* Validity. The texts are container time texts of the container's format
 * version (UTC with dashes without a container); the time_t forms are 0 when
 * the certificate or the time is missing. isCertValid: 0 when
 * notBefore <= tDate <= notAfter, else 24. */
TESSARK_API int getCertNotBefore(const SignedDoc* pSigDoc, X509* cert, char* timestamp, int len);
TESSARK_API int getCertNotAfter(const SignedDoc* pSigDoc, X509* cert, char* timestamp, int len);
TESSARK_API time_t getCertNotBeforeTimeT(X509* pCert);
TESSARK_API time_t getCertNotAfterTimeT(X509* pCert);
TESSARK_API int isCertValid(X509* cert, time_t tDate);

/* Issuer checks. */
TESSARK_API int isCertSignedBy(X509* cert, const char* cafile);
TESSARK_API int isCertSignedByCERT(X509* cert, X509* caCert);

/* SHA-1 digests of the certificate and of its public key. The digest
 * overwrites the buffer's fields without releasing them: pass an empty
 * buffer. */
TESSARK_API int tsrkCertGetDigest(X509* pCert, TessarkMemBuf* pMemBuf);
TESSARK_API int tsrkCertGetPubkeyDigest(X509* pCert, TessarkMemBuf* pMemBuf);

/* Distinguished names (the buffer's old content is released first). */
TESSARK_API int tsrkCertGetDN(X509* pCert, TessarkMemBuf* pMemBuf, int bIssuer);
TESSARK_API int tsrkCertGetIssuerDN(X509* pCert, TessarkMemBuf* pMemBuf);
TESSARK_API int tsrkCertGetSubjectDN(X509* pCert, TessarkMemBuf* pMemBuf);
TESSARK_API int tsrkCertGetDNFromName(const X509_NAME* pName, TessarkMemBuf* pMemBuf);
TESSARK_API int tsrkCertGetDNPart(X509* pCert, TessarkMemBuf* pMemBuf, int nNid, int bIssuer);
TESSARK_API int tsrkCertGetSubjectCN(X509* pCert, TessarkMemBuf* pMemBuf);
TESSARK_API int tsrkCertGetIssuerCN(X509* pCert, TessarkMemBuf* pMemBuf);
TESSARK_API int tsrkCertGetSubjectFirstName(X509* pCert, TessarkMemBuf* pMemBuf);
TESSARK_API int tsrkCertGetSubjectLastName(X509* pCert, TessarkMemBuf* pMemBuf);
TESSARK_API int tsrkCertGetSubjectPerCode(X509* pCert, TessarkMemBuf* pMemBuf);
TESSARK_API int tsrkCertGetSubjectCountryName(X509* pCert, TessarkMemBuf* pMemBuf);
TESSARK_API int tsrkCertGetSubjectOrganization(X509* pCert, TessarkMemBuf* pMemBuf);
TESSARK_API int tsrkCertGetSubjectOrganizationUnit(X509* pCert, TessarkMemBuf* pMemBuf);

/* Certificate policies: a caller-owned array of *nPols records, released
 * with PolicyIdentifiers_free. */
TESSARK_API int readCertPolicies(X509* pX509, PolicyIdentifier** pPolicies, int* nPols);
TESSARK_API int readCertPoliciesFromOU(X509* pX509, PolicyIdentifier** pPolicies, int* nPols);
TESSARK_API int tsrkCertCopySubstring(const char* szSrc, const char* szLabel, const char* szTerminator, char** szDest);
TESSARK_API void PolicyIdentifiers_free(PolicyIdentifier* pPolicies, int nPols);
TESSARK_API int isCompanyCPSPolicy(const PolicyIdentifier* pPolicy);

/* OCSP check of one certificate: builds a request for pCert (issuer: the
 * last entry of the NULL-terminated caCerts), signs it with the PKCS#12
 * token when pkcs12file is given, sends it to notaryURL (through the proxy
 * when proxyHost is a non-empty text), verifies the response with notCert
 * when caCerts and notCert are both given, and checks the nonce and that the
 * status is good. *ppResp, when ppResp is given, receives the response (the
 * caller frees it). */
TESSARK_API int verifyCertificateByOCSP(X509* pCert, X509** caCerts, X509* notaryCert, const char* notaryURL, const char* proxyHost, const char* proxyPort, const char* pkcs12file, const char* pkcs12paswd, OCSP_RESPONSE** ppResp);
TESSARK_API int verifyCertificateByOCSPWithIp(X509* pCert, X509** caCerts, X509* notaryCert, const char* notaryURL, const char* proxyHost, const char* proxyPort, const char* pkcs12file, const char* pkcs12paswd, OCSP_RESPONSE** ppResp, unsigned long ip);

TESSARK_END_DECLS

#endif /* TESSARK_CERT_H */
