#ifndef TESSARK_OCSP_H
#define TESSARK_OCSP_H

/* OCSP responses: DER, Base64 and PEM-like forms, files, and binding a
 * response to a signature's confirmation (NotaryInfo). */

#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>
#include <tessark/TessarkObj.h>

TESSARK_BEGIN_DECLS

/* DER bytes to a new response (the caller frees *ppResp). */
TESSARK_API int tsrkDecodeOCSPResponseData(OCSP_RESPONSE** ppResp, unsigned char* data, int len);
/* Base64 text without header lines to a new response. */
TESSARK_API int tsrkDecodeOCSPResponsePEMData(OCSP_RESPONSE** ppResp, unsigned char* data, int len);
/* DER in a buffer to a new response; undecodable data gives 26 and NULL. */
TESSARK_API int tsrkOcspReadOcspResp(OCSP_RESPONSE** ppResp, TessarkMemBuf* pMBufInData);
/* A response to DER; the old content of the buffer is replaced. */
TESSARK_API int tsrkOcspWriteOcspResp(OCSP_RESPONSE* pResp, TessarkMemBuf* pMBufOutData);
/* Reads a DER file; *newOCSP_RESPONSE is always set (NULL on failure). */
TESSARK_API int ReadOCSPResponse(OCSP_RESPONSE** newOCSP_RESPONSE, const char* szFileName);
TESSARK_API int WriteOCSPResponse(const char* szFileName, OCSP_RESPONSE* resp);
/* *buf: a new text that the caller frees with free(). */
TESSARK_API int getOcspPEM(OCSP_RESPONSE* pResp, int bHeaders, char** buf);
TESSARK_API int tsrkGetOcspBase64(NotaryInfo* pNotary, int bHeaders, TessarkMemBuf* pMBufOutData);

/* Checks an OCSP response and copies its data into pNotary. resp stays the
 * caller's. notCert, when given, is attached with addNotaryInfoCert and
 * follows its ownership rule. */
TESSARK_API int initializeNotaryInfoWithOCSP(SignedDoc* pSigDoc, NotaryInfo* pNotary, OCSP_RESPONSE* resp, X509* notCert, int initDigest);
TESSARK_API int calcNotaryDigest(SignedDoc* pSigDoc, NotaryInfo* pNotary);
/* Error code of a single response's certificate status (0 good). */
TESSARK_API int handleOCSPCertStatus(int status);

TESSARK_END_DECLS

#endif /* TESSARK_OCSP_H */
