// Confirmations in the model, below the layers that obtain, read and verify
// them: the OCSP, reader and verification modules build on these, and their
// exported functions of the same purpose (named beside each) call them.
#ifndef TESSARK_MODEL_NOTARY_H
#define TESSARK_MODEL_NOTARY_H

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <tessark/TessarkObj.h>

namespace tessark {

// A response from DER bytes (tsrkDecodeOCSPResponseData) or from their
// Base64 text (tsrkDecodeOCSPResponsePEMData); 18 when it is none.
int decodeResponseDer(OCSP_RESPONSE** ppResp, const unsigned char* data, int len);
int decodeResponsePem(OCSP_RESPONSE** ppResp, const unsigned char* data, int len);
// A response from, and into, a memory buffer of DER bytes
// (tsrkOcspReadOcspResp, tsrkOcspWriteOcspResp).
int readResponse(OCSP_RESPONSE** ppResp, const TessarkMemBuf* pMBufInData);
int writeResponse(OCSP_RESPONSE* pResp, TessarkMemBuf* pMBufOutData);
// The error code of a certificate status (handleOCSPCertStatus).
int certStatusError(int status);
// Checks the shape of a response and fills the confirmation from it
// (initializeNotaryInfoWithOCSP); with `initDigest` and a responder
// certificate the confirmation digest is stored as well (calcNotaryDigest).
int bindResponse(SignedDoc* pSigDoc, NotaryInfo* pNotary, OCSP_RESPONSE* resp, X509* notCert, int initDigest);
int storeNotaryDigest(SignedDoc* pSigDoc, NotaryInfo* pNotary);

// The basic response of a version 1.0 confirmation, rebuilt from its
// fields and the responder certificate (notary2ocspBasResp), and the
// algorithm identifiers it uses (setCIDAlgorithm, setSignAlgorithm).
int rebuildBasicResponse(const SignedDoc* pSigDoc, NotaryInfo* pNotInfo, X509* notCert, OCSP_BASICRESP** pBasResp);
X509_ALGOR* certIdAlgorithm(const EVP_MD* type);
X509_ALGOR* signatureAlgorithm(const EVP_MD* type);

}  // namespace tessark

#endif  // TESSARK_MODEL_NOTARY_H
