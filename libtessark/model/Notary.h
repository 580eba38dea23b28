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

// The basic response of a response (OCSP_response_get1_basic): the same
// object, with the certificates it carries decoded through the certificate
// layer's memory of recent certificates. NULL when it does not decode.
OCSP_BASICRESP* decodeBasicResponse(OCSP_RESPONSE* resp);

// The basic response inside the confirmation's stored OCSP response. Each
// thread keeps the last response it decoded, so asking again for the same
// bytes costs a comparison instead of a decoding. The object is borrowed:
// use it at once, before any other confirmation is looked at, and never
// change or free it. NULL when there is no response or it does not decode.
OCSP_BASICRESP* borrowedBasicResponse(const NotaryInfo* pNotary);
// Hands the basic response just decoded from the confirmation's stored
// response (the same bytes) to the thread's memory of it, so that the next
// look at this confirmation does not decode it again.
void keepBasicResponse(const NotaryInfo* pNotary, OCSP_BASICRESP* basic);

}  // namespace tessark

#endif  // TESSARK_MODEL_NOTARY_H
